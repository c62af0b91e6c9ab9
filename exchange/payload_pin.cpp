// Pinning input payloads and the count the plugin shares through pin_retain and pin_release.
#include "exchange/payload_pin.hpp"

#include <memory>

#include "exchange/interpreter_lifetime.hpp"
#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {
namespace {

// Frees a pin whose count reached zero. Interpreter lock held.
void give_back(PayloadPin* pin) noexcept {
    std::unique_ptr<PayloadPin> owned(pin);
    PyBuffer_Release(&pin->view);
}

}  // namespace

extern "C" void pin_retain(void* owner) {
    if (owner != nullptr) {
        static_cast<PayloadPin*>(owner)->refcount.fetch_add(1);
    }
}

// [any-thread] May run on a plugin thread without the interpreter lock, or on a thread that holds it.
extern "C" void pin_release(void* owner) {
    if (owner == nullptr) {
        return;
    }
    PayloadPin* pin = static_cast<PayloadPin*>(owner);
    if (pin->refcount.fetch_sub(1) != 1) {
        return;
    }
    if (!enter_interpreter()) {
        // The interpreter is shutting down: entering it could crash the process. Give up the view
        // (its exporter stays referenced) and free only the pin's own memory.
        std::unique_ptr<PayloadPin> owned(pin);
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    give_back(pin);
    PyGILState_Release(state);
    leave_interpreter();
}

PinRef PinRef::pin(PyObject* payload) {
    watch_interpreter_shutdown();
    auto pin = std::make_unique<PayloadPin>();
    pin->refcount.store(1, std::memory_order_relaxed);
    if (PyObject_GetBuffer(payload, &pin->view, PyBUF_ND) < 0) {
        throw HostError(texts::payload_not_contiguous);
    }
    return PinRef(pin.release());
}

void PinRef::reset() noexcept {
    PayloadPin* pin = pin_;
    pin_ = nullptr;
    // The host holds the interpreter lock here, so the last reference is given back directly.
    if (pin != nullptr && pin->refcount.fetch_sub(1) == 1) {
        give_back(pin);
    }
}

}  // namespace varnok
