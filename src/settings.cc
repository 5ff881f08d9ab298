#include "settings.h"

#include "kea_compat.h"

#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/shared_network.h>

#include <utility>

namespace qevlease {

namespace {

// What a freshly mapped library has: hook enabled, no prefix, no filter,
// no debug log.
const Settings mapping_values;

// Owned here: every reader takes the plain pointer below, which costs a
// callout a load instead of a reference count.
std::shared_ptr<const Settings> published;

} // namespace

namespace detail {
const Settings* in_force = &mapping_values;
}

Settings::Settings(Config config, const ServerLayout& server, DebugLog debug_log)
    : Config(std::move(config)), layout(server), log(debug_log) {
    filter.build(subnets);
}

ServerLayout read_server_layout() {
    const isc::dhcp::SrvConfigPtr config = isc::dhcp::CfgMgr::instance().getStagingCfg();
    return config ? read_server_layout(*config) : ServerLayout();
}

ServerLayout read_server_layout(const isc::dhcp::SrvConfig& config) {
    ServerLayout layout;
    // One host is enough to know that reservations must be looked at.
    std::size_t source = 0;
    layout.config_reservations =
        !config.getCfgHosts()->getPage4(source, 0, isc::dhcp::HostPageSize(1)).empty();
    for (const isc::dhcp::SharedNetwork4Ptr& network : *config.getCfgSharedNetworks4()->getAll()) {
        if (network->getAllSubnets()->size() > 1) {
            layout.shared_networks = true;
        }
    }
    layout.stored_offers = compat::offers_stored(config);
    return layout;
}

void publish_settings(std::shared_ptr<const Settings> settings) {
    published = std::move(settings);
    detail::in_force = published ? published.get() : &mapping_values;
}

bool settings_published() {
    return static_cast<bool>(published);
}

void release_settings() {
    publish_settings(nullptr);
}

void refresh_layout() {
    if (published) {
        published->layout = read_server_layout(*isc::dhcp::CfgMgr::instance().getCurrentCfg());
    }
}

} // namespace qevlease
