// The lease rule: what the library does with the lease the server chose for
// a client whose hardware address carries an address. It mirrors the tests
// Kea's allocation engine applies to a requested address (reservations,
// pools open to the client's classes across a shared network, leases held by
// others), so that the library never offers what the server would refuse on
// the REQUEST that follows, and never takes what the operator reserved.
#ifndef QEVLEASE_DECISION_H
#define QEVLEASE_DECISION_H

#include "kea_compat.h"
#include "mac_address.h"
#include "outcome.h"
#include "settings.h"

#include <asiolink/io_address.h>
#include <dhcp/classify.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease {

// Which lease step the server is in. Only a renewal is decided differently:
// a selected lease (offered or stored as new) and a renewal at DISCOVER time
// (only offered, unless "offer-lifetime" stores offers) may be moved, a
// stored renewal may not.
enum class Step {
    offer,    // DISCOVER: nothing is stored; what is offered must be granted later
    request,  // a selected lease (lease4_select, DISCOVER or REQUEST)
    renewal,  // REQUEST renewing the client's lease: written back over the old one
};

// Everything one lease decision looks at.
struct Situation {
    const Settings& settings;
    Step step;
    const Derivation& derivation;
    compat::HookSubnet4Ptr subnet;               // the subnet the server chose
    const isc::dhcp::Lease4& lease;              // the server's choice
    const isc::dhcp::ClientClasses* classes;     // nullptr: pools tested without classes
    // The client's query, read only when the lease would move: a REQUEST
    // that names an address is granted that address or refused, never
    // another. nullptr: decided as for a query that names none.
    const isc::dhcp::Pkt4* query = nullptr;
};

struct Decision {
    Outcome outcome = Outcome::none;
    // Where the derived address lies (steered, reserved, held, other subnet).
    compat::HookSubnet4Ptr home;
    // The other client's lease on the derived address (held).
    isc::dhcp::Lease4Ptr holder;
    // The same machine's lease on the derived address under another client
    // identifier (netboot firmware then the OS, a re-created container): the
    // hardware address is the machine, so the client takes that lease over,
    // which the caller deletes when the client moves there.
    isc::dhcp::Lease4Ptr left_behind;
};

// Decides, changing nothing. Consults the server's lease store and host
// manager (reservations) as the allocation engine would.
Decision decide(const Situation& situation);

// The query's client identifier, or none when it has none or one the server
// would ignore (too short or too long).
isc::dhcp::ClientIdPtr client_id_of(const isc::dhcp::Pkt4& query);

// Whether a REQUEST names the address it asks for: the requested address
// (SELECTING, INIT-REBOOT) or ciaddr (RENEWING, REBINDING).
bool names_address(const isc::dhcp::Pkt4& query);

// What the subnet4_select callout does with a query before the server
// allocates, decided from the query, the subnet the server chose and the
// lease store, changing nothing.
struct QueryDecision {
    // hinted: ask for the derived address (option 50); moved: the same in a
    // renewal, which the server then refuses (an INIT-REBOOT whose lease is
    // elsewhere), so that the client's next DISCOVER moves it.
    Outcome outcome = Outcome::none;
    // The client's lease the decision is about (the report names it).
    isc::dhcp::Lease4Ptr current;
    // The client's lease elsewhere that the server would offer again before
    // it looks at the address asked for: deleted first (offers stored as
    // leases, where an offered lease cannot be moved).
    isc::dhcp::Lease4Ptr stale;
    // Ask as a client that selected this server (a server identifier): a
    // BOOTP client never renews and has no NAK, so the server allocates the
    // derived address in this very exchange instead.
    bool as_selecting = false;
    // The same machine's lease on the derived address under another client
    // identifier: deleted first, so that the server sees the address free.
    isc::dhcp::Lease4Ptr left_behind;
};
// With `own_reservation_only` (the reservations mode without the callouts),
// only a DISCOVER with offers stored as leases is handled, and only when the
// derived address is the client's own reservation: the server offers that
// itself, and the client's lease elsewhere is deleted first.
QueryDecision decide_query(const Settings& settings, const isc::dhcp::Pkt4& query,
                           const compat::HookSubnet4Ptr& subnet, const Derivation& derivation,
                           bool own_reservation_only = false);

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

// Whether the lease the server chose may carry the derived address instead
// in this step (a new lease; not a renewal, nor a REQUEST that names an
// address, nor an offer the server stores).
bool lease_may_move(const Situation& situation);

// Whether `address` is reserved in `subnet`, another subnet of its shared
// network or globally for the client that sent `query`, by its hardware
// address or client identifier.
bool reserved_for(const Settings& settings, const compat::HookSubnet4Ptr& subnet,
                  const isc::asiolink::IOAddress& address, const isc::dhcp::Pkt4& query);

// Whether any reservation can exist: in the configuration or in a host
// data source.
bool reservations_possible(const Settings& settings);

} // namespace qevlease

#endif
