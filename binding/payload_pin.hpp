// PayloadPin: an input payload pinned through the buffer protocol, shared with the plugin by count.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/handover_queue.hpp"
#include "binding/shutdown_gate.hpp"
#include "core/intrusive_ref.hpp"

namespace varnok::host {

// A pin is its own hand-over node: its last release, or the drop of its exporter, may be left to the
// main thread without allocating.
struct PayloadPin : HandedOver {
    // The host's own last release: it holds the interpreter lock, so the buffer goes back directly.
    struct LastRelease {
        void operator()(PayloadPin* pin) const noexcept;
    };

    Py_buffer view;                      // the exporter's bytes and a reference to the exporter
    std::atomic<std::int64_t> refcount;  // holders: the host's slot plus the plugin's retains
    Lifetime lifetime;                   // of the main interpreter the exporter belongs to
    bool made_in_main;                   // pinned in the main interpreter, not a subinterpreter
};

// The plugin's retain and release for input payloads. Both ignore a null owner. The call that
// drops the last reference takes the interpreter lock itself to give the buffer back, so it may
// come from any thread, with or without the lock; once the exit has begun it never waits for the
// lock, and hands the buffer to the main thread instead. On a thread the interpreter did not
// create, a release that would also drop the exporter's last reference leaves that drop to the
// main thread: finalisers (another host's close and destroy among them) never run inside the
// plugin's release call. [any-thread]
extern "C" void pin_retain(void* owner) noexcept;
extern "C" void pin_release(void* owner) noexcept;

// The host's own reference to a pin, held by an input slot. Interpreter lock held when made and
// dropped.
using PinRef = IntrusiveRef<PayloadPin>;

// Pins `payload` as a C-contiguous view (read-only accepted). Throws HostError with the
// contiguous-buffer text when the payload exports none. Interpreter lock held.
PinRef pin_payload(PyObject* payload);

// Pins `exporter` as a payload of 0 bytes without asking it for a buffer: the view holds a
// reference to it (given back by the last release, as for any pin) and points at no byte of its.
// Interpreter lock held.
PinRef pin_without_bytes(PyObject* exporter);

}  // namespace varnok::host
