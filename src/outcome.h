// What one lease decision came to. The report table (report.cc) gives each
// outcome its counter, message and record, one row per outcome in this
// order, which the compiler checks.
#ifndef QEVLEASE_OUTCOME_H
#define QEVLEASE_OUTCOME_H

#include <cstddef>

namespace qevlease {

// Every outcome but `none` has a counter.
enum class Outcome : std::size_t {
    steered,                 // the lease now carries the derived address
    rejected,                // refused: outside the chosen subnet or its open pools
    skipped_no_prefix,       // the MAC lacks the prefix: the server's own choice
    skipped_outside_filter,  // the derived address lies outside "subnets"
    skipped_address_held,    // another client holds the derived address
    skipped_own_reservation, // the server chose the client's own reservation
    skipped_reserved,        // the derived address is reserved (for another client)
    skipped_other_subnet,    // it lies in another subnet of the shared network
    move_pending,            // free now: the client moves at its next renewal
    moved,                   // a renewal NAKed so that the client moves to it
    hinted,                  // a DISCOVER asks the server for it (shared network)
    skipped_unusable,        // no reservation for it: network, broadcast, router, server
    kept_off_planned,        // the server's choice was a waiting planned machine's: another given
    vacating,                // in a cycle of displaced machines: makes room at its next renewal
    vacated,                 // a renewal NAKed so that the client makes room in such a cycle
    reservation_served,      // the host source gave the machine its reservation
    none                     // nothing to decide (no context items)
};

constexpr std::size_t OUTCOME_COUNTERS = static_cast<std::size_t>(Outcome::none);

} // namespace qevlease

#endif
