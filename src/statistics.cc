#include "statistics.h"

#include "per_thread.h"

#include <dhcpsrv/timer_mgr.h>
#include <stats/stats_mgr.h>
#include <util/multi_threading_mgr.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

using isc::stats::ObservationPtr;
using isc::stats::StatsMgr;

namespace qevlease {

namespace {

// Looking a statistic up by name takes a lock and a map search; the
// observations are kept instead. statistic-reset zeroes an observation in
// place; statistic-remove drops it from the manager, after which this
// library is its only holder: the next count puts a fresh one back, so
// counting always lands somewhere statistic-get can read.
std::array<ObservationPtr, OUTCOME_COUNTERS> observations;
// The names as the manager takes them, built once by load(): packet threads
// count by name (below), and building the string is a fifth of that cost.
std::array<std::string, OUTCOME_COUNTERS> names;

// With packet threads each count by name takes the statistics manager's one
// lock, which Kea's own counters take some ten times an exchange: at four
// packet threads and more that lock, not the CPU, set the server's pace (an
// eighth fewer exchanges a second with the library's two counts). So where
// the server runs packet threads they count into these, and a timer on the
// server's main thread adds them to the manager every BATCH_MS. One row a
// thread, on cache lines of its own: one shared counter would still pass its
// line from core to core at every count (threads beyond the rows share them,
// still counting right).
struct alignas(64) PendingCounts {
    std::array<std::atomic<int64_t>, OUTCOME_COUNTERS> value{};
};
std::array<PendingCounts, THREAD_SLOTS> pending;
// Set by load() and unload() (no packet thread runs then), read by them.
bool batching = false;
const char* const BATCH_TIMER = "qevlease-statistics";
const long BATCH_MS = 250;

// On the main thread: what the packet threads counted since the last time.
void add_pending() {
    for (std::size_t i = 0; i < OUTCOME_COUNTERS; ++i) {
        int64_t counted = 0;
        for (PendingCounts& row : pending) {
            counted += row.value[i].exchange(0, std::memory_order_relaxed);
        }
        if (counted != 0 && !names[i].empty()) {
            StatsMgr::instance().addValue(names[i], counted);
        }
    }
}

ObservationPtr attach(const char* name) {
    StatsMgr& manager = StatsMgr::instance();
    ObservationPtr observation = manager.getObservation(name);
    if (!observation) {
        manager.setValue(name, static_cast<int64_t>(0));
        observation = manager.getObservation(name);
    }
    return observation;
}

} // namespace

namespace statistics {

void declare(Outcome outcome, const char* name) {
    const std::size_t i = static_cast<std::size_t>(outcome);
    if (i < OUTCOME_COUNTERS) {
        observations[i] = attach(name);
        names[i] = name;
    }
}

void count(Outcome outcome, const char* name) {
    const std::size_t i = static_cast<std::size_t>(outcome);
    if (i >= OUTCOME_COUNTERS) {
        return;
    }
    if (batching && !names[i].empty()) {
        pending[thread_slot()].value[i].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (isc::util::MultiThreadingMgr::instance().getMode()) {
        // Packet threads without the timer (a program that is no server)
        // count at once: an observation is changed only
        // under the statistics manager's lock, which its own addValue takes
        // (and which puts back a statistic that statistic-remove dropped).
        // (Not through ?: with a temporary, which would copy the kept name.)
        if (names[i].empty()) {
            StatsMgr::instance().addValue(std::string(name), static_cast<int64_t>(1));
        } else {
            StatsMgr::instance().addValue(names[i], static_cast<int64_t>(1));
        }
        return;
    }
    ObservationPtr& observation = observations[i];
    if (!observation || observation.use_count() == 1) {
        observation = attach(name);
    }
    observation->addValue(static_cast<int64_t>(1));
}

void declare_named(const char* name) {
    attach(name);
}

void count_named(const char* name) {
    StatsMgr::instance().addValue(std::string(name), static_cast<int64_t>(1));
}

bool batch_counts() {
    stop_batching();
    try {
        const isc::dhcp::TimerMgrPtr& timers = isc::dhcp::TimerMgr::instance();
        timers->registerTimer(BATCH_TIMER, add_pending, BATCH_MS,
                              isc::asiolink::IntervalTimer::REPEATING);
        timers->setup(BATCH_TIMER);
    } catch (const std::exception&) {
        // No timers here (a program that is no server): counted at once.
        return false;
    }
    batching = true;
    return true;
}

void stop_batching() {
    if (!batching) {
        return;
    }
    batching = false;
    try {
        isc::dhcp::TimerMgr::instance()->unregisterTimer(BATCH_TIMER);
    } catch (const std::exception&) {
        // Already gone with the server's timers.
    }
    add_pending();
}

void release() {
    stop_batching();
    for (ObservationPtr& observation : observations) {
        observation.reset();
    }
}

} // namespace statistics
} // namespace qevlease
