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

namespace {

PayloadPin* pin_of(HandedOver* work) noexcept { return static_cast<PayloadPin*>(work); }

// Handed-over work, run by the main thread with the lock held, or given up (the view, or the
// exporter reference, kept for good) when the lifetime ends first.
void give_back_handed_over(HandedOver* work, bool give_up) noexcept {
    if (give_up) {
        delete pin_of(work);
        return;
    }
    PayloadPin::LastRelease{}(pin_of(work));
}

void drop_handed_over_exporter(HandedOver* work, bool give_up) noexcept {
    std::unique_ptr<PayloadPin> owned(pin_of(work));
    if (!give_up) {
        const PyRef exporter = PyRef::steal(owned->view.obj);  // kept after the buffer went back
    }
}

// The last release on a thread the interpreter did not create, its lock taken for the purpose.
// The buffer goes back now, as the exporter expects. If the view held the exporter's last
// reference, dropping it may run any finaliser (another host's close and destroy among them),
// which must not run on the plugin's thread, inside its release call: the main thread drops it
// at its next chance, however many wait. The hand-over queue belongs to the main interpreter,
// so an exporter from a subinterpreter is dropped here. An exporter written in Python
// (__buffer__) is dropped by the interpreter's own wrapper inside the buffer release, wherever
// that runs.
void release_on_plugin_thread(PayloadPin* pin) noexcept {
    std::unique_ptr<PayloadPin> owned(pin);
    PyRef exporter = PyRef::borrow(pin->view.obj);
    PyBuffer_Release(&pin->view);
    if (exporter && Py_REFCNT(exporter.get()) == 1 && pin->made_in_main) {
        pin->view.obj = exporter.release();
        pin->run = drop_handed_over_exporter;
        hand_over(owned.release());
        return;
    }
}

// A last release on a thread that does not hold the main interpreter's lock in the pin's lifetime.
void release_through_gate(PayloadPin* pin) noexcept {
    InterpreterEntry entry(pin->lifetime);
    switch (entry.passage()) {
        case Passage::give_up:
            // The interpreter is finalising or gone (or this is a later lifetime): entering it could
            // hang or crash the process. Give up the view (its exporter stays referenced) and free
            // only the pin's own memory.
            delete pin;
            return;
        case Passage::hand_over:
            pin->run = give_back_handed_over;
            hand_over(pin);
            return;
        case Passage::enter: break;
    }
    // A thread with a thread state of its own is one of the interpreter's (or the caller of a
    // plugin call, made with the lock released): finalisers may run there.
    const bool interpreter_thread = PyGILState_GetThisThreadState() != nullptr;
    const PyGILState_STATE state = PyGILState_Ensure();
    if (interpreter_thread) {
        PayloadPin::LastRelease{}(pin);
    } else {
        release_on_plugin_thread(pin);
    }
    PyGILState_Release(state);
}

}  // namespace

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
    if (pin->made_in_main && holds_main_lock_in(pin->lifetime)) {
        PayloadPin::LastRelease{}(pin);  // what the way through the gate below comes to here
        return;
    }
    release_through_gate(pin);
}

namespace {

// A pin of count 1 whose view is still to be filled. Throws std::bad_alloc.
std::unique_ptr<PayloadPin> new_pin() {
    // A release from a plugin thread relies on the gate: a pin is never made without it, except
    // during finalisation, when releases from plugin threads give the buffer up anyway.
    if (!watch_interpreter_lifetime() && !Py_IsFinalizing()) {
        throw std::bad_alloc();
    }
    auto pin = std::make_unique<PayloadPin>();
    pin->refcount.store(1, std::memory_order_relaxed);
    pin->lifetime = current_lifetime();
    pin->made_in_main = PyInterpreterState_Get() == PyInterpreterState_Main();
    return pin;
}

}  // namespace

PinRef pin_payload(PyObject* payload) {
    std::unique_ptr<PayloadPin> pin = new_pin();
    if (PyObject_GetBuffer(payload, &pin->view, PyBUF_ND) < 0) {
        propagate_unless_ordinary();
        throw HostError(ErrorId::payload_not_contiguous);
    }
    return PinRef::adopt(pin.release());
}

PinRef pin_without_bytes(PyObject* exporter) {
    // A present input's payload pointer is never null, so a 0-byte pin points here.
    static const unsigned char no_bytes[1] = {0};
    std::unique_ptr<PayloadPin> pin = new_pin();
    PyBuffer_FillInfo(&pin->view, exporter, const_cast<unsigned char*>(no_bytes), 0, 1,
                      PyBUF_ND);  // cannot fail: read-only asked
    return PinRef::adopt(pin.release());
}

}  // namespace varnok::host
