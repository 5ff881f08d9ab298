// Planning: `qevlease mac` (the MAC that carries an address) and
// `qevlease ip` (the address the hook derives from a MAC).
#ifndef QEVLEASE_PLAN_H
#define QEVLEASE_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease::cmd {

extern const char* const MAC_HELP;
extern const char* const IP_HELP;

int run_mac(const std::vector<std::string>& words);
int run_ip(const std::vector<std::string>& words);

// `text` as an IPv4 address in host order; false when it is none.
bool parse_ipv4(const std::string& text, uint32_t& value);

} // namespace qevlease::cmd

#endif
