#include "per_thread.h"

#include <atomic>

namespace qevlease {

namespace {
std::atomic<std::size_t> threads_seen{0};
}

std::size_t thread_number() {
    // A plain number: trivially destroyed (see PerThread).
    thread_local const std::size_t number = threads_seen.fetch_add(1, std::memory_order_relaxed);
    return number;
}

} // namespace qevlease
