// The gate between plugin threads that release input pins and the interpreter's shutdown.
#include "binding/shutdown_gate.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "binding/py_ref.hpp"

namespace varnok::host {
namespace {

// Bit 63: shutdown has begun. Low bits: threads inside the interpreter through this gate.
constexpr std::uint64_t shutting_down = std::uint64_t{1} << 63;
constexpr std::uint64_t inside_mask = ~shutting_down;
std::atomic<std::uint64_t> gate_state{0};
bool hook_registered = false;  // guarded by the interpreter lock

// How many of the gate's entries belong to the calling thread. A last release can nest inside
// another one (an exporter's buffer release may drop a pin of its own), so this is a depth.
thread_local std::uint64_t entered_here = 0;

bool in_main_interpreter() {
    return PyInterpreterState_Get() == PyInterpreterState_Main();
}

#ifndef _WIN32
// In a forked child only the thread that called fork() exists: the parent's other threads that
// were inside (typically waiting for the lock the forking thread held) will never leave, so the
// child's gate counts the forking thread's own entries alone.
void reset_gate_in_child() noexcept {
    gate_state.store((gate_state.load() & shutting_down) | entered_here);
}
#endif

void watch_forks() noexcept {
#ifndef _WIN32
    static const bool registered = pthread_atfork(nullptr, nullptr, reset_gate_in_child) == 0;
    (void)registered;
#endif
}

// Runs as an exit function of the main interpreter's atexit module: during finalisation, with the
// interpreter lock held, after the interpreter's own threads were joined and before it stops
// letting threads in. (The low-level exit hooks run too late: other threads' states are already
// gone by then.) A subinterpreter's end leaves the gate open: the process goes on.
PyObject* close_gate(PyObject*, PyObject*) {
    if (!in_main_interpreter()) {
        Py_RETURN_NONE;
    }
    // seq_cst: a thread either counted itself in before this, and is waited for, or sees the bit.
    const std::uint64_t before = gate_state.fetch_or(shutting_down);
    // This thread's own entries (an exit inside a release) cannot leave while it waits here.
    const std::uint64_t own = entered_here;
    if ((before & inside_mask) <= own) {
        Py_RETURN_NONE;
    }
    // Threads inside are waiting for the lock or hold it briefly: give it up while they finish.
    Py_BEGIN_ALLOW_THREADS
    while ((gate_state.load() & inside_mask) > own) {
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
    ++entered_here;
    return true;
}

void leave_interpreter() noexcept {
    --entered_here;
    gate_state.fetch_sub(1);
}

void watch_interpreter_shutdown() noexcept {
    watch_forks();
    // Exit functions belong to one interpreter: only the main interpreter's end is the process's.
    // A pin made in a subinterpreter leaves the registration to the main interpreter's first pin.
    if (hook_registered || !in_main_interpreter()) {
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

}  // namespace varnok::host
