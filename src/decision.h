// The lease rule: what the library does with the lease the server chose for
// a client whose hardware address carries an address. It mirrors the tests
// Kea's allocation engine applies to a requested address (reservations,
// pools open to the client's classes across a shared network, leases held by
// others), so that the library never offers what the server would refuse on
// the REQUEST that follows, and never takes what the operator reserved.
#ifndef QEVLEASE_DECISION_H
#define QEVLEASE_DECISION_H

#include "kea_compat.h"
#include "kea_questions.h"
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
    selection,  // a selected lease (lease4_select, DISCOVER or REQUEST)
    renewal,  // REQUEST renewing the client's lease: written back over the old one
};

// Everything one lease decision looks at.
struct DecisionInput {
    const Settings& settings;
    Step step;
    const Derivation& derivation;
    // The subnet the server chose; a caller may leave it empty where
    // on_derived_address() holds, which decide() answers without it.
    compat::HookSubnet4Ptr subnet;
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
    // kept_off_planned: the planned machine whose derived address the
    // server chose, waiting on this lease of its own, and the free address
    // the client is given instead.
    isc::dhcp::Lease4Ptr waiting;
    isc::asiolink::IOAddress aside = isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS();
};

// decide()'s first rule for a derived address: the server chose it itself,
// inside the filter, so every one of its tests passed and the lease stays.
// The callouts ask it first to leave the server's subnet unfetched.
inline bool on_derived_address(const Settings& settings, const Derivation& derivation,
                               const isc::dhcp::Lease4& lease) {
    return derivation.derived && lease.addr_ == derivation.address &&
           settings.in_filter(derivation);
}

// Decides, changing nothing. Consults the server's lease store and host
// manager (reservations) as the allocation engine would.
Decision decide(const DecisionInput& situation);

// Whether the lease the server chose may carry the derived address instead
// in this step (a new lease; not a renewal, nor a REQUEST that names an
// address, nor an offer the server stores).
bool lease_may_move(const DecisionInput& situation);

} // namespace qevlease

#endif
