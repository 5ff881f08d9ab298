#include "statistics.h"

#include <stats/stats_mgr.h>
#include <util/multi_threading_mgr.h>

#include <array>
#include <cstdint>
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
    if (isc::util::MultiThreadingMgr::instance().getMode()) {
        // Packet threads count at once: an observation is changed only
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

void release() {
    for (ObservationPtr& observation : observations) {
        observation.reset();
    }
}

} // namespace statistics
} // namespace qevlease
