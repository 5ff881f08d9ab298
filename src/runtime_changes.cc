#include "runtime_changes.h"

#include "renewal_watch.h"
#include "settings.h"

#include <hooks/callout_handle.h>
#include <hooks/server_hooks.h>

namespace qevlease {
namespace changes {

namespace detail {
std::atomic<uint64_t> generation{0};
}

namespace {

const char* const COMMAND_HOOK = "command_processed";
// After a configuration backend's update, merged into the running
// configuration in place.
const char* const BACKEND_HOOK = "cb4_updated";

void (*host_source_reaction)() = nullptr;

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int command_processed(isc::hooks::CalloutHandle& handle) {
    std::string name;
    try {
        handle.getArgument("name", name);
    } catch (const isc::hooks::NoSuchArgument&) {
        return 0;
    }
    // A failed command changed nothing, but reading again costs a
    // command's time only: its answer is not looked at.
    if (changes_configuration(name)) {
        configuration_changed();
    }
    return 0;
}

int backend_updated(isc::hooks::CalloutHandle&) {
    configuration_changed();
    return 0;
}

void register_where_known(isc::hooks::LibraryHandle& handle, const char* hook,
                          isc::hooks::CalloutPtr callout, bool in_use) {
    if (isc::hooks::ServerHooks::getServerHooks().findIndex(hook) < 0) {
        return;  // not in this program (tests, tools)
    }
    handle.deregisterAllCallouts(hook);
    if (in_use) {
        handle.registerCallout(hook, callout);
    }
}

} // namespace

bool changes_configuration(const std::string& name) {
    // The readers among them: reservation-get, -get-all, -get-page,
    // -get-by-hostname, -get-by-id, -get-by-address; subnet4-list,
    // subnet4-get, network4-list, network4-get.
    if (name.find("-get") != std::string::npos || ends_with(name, "-list")) {
        return false;
    }
    return starts_with(name, "reservation-") || starts_with(name, "subnet4-") ||
           starts_with(name, "network4-");
}

void configuration_changed() {
    detail::generation.fetch_add(1, std::memory_order_acq_rel);
    refresh_layout();
    if (host_source_reaction) {
        host_source_reaction();
    }
    const Settings& settings = current_settings();
    if (settings.mode() != Mode::off &&
        (settings.layout.shared_networks || settings.layout.stored_offers)) {
        watch::request_on_main_thread();
    }
}

void set_host_source_reaction(void (*reaction)()) {
    host_source_reaction = reaction;
}

void on_load(isc::hooks::LibraryHandle& handle, bool in_use) {
    register_where_known(handle, COMMAND_HOOK, command_processed, in_use);
    register_where_known(handle, BACKEND_HOOK, backend_updated, in_use);
}

} // namespace changes
} // namespace qevlease
