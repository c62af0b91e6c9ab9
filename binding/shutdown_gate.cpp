// The gate between plugin threads that release input pins and the interpreter's shutdown.
#include "binding/shutdown_gate.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "binding/py_ref.hpp"

namespace varnok {
namespace {

// Bit 63: shutdown has begun. Low bits: threads inside the interpreter through this gate.
constexpr std::uint64_t shutting_down = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> gate_state{0};
bool hook_registered = false;  // guarded by the interpreter lock

// Runs as an exit function of the atexit module: during finalisation, with the interpreter lock
// held, after the interpreter's own threads were joined and before it stops letting threads in.
// (The low-level exit hooks run too late: other threads' states are already gone by then.)
PyObject* close_gate(PyObject*, PyObject*) {
    // seq_cst: a thread either counted itself in before this, and is waited for, or sees the bit.
    const std::uint64_t before = gate_state.fetch_or(shutting_down);
    if ((before & ~shutting_down) == 0) {
        Py_RETURN_NONE;
    }
    // Threads inside are waiting for the lock or hold it briefly: give it up while they finish.
    Py_BEGIN_ALLOW_THREADS
    while ((gate_state.load() & ~shutting_down) != 0) {
        std::this_thread::yield();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef close_gate_definition = {"close_native_pin_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

bool enter_interpreter() noexcept {
    std::uint64_t state = gate_state.load();
    do {
        if ((state & shutting_down) != 0) {
            return false;
        }
    } while (!gate_state.compare_exchange_weak(state, state + 1));
    return true;
}

void leave_interpreter() noexcept {
    gate_state.fetch_sub(1);
}

void watch_interpreter_shutdown() noexcept {
    if (hook_registered) {
        return;
    }
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    PyRef hook = PyRef::steal(PyCFunction_New(&close_gate_definition, nullptr));
    PyRef registered;
    if (atexit && hook) {
        registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    }
    if (registered) {
        hook_registered = true;
    } else {
        PyErr_Clear();  // tried again with the next pin
    }
}

}  // namespace varnok
