// Pinning input payloads and the count the plugin shares through pin_retain and pin_release.
#include "binding/payload_pin.hpp"

#include <memory>
#include <new>

#include "binding/error_translation.hpp"
#include "binding/shutdown_gate.hpp"
#include "core/error.hpp"

namespace varnok::host {

void PayloadPin::LastRelease::operator()(PayloadPin* pin) const noexcept {
    std::unique_ptr<PayloadPin> owned(pin);
    PyBuffer_Release(&pin->view);
}

extern "C" void pin_retain(void* owner) noexcept {
    if (owner != nullptr) {
        RefCount::add(static_cast<PayloadPin*>(owner)->refcount);
    }
}

// [any-thread] May run on a plugin thread without the interpreter lock, or on a thread that holds it.
extern "C" void pin_release(void* owner) noexcept {
    if (owner == nullptr) {
        return;
    }
    PayloadPin* pin = static_cast<PayloadPin*>(owner);
    if (!RefCount::drop(pin->refcount)) {
        return;
    }
    if (!enter_interpreter(pin->lifetime)) {
        // The interpreter is finalising or gone (or this is a later lifetime): entering it could
        // hang or crash the process. Give up the view (its exporter stays referenced) and free
        // only the pin's own memory.
        std::unique_ptr<PayloadPin> owned(pin);
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    PayloadPin::LastRelease{}(pin);
    PyGILState_Release(state);
    leave_interpreter();
}

PinRef pin_payload(PyObject* payload) {
    // A release from a plugin thread relies on the gate: a pin is never made without it, except
    // during finalisation, when releases from plugin threads give the buffer up anyway.
    if (!watch_interpreter_lifetime() && !Py_IsFinalizing()) {
        throw std::bad_alloc();
    }
    auto pin = std::make_unique<PayloadPin>();
    pin->refcount.store(1, std::memory_order_relaxed);
    pin->lifetime = current_lifetime();
    if (PyObject_GetBuffer(payload, &pin->view, PyBUF_ND) < 0) {
        propagate_unless_ordinary();
        throw HostError(ErrorId::payload_not_contiguous);
    }
    return PinRef::adopt(pin.release());
}

}  // namespace varnok::host
