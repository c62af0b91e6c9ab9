// A global operator new that fails on request: the n-th allocation of the calling thread throws
// std::bad_alloc (or returns null for the nothrow forms), so every allocation failure path of the
// core can be reached in turn.
#pragma once

namespace coretest {

// Makes the n-th allocation from now on, on this thread, fail (1: the very next one), and with
// `and_later` every one after it too; 0 disarms.
void fail_allocation(long n, bool and_later = false) noexcept;
// True once the armed failure has happened; cleared by fail_allocation.
bool allocation_failed() noexcept;

// Arms on construction, disarms on destruction (so a failed assertion leaves nothing armed).
class FailingAllocation {
public:
    explicit FailingAllocation(long n, bool and_later = false) noexcept { fail_allocation(n, and_later); }
    ~FailingAllocation() { fail_allocation(0); }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace coretest
