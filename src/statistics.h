// The library's decisions as counters in Kea's statistics manager, so that
// `statistic-get-all` and the dashboards reading it show what the hook does
// while the debug log stays off. The counters' names come from the report
// table (report.cc), one per outcome.
#ifndef QEVLEASE_STATISTICS_H
#define QEVLEASE_STATISTICS_H

#include "outcome.h"

namespace qevlease {
namespace statistics {

// Creates counter `name` at 0 unless the server already has it, and keeps
// it for `outcome`: counts since the server started survive a
// reconfiguration, which reloads the library.
void declare(Outcome outcome, const char* name);

// Adds one to `outcome`'s counter, `name` (nothing for `none`).
void count(Outcome outcome, const char* name);

// Counters of rare events outside the report table, by name: declared
// like the others (0 unless the server has it), counted through the
// statistics manager's own lookup.
void declare_named(const char* name);
void count_named(const char* name);

// load(), where the server will run packet threads: from now on count()
// adds to a pending tally that a timer on the server's main thread adds to
// the statistics manager every quarter second (Kea polls its timers between
// packets, and at least once a second when idle). False, counting as
// before, where the process has no timers (no server). Counts of the
// single-threaded server always go to the manager at once.
bool batch_counts();

// What is pending added now and the timer taken away (unload(), release()).
void stop_batching();

// Drops the counters this library holds (unload: the observations stay in
// the server's statistics, only our handles on them go), after
// stop_batching().
void release();

} // namespace statistics
} // namespace qevlease

#endif
