// The operator's own reservations in the server's configuration, which win
// over the generated ones, as one snapshot the host source asks instead of
// Kea's CfgHosts.
#ifndef QEVLEASE_OPERATOR_RESERVATIONS_H
#define QEVLEASE_OPERATOR_RESERVATIONS_H

#include "kea_compat.h"  // before any Kea header
#include "per_thread.h"
#include "runtime_changes.h"

#include <dhcpsrv/cfg_hosts.h>
#include <dhcpsrv/srv_config.h>
#include <dhcpsrv/host.h>
#include <dhcpsrv/subnet_id.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

namespace qevlease {
namespace hosts {

// A six-byte MAC as one number: the key of the snapshot's set and of the
// source's last answer.
inline uint64_t mac_key(const uint8_t* mac) {
    uint64_t key = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        key = key << 8 | mac[i];
    }
    return key;
}

// The hardware addresses reserved anywhere, and the addresses reserved in a
// subnet or globally (subnet id << 32 | address, global as id 0). Kea's own
// lookups there by identifier spell the identifier as text for a debug
// message first, some 5 000 instructions each, more than this whole source
// costs per lookup: the snapshot makes each question one hash lookup.
struct OperatorReservations {
    isc::dhcp::ConstSrvConfigPtr of;  // whose CfgHosts (one for a configuration's life)
    uint64_t generation = 0;
    std::unordered_set<uint64_t> macs;
    std::unordered_set<uint64_t> addresses;
    // The other identifiers (type byte, then the identifier's bytes)
    // the configuration reserves anything for.
    std::unordered_set<std::string> identifiers;

    bool holds_mac(const uint8_t* mac) const;
    bool holds_address(isc::dhcp::SubnetID subnet_id, uint32_t address) const;
    bool holds_identifier(isc::dhcp::Host::IdentifierType type, const uint8_t* id,
                          std::size_t len) const;
};

// The snapshot of the running configuration's reservations. It is taken
// again at the first lookup under a new configuration (a new SrvConfig with
// its CfgHosts, held so that its address cannot come back for another) or
// after a command
// changed the hosts in place (host_cmds' reservation-add to the server's
// memory: the same CfgHosts, a new generation). Once built it is never
// changed: each thread holds the one it asks (its own copy of the pointer,
// so that lookups on Kea's packet threads share no lock and no reference
// count), and a lookup under a new configuration swaps in another.
class LatestOperatorReservations {
public:
    // Calls use(const OperatorReservations&) with the snapshot of `config`
    // (the server's current one, which the caller took), and returns what
    // it returns. `use` makes no lookup of this source.
    template <typename Use>
    auto with(const isc::dhcp::ConstSrvConfigPtr& config, Use&& use) const {
        return taken_.with(config, changes::generation(), build, use);
    }

private:
    static std::shared_ptr<const OperatorReservations> build(
        const isc::dhcp::ConstSrvConfigPtr& config, uint64_t generation);

    mutable PerThreadSnapshot<OperatorReservations, isc::dhcp::ConstSrvConfigPtr> taken_;
};

} // namespace hosts
} // namespace qevlease

#endif
