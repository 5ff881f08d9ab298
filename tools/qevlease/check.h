// Checking: `qevlease check`, the hook's own parameter checks on a
// configuration, and warnings where the server will still refuse it or
// serve nobody.
#ifndef QEVLEASE_CHECK_H
#define QEVLEASE_CHECK_H

#include <string>
#include <vector>

namespace qevlease::cmd {

extern const char* const CHECK_HELP;

int run_check(const std::vector<std::string>& words);

} // namespace qevlease::cmd

#endif
