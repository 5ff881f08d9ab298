// The library's parameters: one table that load(), the qevlease command's
// checks and its warnings all read, so a name, type or default lives here
// and nowhere else.
#ifndef QEVLEASE_PARAMETERS_H
#define QEVLEASE_PARAMETERS_H

#include <cc/data.h>

#include <array>
#include <cstddef>

namespace qevlease {

const char* const DEFAULT_DEBUG_LOGFILE = "/var/log/kea-qevlease-dhcp4-debug.log";
const char* const DEFAULT_LOGGER_NAME = "kea-qevlease-dhcp4";

// Index into PARAMETERS; the order is the order in which load() fetches them.
enum ParameterId : std::size_t {
    PARAM_ENABLED,
    PARAM_BYTE_PREFIX,
    PARAM_SUBNETS,
    PARAM_LOGGER_NAME,
    PARAM_DEBUG,
    PARAM_DEBUG_LOGFILE,
    PARAM_RESERVATIONS,
    PARAM_COUNT
};

struct ParameterInfo {
    const char* name;                // as written in "parameters"
    isc::data::Element::types type;  // the element type load() requires
    const char* type_message;        // load()'s isc::BadValue text for another type
    const char* when_absent;         // what applies without it, in the operator's words
    const char* example;             // a value to write, as JSON, for the command's hints
};

extern const std::array<ParameterInfo, PARAM_COUNT> PARAMETERS;

// The entry of PARAMETERS called `name`, or nullptr for a name load() never asks for.
const ParameterInfo* find_parameter(const std::string& name);

} // namespace qevlease

#endif
