// The questions the library's rules put to Kea, answered as Kea's allocation
// engine answers them: which subnet of a shared network serves an address
// for the client's classes, whether an address is reserved and for whom,
// who holds it, which lease the server finds as the client's own. The lease
// rule (decision.h) and the query rule (query_rule.h) are built on these;
// nothing here decides or changes anything.
#ifndef QEVLEASE_KEA_QUESTIONS_H
#define QEVLEASE_KEA_QUESTIONS_H

#include "kea_compat.h"
#include "settings.h"

#include <asiolink/io_address.h>
#include <dhcp/classify.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/subnet.h>

namespace qevlease {

// The allocation engine's walk over a shared network: the chosen subnet
// first, then the others of its network that the client's classes allow.
// Returns the first for which `is` holds (none when none does).
template <typename Predicate>
compat::HookSubnet4Ptr first_in_network(const compat::HookSubnet4Ptr& subnet,
                                        const isc::dhcp::ClientClasses& classes, Predicate is) {
    for (compat::HookSubnet4Ptr candidate = subnet; candidate;
         candidate = candidate->getNextSubnet(subnet, classes)) {
        if (is(*candidate)) {
            return candidate;
        }
    }
    return compat::HookSubnet4Ptr();
}


// The subnet, among `subnet` and the other subnets of its shared network that
// the classes allow, with a pool open to the classes that holds `address`.
compat::HookSubnet4Ptr allowed_subnet(const compat::HookSubnet4Ptr& subnet,
                                     const isc::asiolink::IOAddress& address,
                                     const isc::dhcp::ClientClasses* classes);

// True when the operator reserved `address` in `subnet` (or globally, when
// the subnet uses global reservations), for whichever client: Kea hands a
// reserved address to its owner only.
bool reserved(const Settings& settings, const isc::dhcp::Subnet4& subnet,
              const isc::asiolink::IOAddress& address);

// Another client's live lease on `address`, judged as Kea judges a
// requested address: an expired lease frees it, one of the client's own is
// no obstacle, a declined one holds it until its probation ends.
isc::dhcp::Lease4Ptr holder_of(const isc::dhcp::Lease4& lease,
                               const isc::asiolink::IOAddress& address);

// Whether `holder` (another client's lease, as holder_of() finds it) carries
// the hardware address `hwaddr`: the same machine, known to the server by
// another client identifier.
bool same_machine(const isc::dhcp::Lease4& holder, const isc::dhcp::HWAddrPtr& hwaddr);

// Whether `address` is reserved in `subnet`, another subnet of its shared
// network or globally for the client that sent `query`, by its hardware
// address or client identifier.
bool reserved_for(const Settings& settings, const compat::HookSubnet4Ptr& subnet,
                  const isc::asiolink::IOAddress& address, const isc::dhcp::Pkt4& query);

// Whether any reservation can exist: in the configuration or in a host
// data source.
bool reservations_possible(const Settings& settings);

// Kea's addressReserved, once reservations_possible() said yes.
bool reserved_once_possible(const isc::dhcp::Subnet4& subnet,
                            const isc::asiolink::IOAddress& address);

// Another machine's live lease on `address`: the same machine's lease under
// another client identifier is taken over, so it is no obstacle.
bool held_by_another_machine(const isc::dhcp::Lease4& lease,
                             const isc::asiolink::IOAddress& address);

// The lease a planned client takes over on its derived address: the same
// machine's, left under another client identifier, judged by `subnet`'s
// "match-client-id" as the server judges whose a lease is.
isc::dhcp::Lease4Ptr left_behind_on(const isc::dhcp::Pkt4& query, const isc::dhcp::Subnet4& subnet,
                                    const isc::asiolink::IOAddress& derived);

// The query's client identifier, or none when it has none or one the server
// would ignore (too short or too long).
isc::dhcp::ClientIdPtr client_id_of(const isc::dhcp::Pkt4& query);

// Whether a REQUEST names the address it asks for: the requested address
// (SELECTING, INIT-REBOOT) or ciaddr (RENEWING, REBINDING).
bool names_address(const isc::dhcp::Pkt4& query);

// The client's lease in `subnet` or another subnet of its shared network, as
// the server finds it before it allocates (by hardware address and, where
// the subnet matches them, client identifier).
isc::dhcp::Lease4Ptr own_lease(const isc::dhcp::Pkt4& query, const compat::HookSubnet4Ptr& subnet);

// The subnet with `id`: `subnet` or another of its shared network that
// `classes` allow (`subnet` itself when none is).
compat::HookSubnet4Ptr network_member(const compat::HookSubnet4Ptr& subnet, isc::dhcp::SubnetID id,
                                      const isc::dhcp::ClientClasses& classes);

// The live lease, on another address, of the planned machine whose derived
// address `address` is (the prefix, then the address): the server knows that
// machine, and it waits for its address. None without a two-byte prefix,
// outside the filter, or when that machine is unknown or on the address.
isc::dhcp::Lease4Ptr waiting_for(const Settings& settings, const isc::asiolink::IOAddress& address);

// An address a displaced client may be given instead of its `lease`'s: in a
// pool of `subnet` open to the classes, free, reserved for nobody, one a host
// may have, and no waiting planned machine's derived address. 0.0.0.0 when
// the scan (bounded: a few hundred addresses) finds none.
isc::asiolink::IOAddress free_address(const Settings& settings,
                                      const compat::HookSubnet4Ptr& subnet,
                                      const isc::dhcp::ClientClasses* classes,
                                      const isc::dhcp::Lease4& lease);

// Whether the client of `lease` (displaced: another client holds its
// derived address) is the one that makes room in a cycle of displaced
// planned machines, each holding the next one's derived address and the last
// holding the client's: the one with the lowest derived address, so that
// exactly one of the cycle moves aside. A chain with a free or unplanned end
// is no cycle (it undoes itself from its free end).
bool makes_room_in_cycle(const Settings& settings, const isc::dhcp::Lease4& lease,
                         const isc::asiolink::IOAddress& derived);

// An option of the query, read in place. Kea's getOption copies the option
// while a hook point runs (so that a callout cannot change the server's):
// a few hundred instructions for a look that changes nothing.
isc::dhcp::OptionPtr option_of(const isc::dhcp::Pkt4& query, uint16_t code);

} // namespace qevlease

#endif
