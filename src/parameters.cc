#include "parameters.h"

namespace qevlease {

using isc::data::Element;

const std::array<ParameterInfo, PARAM_COUNT> PARAMETERS = {{
    {"enabled", Element::boolean, "Parameter 'enabled' must be a boolean!",
     "true (the hook steers leases)", "true"},
    {"byte-prefix", Element::string, "Parameter 'byte-prefix' must be a string!",
     "empty (every MAC qualifies)", "\"02:00\""},
    {"subnets", Element::list, "Parameter 'subnets' must be a list!",
     "empty (every derived address passes the filter)", "[\"10.0.0.0/8\"]"},
    {"logger-name", Element::string, "Parameter 'logger-name' must be a string!",
     DEFAULT_LOGGER_NAME, "\"kea-qevlease-dhcp4\""},
    {"debug", Element::boolean, "Parameter 'debug' must be a boolean!",
     "false (no debug log)", "true"},
    {"debug-logfile", Element::string, "Parameter 'debug-logfile' must be a string!",
     DEFAULT_DEBUG_LOGFILE, "\"/var/log/kea/kea-qevlease-dhcp4-debug.log\""},
    {"reservations", Element::boolean, "Parameter 'reservations' must be a boolean!",
     "false (no host data source: planned machines are not Kea reservations)",
     "true"},
}};

const ParameterInfo* find_parameter(const std::string& name) {
    for (const ParameterInfo& info : PARAMETERS) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

} // namespace qevlease
