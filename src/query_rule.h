// The query rule: what the subnet4_select callout does with a planned
// client's query before the server allocates (ask for the derived address,
// refuse a renewal so that the client moves, free the address of the
// client's own old leases).
#ifndef QEVLEASE_QUERY_RULE_H
#define QEVLEASE_QUERY_RULE_H

#include "kea_questions.h"
#include "mac_address.h"
#include "outcome.h"

namespace qevlease {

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

} // namespace qevlease

#endif
