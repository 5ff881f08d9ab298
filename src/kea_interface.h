// The entry points load(), unload() and version(), the debug log and the
// loading of the parameters into settings.
#ifndef QEVLEASE_KEA_INTERFACE_H
#define QEVLEASE_KEA_INTERFACE_H

#include <asiolink/io_address.h>
#include <dhcpsrv/subnet.h>
#include <hooks/hooks.h>

#include "library_config.h"
#include "exported.h"
#include "settings.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


extern "C" {
QEVLEASE_API int version();
QEVLEASE_API int load(isc::hooks::LibraryHandle& handle);
QEVLEASE_API int unload();
}

// Splits "address/length" at its first '/'; throws isc::BadValue
// "unable to parse invalid prefix <text>" when either half does not convert.
QEVLEASE_API std::pair<isc::asiolink::IOAddress, int>
parse_subnet_prefix(const std::string& prefix);

namespace qevlease {

// A log that was opened and has not failed since. A failed stream is never
// cleared, so once a write fails every later record is dropped.
inline bool debug_log_usable() {
    return DebugLog(debug_logfile).usable();
}

// Checks one entry of "subnets" and appends its subnet to `subnets`.
void append_subnet_entry(const isc::data::ConstElementPtr& entry,
                         std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets);

// Looks up one library parameter by name; an empty pointer means absent.
using ParameterGetter = std::function<isc::data::ConstElementPtr(const std::string&)>;

// Everything load() does before it touches the debug log: fetches the
// parameters through `get`, checks them in load()'s order, applies them to
// `config` and throws isc::BadValue on the first one it refuses, leaving what
// was applied before in place. Kept apart from load() so that the qevlease
// command runs the very same checks without opening the operator's log file.
void apply_parameters(const ParameterGetter& get, Config& config);

// Builds the settings from `config` (the server layout read from the
// configuration being committed, the debug log the exported stream),
// writes the library's surface from them and publishes them: how load()
// ends, and how a program that links the library in installs settings.
void install_settings(Config config);

} // namespace qevlease

#endif
