// Shared pieces of the fuzz harnesses.
#ifndef QEVLEASE_FUZZ_COMMON_H
#define QEVLEASE_FUZZ_COMMON_H

#include "library_state.h"

#include <log/logger_support.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qevlease_fuzz {

// Kea's logging must be set up before HooksManager or the callout machinery
// is touched; FATAL keeps it quiet.
inline void init_kea_logging() {
    static bool done = false;
    if (!done) {
        isc::log::initLogger("qevlease-fuzz", isc::log::FATAL);
        done = true;
    }
}

// Every input starts from the state as mapped, through the same reset the
// unit tests use.
using qevlease_test::reset_library_state;

// A broken invariant: print what was found and abort so libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void violated(const std::string& what) {
    std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        violated(what);
    }
}

// An exception's what() is a C string: a message that carries a configured
// text with a NUL byte in it reads only up to that byte.
inline std::string as_what(const std::string& message) {
    return std::string(message.c_str());
}

inline bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

} // namespace qevlease_fuzz

#endif
