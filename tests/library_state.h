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

namespace qevlease_test {

// Hook enabled, no prefix, empty filter, the usual result codes, no debug
// log attached, the reservations mode off, no statistics held by the library (Kea's statistics manager
// outlives the library, in the server as here: clearing it is the test's).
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
