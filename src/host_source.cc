#include "host_source.h"

#include "hook_points.h"
#include "messages.h"
#include "noted_identifiers.h"
#include "planned_hosts.h"
#include "runtime_changes.h"
#include "unusable.h"

#include <dhcpsrv/host_data_source_factory.h>
#include <dhcpsrv/host_mgr.h>
#include <hooks/callout_handle.h>
#include <hooks/server_hooks.h>

#include <string>

using isc::dhcp::HostDataSourceFactory;
using isc::dhcp::HostMgr;

namespace qevlease {
namespace hosts {

namespace {

int srv_configured(isc::hooks::CalloutHandle&) {
    add_source();
    return 0;
}

// After a command changed the running configuration in place (on the
// server's main thread).
void on_configuration_changed() {
    if (!HostDataSourceFactory::registeredFactory(SOURCE_TYPE)) {
        return;  // the source is off
    }
    note_again();
}

} // namespace

void add_source() {
    // Once: the server rebuilds its host manager before each call, but a
    // second call on the same one would answer every lookup twice.
    HostMgr::instance();  // the static calls below need one
    HostMgr::delBackend(SOURCE_TYPE);
    HostMgr::addBackend(std::string("type=") + SOURCE_TYPE);
}

void register_source() {
    HostDataSourceFactory::registerFactory(
        SOURCE_TYPE,
        [](const isc::db::DatabaseConnection::ParameterMap&) {
            return isc::dhcp::HostDataSourcePtr(new PlannedHosts());
        },
        true);
}

void on_load(isc::hooks::LibraryHandle& handle, bool reservations) {
    on_unload();
    if (!reservations) {
        return;
    }
    if (unseen_flex_id()) {
        LOG_WARN(hook_logger, QEVLEASE_FLEX_ID_HIDDEN);
    }
    if (hardware_address_unlisted()) {
        LOG_WARN(hook_logger, QEVLEASE_HW_ADDRESS_NOT_LISTED);
    }
    register_source();
    // Only where the server's hook point exists (not in tests or tools).
    if (isc::hooks::ServerHooks::getServerHooks().findIndex(CONFIGURED_HOOK) >= 0) {
        handle.registerCallout(CONFIGURED_HOOK, srv_configured);
    }
    start_noting(handle);
    changes::set_host_source_reaction(on_configuration_changed);
}

void on_unload() {
    changes::set_host_source_reaction(nullptr);
    stop_noting();
    forget_unusable();
    if (!HostDataSourceFactory::registeredFactory(SOURCE_TYPE)) {
        return;
    }
    // The source's code goes with the library: no host manager may keep it.
    HostMgr::instance();  // the static call below needs one
    HostMgr::delBackend(SOURCE_TYPE);
    HostDataSourceFactory::deregisterFactory(SOURCE_TYPE, true);
}

} // namespace hosts
} // namespace qevlease
