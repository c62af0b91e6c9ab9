// Ringing and waiting on a Doorbell across processes on Windows: a short spin, then an auto-reset event.
#pragma once

#include <atomic>
#include <cstdint>

#include "proxy/channel_layout.hpp"
#include "proxy/doorbell_spin.hpp"

namespace varnok::isolation {

// Each process binds every doorbell it rings or waits on to an event handle of its own (the
// proxy makes the events and duplicates them into the runner), and may name a process whose end
// also wakes a waiter: the proxy names the runner, so a dead runner ends the wait at once. The
// binding lives here, never in the shared segment, so the runner cannot name a handle of the
// proxy's. Neither handle is taken over.
void bind_doorbell(Doorbell& bell, void* event, void* watch) noexcept;
void unbind_doorbell(Doorbell& bell) noexcept;
// Sets the doorbell's event.
void wake_doorbell(Doorbell& bell) noexcept;
// Waits for the doorbell's event up to `timeout_ns` (negative: no limit). True when the event
// woke it; false on timeout, when the watched process ended, or when the doorbell is not bound.
bool sleep_on_doorbell(Doorbell& bell, std::int64_t timeout_ns) noexcept;

// Publishes everything written before it (release) and wakes a sleeping waiter.
inline void ring(Doorbell& bell) noexcept {
    bell.seq.fetch_add(1, std::memory_order_seq_cst);
    // seq_cst on both sides, as on Linux: a wake is never lost. An event set for a waiter that
    // saw the new value anyway stays set; the next wait takes it and sleeps again.
    if (bell.sleeping.load(std::memory_order_seq_cst) != 0) {
        wake_doorbell(bell);
    }
}

// Waits until `seq` differs from `seen` or `timeout_ns` passed (negative: no limit), or the
// watched process ended. Returns the new value, or `seen` otherwise. Acquire, as on Linux.
inline std::uint32_t wait_for_ring(Doorbell& bell, std::uint32_t seen, std::int64_t timeout_ns) noexcept {
    const std::int64_t start = monotonic_ns();
    const std::uint32_t rung = spin_for_ring(bell, seen, start);
    if (rung != seen) {
        return rung;
    }
    std::uint32_t now = seen;
    for (;;) {
        bell.sleeping.store(1, std::memory_order_seq_cst);
        now = bell.seq.load(std::memory_order_seq_cst);
        if (now != seen) {
            break;
        }
        std::int64_t left = -1;
        if (timeout_ns >= 0) {
            left = start + timeout_ns - monotonic_ns();
            if (left <= 0) {
                break;
            }
        }
        // A wake left over from an earlier ring returns at once with `seq` unchanged: sleep again.
        if (!sleep_on_doorbell(bell, left)) {
            now = bell.seq.load(std::memory_order_acquire);
            break;
        }
    }
    bell.sleeping.store(0, std::memory_order_relaxed);
    return now;
}

}  // namespace varnok::isolation
