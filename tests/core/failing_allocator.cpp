// Replacement of every global operator new and delete, counting down to one injected failure.
#include "failing_allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace coretest {
namespace {

// Per thread, so threads started by other tests never see a failure armed here.
thread_local long countdown = 0;
// Latched when the armed allocation fails and cleared only by fail_allocation, so a test can tell
// an injected failure from a run that made fewer allocations.
thread_local bool failed = false;
thread_local bool keep_failing = false;

// Decides the fate of one allocation and counts it. With countdown 3, two calls leave 2 and 1 and
// succeed; the third reaches 0, sets failed and fails.
bool should_fail() noexcept {
    // Tested before the countdown, which stays at 0 once it has fired and could not fail later
    // calls by itself.
    if (failed && keep_failing) {
        return true;
    }
    // The test for a positive value stops a disarmed counter at 0 from being decremented.
    if (countdown > 0 && --countdown == 0) {
        failed = true;
        return true;
    }
    return false;
}

void* plain_allocate(std::size_t size) noexcept {
    if (should_fail()) {
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for a failure, so an empty request
    // asks for one byte.
    return std::malloc(size != 0 ? size : 1);
}

// Over-aligned blocks keep the malloc'ed address just below the aligned one, so one free works on
// every platform (no aligned_alloc on Windows).
void* aligned_allocate(std::size_t size, std::align_val_t alignment) noexcept {
    if (should_fail()) {
        return nullptr;
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    // Subtracting from SIZE_MAX keeps the sum in the malloc call below from wrapping to a small
    // block.
    if (size > SIZE_MAX - align - sizeof(void*)) {
        return nullptr;
    }
    void* raw = std::malloc(size + align + sizeof(void*));
    if (raw == nullptr) {
        return nullptr;
    }
    // Leaves room for one pointer before rounding up, so the slot below the aligned address lies
    // inside the block. With 8-byte pointers, raw 0x1010 and align 32, first is 0x1018, the result
    // 0x1020 and the slot 0x1018. The mask needs a power-of-two alignment.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    void* aligned = reinterpret_cast<void*>((first + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
    static_cast<void**>(aligned)[-1] = raw;
    return aligned;
}

void aligned_free(void* pointer) noexcept {
    // A null pointer has no slot below it to read.
    if (pointer != nullptr) {
        std::free(static_cast<void**>(pointer)[-1]);
    }
}

}  // namespace

// Also clears the failed flag, so allocation_failed must be read before a FailingAllocation goes
// out of scope: its destructor calls this with 0.
void fail_allocation(long n, bool and_later) noexcept {
    countdown = n;
    failed = false;
    keep_failing = and_later;
}

bool allocation_failed() noexcept { return failed; }

}  // namespace coretest

void* operator new(std::size_t size) {
    void* pointer = coretest::plain_allocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
// Forwards to the scalar form, so an array allocation counts once and throws from there.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return coretest::plain_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return coretest::plain_allocate(size); }

// Blocks from the plain forms are unmodified malloc results and go straight to free; the size,
// when passed, is not needed.
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }

void* operator new(std::size_t size, std::align_val_t alignment) {
    void* pointer = coretest::aligned_allocate(size, alignment);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return coretest::aligned_allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return coretest::aligned_allocate(size, alignment);
}

// The aligned forms must pair with aligned_free, because the address handed out is not the one
// malloc returned.
void operator delete(void* pointer, std::align_val_t) noexcept { coretest::aligned_free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { coretest::aligned_free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { coretest::aligned_free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { coretest::aligned_free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    coretest::aligned_free(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
    coretest::aligned_free(pointer);
}
