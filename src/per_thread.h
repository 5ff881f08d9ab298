// A value each thread keeps for itself: what the reservations mode's lookups
// cache (the operator's reservations, the unusable addresses, the last host
// answered).
#ifndef QEVLEASE_PER_THREAD_H
#define QEVLEASE_PER_THREAD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qevlease {

// The calling thread's number, counted from 0 in the order threads first ask.
std::size_t thread_number();

constexpr std::size_t THREAD_SLOTS = 64;

// The calling thread's slot among THREAD_SLOTS (see PerThread).
inline std::size_t thread_slot() {
    return thread_number() % THREAD_SLOTS;
}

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
    // Calls use(T&) with the calling thread's value, under its slot's lock.
    template <typename Use>
    auto with(Use&& use) {
        Slot& slot = slots_[thread_slot()];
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
        const std::size_t own = thread_slot();
        for (std::size_t i = 0; i < THREAD_SLOTS; ++i) {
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
    std::array<Slot, THREAD_SLOTS> slots_;
};

// The latest snapshot built from a source (the server's configuration) and
// a generation (the run-time changes seen), never changed once built, of
// which each thread holds its own copy of the pointer. `Snapshot` has the
// members `of` and `generation` it was built from.
template <typename Snapshot, typename Source>
class PerThreadSnapshot {
public:
    // Calls use(const Snapshot&) with the snapshot of `of` at `generation`,
    // which build(of, generation) makes when the latest one is of another,
    // and returns what it returns. `use` asks this object nothing more.
    template <typename Build, typename Use>
    auto with(const Source& of, uint64_t generation, Build&& build, Use&& use) {
        return mine_.with([&](std::shared_ptr<const Snapshot>& mine) {
            if (!built_from(mine, of, generation)) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!built_from(latest_, of, generation)) {
                    latest_ = build(of, generation);
                    // The slots of threads that ask no more hold the one replaced.
                    mine_.each_idle([this](std::shared_ptr<const Snapshot>& idle) {
                        if (idle != latest_) {
                            idle.reset();
                        }
                    });
                }
                mine = latest_;
            }
            return use(static_cast<const Snapshot&>(*mine));
        });
    }

    // Lets go of every copy (unload: a snapshot holds its source).
    void forget() {
        mine_.each([](std::shared_ptr<const Snapshot>& mine) { mine.reset(); });
        const std::lock_guard<std::mutex> lock(mutex_);
        latest_.reset();
    }

private:
    static bool built_from(const std::shared_ptr<const Snapshot>& snapshot, const Source& of,
                           uint64_t generation) {
        return snapshot && snapshot->of == of && snapshot->generation == generation;
    }

    std::mutex mutex_;
    std::shared_ptr<const Snapshot> latest_;
    PerThread<std::shared_ptr<const Snapshot>> mine_;
};

} // namespace qevlease

#endif
