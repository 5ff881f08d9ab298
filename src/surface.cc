// The library's exported surface over its own types: the variables and the
// result codes, is_qevlease4_in_range and kea_qevlease4. The library itself
// decides from the settings load() published (settings.h) and returns plain
// results; the codes and the variables are made here.
#include "surface.h"

#include "callouts.h"
#include "settings.h"
#include "subnets.h"

#include <utility>

// Order matters: static initialisation builds these top to bottom and tears
// the last three down in reverse, so the log stream (closing a file that is
// still open) goes first and the subnets last.
bool kea_qevlease4_enabled = true;
int KEA_SUCCESS = 0;
int KEA_FAILURE = 1;
std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> kea_qevlease4_subnets;
std::vector<uint8_t> kea_qevlease4_byte_prefix;
std::fstream debug_logfile;

namespace qevlease {

void write_surface(const Config& config) {
    kea_qevlease4_enabled = config.enabled;
    kea_qevlease4_byte_prefix = config.byte_prefix;
    kea_qevlease4_subnets = config.subnets;
}

Config surface_state() {
    Config config;
    config.enabled = kea_qevlease4_enabled;
    config.byte_prefix = kea_qevlease4_byte_prefix;
    config.subnets = kea_qevlease4_subnets;
    return config;
}

} // namespace qevlease

bool is_qevlease4_in_range(const isc::asiolink::IOAddress& address,
                           const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets) {
    // The filter of the settings in force is searched in its index, built
    // with it and, like it, never changed; any other vector is walked.
    const qevlease::Settings& settings = qevlease::current_settings();
    if (&subnets == &settings.subnets) {
        return settings.in_filter(address);
    }
    return qevlease::members_hold(address, subnets);
}

int kea_qevlease4(isc::hooks::CalloutHandle& handle, boost::shared_ptr<isc::dhcp::Subnet4> subnet,
                  boost::shared_ptr<isc::dhcp::Lease4> lease, std::string hook_name) {
    qevlease::steer_lease(handle, std::move(subnet), std::move(lease), hook_name);
    return KEA_SUCCESS;
}
