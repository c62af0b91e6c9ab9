// Ringing and waiting on a Doorbell across processes: a short spin, then a futex (Linux) or event (Windows) sleep.
#pragma once

#if defined(_WIN32)
#include "proxy/doorbell_wait_windows.hpp"
#else

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "proxy/channel_layout.hpp"
#include "proxy/doorbell_spin.hpp"

namespace varnok::isolation {

// Publishes everything written before it (release) and wakes a sleeping waiter.
inline void ring(Doorbell& bell) noexcept {
    bell.seq.fetch_add(1, std::memory_order_seq_cst);
    // seq_cst on both sides: the waiter sets `sleeping` and then re-reads `seq`; whichever runs
    // second sees the other's write, so a wake is never lost.
    if (bell.sleeping.load(std::memory_order_seq_cst) != 0) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&bell.seq), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

// Waits until `seq` differs from `seen` or `timeout_ns` passed (negative: no limit). Returns
// the new value, or `seen` on timeout. Acquire: what the ringer wrote before ringing is visible.
inline std::uint32_t wait_for_ring(Doorbell& bell, std::uint32_t seen, std::int64_t timeout_ns) noexcept {
    const std::int64_t start = monotonic_ns();
    const std::uint32_t rung = spin_for_ring(bell, seen, start);
    if (rung != seen) {
        return rung;
    }
    bell.sleeping.store(1, std::memory_order_seq_cst);
    std::uint32_t now = bell.seq.load(std::memory_order_seq_cst);
    // A futex wait also ends without a ring: on a signal, or on the wake of a ring this side
    // already took (the ringer bumps `seq`, then wakes, so the wake can reach the next wait).
    // Only a new `seq` or the timeout ends this one.
    while (now == seen) {
        timespec limit{};
        if (timeout_ns >= 0) {
            const std::int64_t left = start + timeout_ns - monotonic_ns();
            if (left <= 0) {
                break;
            }
            limit.tv_sec = static_cast<time_t>(left / 1000000000);
            limit.tv_nsec = static_cast<long>(left % 1000000000);
        }
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&bell.seq), FUTEX_WAIT, seen,
                timeout_ns >= 0 ? &limit : nullptr, nullptr, 0);
        now = bell.seq.load(std::memory_order_acquire);
    }
    bell.sleeping.store(0, std::memory_order_relaxed);
    return now;
}

}  // namespace varnok::isolation

#endif  // _WIN32
