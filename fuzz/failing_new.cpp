// Global operator new and delete for the fuzz harnesses: the n-th allocation after arming fails.
#include "fuzz/failing_new.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace fuzzing {
namespace {

// The harnesses are single-threaded; the plugin-facing code under test allocates on this thread.
long countdown = 0;
// Set when the countdown runs out and cleared only by fail_allocation. It separates a spent
// countdown from one that was never armed, since countdown is 0 in both cases.
bool failed = false;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    // Armed with 3, the first two calls bring the count to 2 and 1 and go on, and the third
    // reaches 0 and fails. Later calls see 0 and skip the decrement, so one arming fails one
    // allocation.
    if (countdown > 0 && --countdown == 0) {
        failed = true;
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for a failure.
    if (size == 0) size = 1;
    // The forms without an alignment pass 0 and always end up here. Larger alignments go to
    // posix_memalign, whose blocks can also be released with free.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Disarming with 0 also clears the flag, so read allocation_failed() first.
void fail_allocation(long n) noexcept {
    countdown = n;
    failed = false;
}

bool allocation_failed() noexcept { return failed; }

long remaining_allocations() noexcept { return failed ? 0 : countdown; }

}  // namespace fuzzing

using fuzzing::allocate;
using fuzzing::allocate_or_throw;

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
// Every delete form ends in free, which takes blocks from both malloc and posix_memalign, so size
// and alignment can be ignored. A different allocator in allocate would mean changing all of
// these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
