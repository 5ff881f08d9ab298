// Kea's own words for a configuration it cannot parse. kea-dev ships neither
// the server's parser (dhcp4/parser_context.h) nor a library holding it: the
// bison grammar is linked into the kea-dhcp4 binary alone. So the text is
// asked of that binary, with -t, and only after the command's own reader
// has refused the file, or to judge a whole configuration (kea_check).
#ifndef QEVLEASE_KEA_SYNTAX_H
#define QEVLEASE_KEA_SYNTAX_H

#include <string>

namespace qevlease::cmd {

// What `kea-dhcp4 -t FILE` says of a syntax error in the configuration
// `text` read from `name` (a path, or "<stdin>"), without its "Syntax check
// failed with: " head; "" when kea-dhcp4 is not there (QEVLEASE_KEA_DHCP4
// names another binary), answers in no time, or reports no syntax error.
std::string kea_syntax_error(const std::string& name, const std::string& text);

// kea-dhcp4's own verdict on a whole configuration: `kea-dhcp4 -t`, run as
// the server's `user` (as the command's own user where it cannot become
// that one) with the service unit's environment, bounded in time.
struct KeaVerdict {
    enum Outcome { NOT_RUN, ACCEPTED, REFUSED } outcome = NOT_RUN;
    std::string text;  // REFUSED: Kea's reason; NOT_RUN: why not
    std::string user;  // who it ran as
};
KeaVerdict kea_check(const std::string& name, const std::string& text, const std::string& user);

} // namespace qevlease::cmd

#endif
