// The library's decisions as counters in Kea's statistics manager, so that
// `statistic-get-all` and the dashboards reading it show what the hook does
// while the debug log stays off.
#ifndef QEVLEASE_STATISTICS_H
#define QEVLEASE_STATISTICS_H

#include <cstddef>

namespace qevlease {

// What one lease decision came to; every outcome but `none` has a counter.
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
    none                     // nothing to decide (no context items)
};

constexpr std::size_t OUTCOME_COUNTERS = static_cast<std::size_t>(Outcome::none);

namespace statistics {

// Creates every counter at 0 unless the server already has it: counts since
// the server started survive a reconfiguration, which reloads the library.
void declare();

// Adds one to the outcome's counter (nothing for `none`).
void count(Outcome outcome);

// Drops the counters this library holds (unload: the observations stay in
// the server's statistics, only our handles on them go).
void release();

} // namespace statistics
} // namespace qevlease

#endif
