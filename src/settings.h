// What load() decided, in one object: built once from the parameters and the
// configuration being committed, then published and never changed, so the
// callouts (on any of Kea's packet threads) and the host source read it
// without a lock. load() and unload() run while no packet is processed.
#ifndef QEVLEASE_SETTINGS_H
#define QEVLEASE_SETTINGS_H

#include "kea_compat.h"
#include "library_config.h"
#include "filter_index.h"
#include "mac_address.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/srv_config.h>
#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

namespace qevlease {

// Facts about the server's configuration that load() reads from the
// configuration being committed, so that the callouts need not look for
// what cannot be there. Kea's commands change the running configuration in
// place (host_cmds, subnet_cmds: no reconfiguration, no load()), so they are
// read again after each such command (runtime_changes.h); atomic, as packet
// threads read them meanwhile.
struct ServerLayout {
    std::atomic<bool> config_reservations{false};  // hosts in the configuration's own store
    std::atomic<bool> shared_networks{false};      // a shared network with subnets
    std::atomic<bool> stored_offers{false};        // "offer-lifetime" set: offers are stored as leases

    ServerLayout() = default;
    ServerLayout(const ServerLayout& other) { *this = other; }
    ServerLayout& operator=(const ServerLayout& other) {
        config_reservations = other.config_reservations.load();
        shared_networks = other.shared_networks.load();
        stored_offers = other.stored_offers.load();
        return *this;
    }
};

// Reads the layout from the configuration the server is committing (load()
// runs once it is parsed, before it becomes current), or from `config`.
ServerLayout read_server_layout();
ServerLayout read_server_layout(const isc::dhcp::SrvConfig& config);

// The debug log the records go to: the library's exported stream, written
// one whole record at a time under the records' lock (records.cc).
class DebugLog {
public:
    DebugLog() = default;
    explicit DebugLog(std::fstream& stream) : stream_(&stream) {}

    // Opened and not failed since. A failed stream is never cleared, so once
    // a write fails every later record is dropped.
    bool usable() const { return stream_ && stream_->is_open() && !stream_->fail(); }

    // Only where usable() said yes.
    std::fstream& stream() const { return *stream_; }

private:
    std::fstream* stream_ = nullptr;  // none: nothing is ever written
};

// The Config load() accepted, with what the callouts read besides: the
// filter's index, the server layout and the debug log. Its `reservations`
// is the host source as load() turned it on: off after a load that failed.
struct Settings : Config {
    FilterIndex filter;      // built from `subnets`
    // The one part that changes once published: see ServerLayout.
    mutable ServerLayout layout;
    DebugLog log;

    Settings() = default;
    Settings(Config config, const ServerLayout& layout, DebugLog log);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The filter rule: an empty filter passes every address.
    bool in_filter(const isc::asiolink::IOAddress& address) const {
        if (subnets.empty()) {
            return true;
        }
        return address.isV4() && filter.contains(address.toUint32());
    }
    bool in_filter(const Derivation& derivation) const {
        return subnets.empty() || (derivation.address.isV4() && filter.contains(derivation.v4));
    }
};

namespace detail {
extern const Settings* in_force;
}

// The settings in force: those load() published, or the values a freshly
// mapped library has (before load() and after unload()). A callout takes
// them once and hands them down.
inline const Settings& current_settings() {
    return *detail::in_force;
}

// Makes `settings` the ones in force, holding them until the next publish
// or release.
void publish_settings(std::shared_ptr<const Settings> settings);

// Whether load() published settings that unload() has not released.
bool settings_published();

// Back to the mapping values; the published settings go.
void release_settings();

// Reads the published settings' layout again from the current
// configuration (after a command changed it in place).
void refresh_layout();

} // namespace qevlease

#endif
