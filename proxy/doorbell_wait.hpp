// Ringing and waiting on a Doorbell across processes: a short spin, then a futex sleep.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// Spins this many checks before sleeping: a call that answers within a few microseconds costs
// no system call on either side.
inline constexpr int doorbell_spins = 4000;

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
    for (int i = 0; i < doorbell_spins; ++i) {
        const std::uint32_t now = bell.seq.load(std::memory_order_acquire);
        if (now != seen) {
            return now;
        }
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
    bell.sleeping.store(1, std::memory_order_seq_cst);
    std::uint32_t now = bell.seq.load(std::memory_order_seq_cst);
    if (now == seen) {
        timespec limit{};
        if (timeout_ns >= 0) {
            limit.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
            limit.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
        }
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&bell.seq), FUTEX_WAIT, seen,
                timeout_ns >= 0 ? &limit : nullptr, nullptr, 0);
        now = bell.seq.load(std::memory_order_acquire);
    }
    bell.sleeping.store(0, std::memory_order_relaxed);
    return now;
}

}  // namespace varnok::isolation
