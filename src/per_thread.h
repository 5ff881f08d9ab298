// A value each thread keeps for itself: what the reservations mode's lookups
// cache (the operator's reservations, the unusable addresses, the last host
// answered).
#ifndef QEVLEASE_PER_THREAD_H
#define QEVLEASE_PER_THREAD_H

#include <array>
#include <cstddef>
#include <mutex>

namespace qevlease {

// The calling thread's number, counted from 0 in the order threads first ask.
std::size_t thread_number();

// Kea's packet threads look hosts up at once, two lookups or more a query:
// one lock or one shared reference count for them all made each lookup cost
// two to five times its single-threaded time at 2 to 4 threads (a cache line
// passed between cores, and threads put to sleep on the lock). So each
// thread keeps its own copy, in a slot of its own, on a cache line of its
// own, locked by nobody else. Threads whose numbers meet in one slot (more
// than SLOTS threads, or the numbers of Kea 2.2's restarted packet threads
// wrapping round) share it and its lock, still correctly.
// Not thread_local objects: one with a destructor would keep the library
// mapped until its threads end (glibc holds it), and Kea reloads the library
// at every reconfiguration.
template <typename T>
class PerThread {
public:
    static constexpr std::size_t SLOTS = 64;

    // Calls use(T&) with the calling thread's value, under its slot's lock.
    template <typename Use>
    auto with(Use&& use) {
        Slot& slot = slots_[thread_number() % SLOTS];
        const std::lock_guard<std::mutex> lock(slot.mutex);
        return use(slot.value);
    }

    // Calls reset(T&) on every thread's value, one slot at a time.
    template <typename Reset>
    void each(Reset&& reset) {
        for (Slot& slot : slots_) {
            const std::lock_guard<std::mutex> lock(slot.mutex);
            reset(slot.value);
        }
    }

    // The same for the other threads' values that no thread is using at the
    // moment: it waits for no slot, and leaves the calling thread's own (it
    // may be using it) to the caller. Slots outlive their threads (Kea 2.2
    // starts new packet threads after every critical section), so what they
    // hold is let go of here when it is replaced, not left for a thread that
    // may never ask again.
    template <typename Reset>
    void each_idle(Reset&& reset) {
        const std::size_t own = thread_number() % SLOTS;
        for (std::size_t i = 0; i < SLOTS; ++i) {
            if (i == own) {
                continue;
            }
            const std::unique_lock<std::mutex> lock(slots_[i].mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                reset(slots_[i].value);
            }
        }
    }

private:
    struct alignas(64) Slot {
        std::mutex mutex;
        T value;
    };
    std::array<Slot, SLOTS> slots_;
};

} // namespace qevlease

#endif
