// The monotonic clock: the performance counter on Windows, CLOCK_MONOTONIC elsewhere.
#include "core/steady_clock.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <time.h>
#endif

namespace varnok::host {

#if defined(_WIN32)

std::int64_t steady_clock_ns() noexcept {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const std::int64_t f = frequency.QuadPart;
    const std::int64_t c = counter.QuadPart;
    // Exact forms for the two common frequencies; otherwise split to keep c * 1e9 from overflowing.
    if (f == 10000000) {
        return c * 100;
    }
    if (f == 24000000) {
        return c * 41 + (c * 2) / 3;
    }
    const std::int64_t whole = c / f;
    const std::int64_t rest = c % f;
    return whole * 1000000000 + (rest * 1000000000) / f;
}

#else

std::int64_t steady_clock_ns() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

#endif

}  // namespace varnok::host
