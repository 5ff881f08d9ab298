// The findings of `qevlease check`, by concern: the hook's own parameters
// (check_params.cc) and the server around it (check_server.cc); Kea's
// layout against the filter is check_kea.h's.
#ifndef QEVLEASE_CHECK_PARTS_H
#define QEVLEASE_CHECK_PARTS_H

#include "findings.h"
#include "hook_config.h"

#include <string>
#include <vector>

namespace qevlease::cmd {

// Parameter names the hook ignores, with the one each is likely a slip for.
void warn_unknown_parameters(const isc::data::ConstElementPtr& params, Findings& findings);

// An odd number of hex digits in "byte-prefix".
void warn_odd_prefix(const isc::data::ConstElementPtr& params, const Config& settings,
                     Findings& findings);

// Settings that serve nobody in their mode: no prefix and no filter with
// the callouts, the reservations' own pitfalls.
void warn_about_mode(const HookConfig& config, const Config& settings, Findings& findings);

// More than one entry loading the hook: the same file shares one state
// (warned); both files are two copies of the hook (refused).
void check_library_count(const HookConfig& config, Findings& findings);

// Library paths the server will not open as written: outside Kea's hook
// folder where Kea confines hook libraries to it (refused), relative
// elsewhere (dlopen's search decides).
void warn_about_library_paths(const HookConfig& config, Findings& findings);

// Multi-threading on with the library that is not multi-threading
// compatible: the server refuses the configuration.
void check_multi_threading(const HookConfig& config, Findings& findings);

// Where the boolean `key` is false in a kea-dhcp4 configuration: "Dhcp4",
// "shared-networks NAME", "subnet4 SUBNET", "shared-networks NAME / subnet4
// SUBNET" (an entry's index where it has no name). Nothing without `dhcp4`.
std::vector<std::string> scopes_set_false(const isc::data::ConstElementPtr& dhcp4, const char* key);

// The debug log the hook opens at load, tested as the server's `user`.
void check_debug_log(const Config& settings, const std::string& user, Findings& findings);

} // namespace qevlease::cmd

#endif
