// Allocation failure on request for the fuzz harnesses (replaces the global operator new).
#pragma once

namespace fuzzing {

// The n-th allocation from now on fails (std::bad_alloc, or null for the nothrow forms); 0 disarms.
void fail_allocation(long n) noexcept;
// True once the armed failure has happened; cleared by fail_allocation.
bool allocation_failed() noexcept;
// Allocations left before the armed failure (0 when disarmed or already failed).
long remaining_allocations() noexcept;

}  // namespace fuzzing
