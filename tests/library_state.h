// One way to give a test a fresh library: the library never resets its state
// while it is mapped, and the unit tests and fuzzers link it in, so each case
// (or input) puts the state back to what mapping the library gives. What
// mapping gives is checked on the real shared object in
// libloadtests/load_test.cc. Free of gtest: the fuzzers use it too.
#ifndef QEVLEASE_TEST_LIBRARY_STATE_H
#define QEVLEASE_TEST_LIBRARY_STATE_H

#include "host_source.h"
#include "kea_interface.h"
#include "statistics.h"
#include "subnets.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qevlease_test {

// Hook enabled, no prefix, empty filter, the usual result codes, no debug
// log attached, no settings published (the reservations mode off), no
// statistics held by the library (Kea's statistics manager outlives the
// library, in the server as here: clearing it is the test's).
inline void reset_library_state() {
    kea_qevlease4_enabled = true;
    kea_qevlease4_byte_prefix.clear();
    kea_qevlease4_subnets.clear();
    KEA_SUCCESS = 0;
    KEA_FAILURE = 1;
    if (debug_logfile.is_open()) {
        debug_logfile.close();
    }
    debug_logfile.clear();
    qevlease::statistics::release();
    qevlease::hosts::on_unload();  // no host source, its type unknown to Kea
    qevlease::release_settings();
}

// Settings installed as load() publishes them, from values instead of
// parameters: the hook `enabled`, the prefix, the filter's members as
// texts, the reservations mode. The debug log is the exported stream, which
// the test may open before or after.
inline const qevlease::Settings& install(bool enabled, std::vector<uint8_t> prefix,
                                         const std::vector<std::string>& members,
                                         bool reservations = false) {
    qevlease::Config config;
    config.enabled = enabled;
    config.byte_prefix = std::move(prefix);
    for (const std::string& member : members) {
        config.subnets.push_back(create_subnet4(member));
    }
    config.reservations = reservations;
    qevlease::install_settings(std::move(config));
    return qevlease::current_settings();
}

// A fresh state for as long as the object lives; the state it leaves behind
// is put back too, so no case sees another's log file still open.
class FreshLibraryState {
public:
    FreshLibraryState() { reset_library_state(); }
    ~FreshLibraryState() { reset_library_state(); }
    FreshLibraryState(const FreshLibraryState&) = delete;
    FreshLibraryState& operator=(const FreshLibraryState&) = delete;
};

} // namespace qevlease_test

#endif
