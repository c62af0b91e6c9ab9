// IntrusiveRef: the one counted-reference template for objects whose last reference may go on any thread.
#pragma once

#include <atomic>
#include <utility>

namespace varnok::host {

// The count operations every shared object of the host uses (library, payload block, input pin).
// Adding is relaxed: a new reference is made from an existing one, which already keeps the object
// alive. Dropping is acq_rel: the release half publishes this holder's writes, the acquire half
// lets the one dropper that reaches zero see every other holder's writes before it cleans up.
struct RefCount {
    template <typename Count>
    static void add(std::atomic<Count>& count) noexcept {
        count.fetch_add(1, std::memory_order_relaxed);
    }
    // True for the caller that dropped the last reference: it alone cleans up.
    template <typename Count>
    static bool drop(std::atomic<Count>& count) noexcept {
        return count.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
};

// Empty, or exactly one counted reference to a T that has a `refcount` member. `LastRelease` is
// called (noexcept) by whichever holder drops the count to zero. Copies add one, moves transfer.
template <typename T, typename LastRelease = typename T::LastRelease>
class IntrusiveRef {
public:
    IntrusiveRef() noexcept = default;
    // Takes over one reference already counted in `object` (null allowed).
    static IntrusiveRef adopt(T* object) noexcept { return IntrusiveRef(object); }

    IntrusiveRef(const IntrusiveRef& other) noexcept : object_(other.object_) {
        if (object_ != nullptr) {
            RefCount::add(object_->refcount);
        }
    }
    IntrusiveRef(IntrusiveRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    IntrusiveRef& operator=(IntrusiveRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~IntrusiveRef() { reset(); }

    void reset() noexcept {
        T* object = std::exchange(object_, nullptr);
        if (object != nullptr && RefCount::drop(object->refcount)) {
            LastRelease{}(object);
        }
    }
    // Hands the counted reference to the caller and leaves this holder empty.
    T* release() noexcept { return std::exchange(object_, nullptr); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit IntrusiveRef(T* object) noexcept : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace varnok::host
