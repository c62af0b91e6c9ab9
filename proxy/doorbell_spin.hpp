// The spin both sides of a segment run before they sleep on a Doorbell, the same on every system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// How long a waiter spins before it sleeps: a call answered within it costs no system call on
// either side. Measured in time, since a pause instruction lasts from a few cycles to over a
// hundred depending on the processor.
inline constexpr std::int64_t doorbell_spin_ns = 60 * 1000;

inline std::int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spins on `seq` until it differs from `seen` or `doorbell_spin_ns` from `start` passed. Returns
// the new value, or `seen` when none came. Acquire: what the ringer wrote before ringing is visible.
inline std::uint32_t spin_for_ring(const Doorbell& bell, std::uint32_t seen, std::int64_t start) noexcept {
    const std::int64_t spin_until = start + doorbell_spin_ns;
    for (unsigned i = 1;; ++i) {
        const std::uint32_t now = bell.seq.load(std::memory_order_acquire);
        if (now != seen) {
            return now;
        }
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && monotonic_ns() >= spin_until) {
            return seen;
        }
    }
}

}  // namespace varnok::isolation
