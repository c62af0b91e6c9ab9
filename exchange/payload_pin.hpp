// PayloadPin: an input payload pinned through the buffer protocol, shared with the plugin by count.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace varnok {

struct PayloadPin {
    Py_buffer view;                     // the exporter's bytes and a reference to the exporter
    std::atomic<std::int64_t> refcount;  // holders: the host's slot plus the plugin's retains
};

// The plugin's retain and release for input payloads. Both ignore a null owner. The call that
// drops the last reference takes the interpreter lock itself to give the buffer back, so it may
// come from any thread, with or without the lock. [any-thread]
extern "C" void pin_retain(void* owner);
extern "C" void pin_release(void* owner);

// The host's own reference to a pin, held by an input slot. Interpreter lock held when created
// and destroyed.
class PinRef {
public:
    PinRef() noexcept = default;
    // Pins `payload` as a C-contiguous view (read-only accepted). Throws HostError with the
    // contiguous-buffer text when the payload exports none.
    static PinRef pin(PyObject* payload);

    PinRef(const PinRef&) = delete;
    PinRef& operator=(const PinRef&) = delete;
    PinRef(PinRef&& other) noexcept : pin_(other.pin_) { other.pin_ = nullptr; }
    PinRef& operator=(PinRef&& other) noexcept {
        std::swap(pin_, other.pin_);
        return *this;
    }
    ~PinRef() { reset(); }

    void reset() noexcept;
    PayloadPin* get() const noexcept { return pin_; }

private:
    explicit PinRef(PayloadPin* pin) noexcept : pin_(pin) {}
    PayloadPin* pin_ = nullptr;
};

}  // namespace varnok
