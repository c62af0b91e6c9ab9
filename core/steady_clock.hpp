// steady_clock_ns: the platform's monotonic clock in nanoseconds.
#pragma once

#include <cstdint>

namespace varnok::host {

// Nanoseconds since the clock's own arbitrary origin; never decreases. [any-thread]
std::int64_t steady_clock_ns() noexcept;

}  // namespace varnok::host
