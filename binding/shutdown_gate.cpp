// The gate between threads without the interpreter lock (plugin threads releasing input pins) and the main interpreter's exit.
#include "binding/shutdown_gate.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "binding/builtin_atexit.hpp"
#include "binding/handover_queue.hpp"
#include "binding/py_ref.hpp"

namespace varnok::host {
namespace {

ExitGateState exit_gate;  // module_state.hpp

GateState gate() noexcept { return GateState(exit_gate.word.load()); }

// How many of the gate's entries belong to the calling thread. A last release can nest inside
// another one (an exporter's buffer release may drop a pin of its own), so this is a depth.
thread_local std::uint64_t entered_here = 0;

#ifndef _WIN32
// In a forked child only the thread that called fork() exists: the parent's other threads that
// were inside or checking (typically waiting for the lock the forking thread held) will never
// leave, so the child's gate counts the forking thread's own entries alone.
void reset_gate_in_child() noexcept {
    exit_gate.word.store(exit_gate.word.load() & ~std::uint64_t{0xFFFFFFFF});
    exit_gate.inside.store(entered_here);
    forget_scheduled_call();
}
#endif

void watch_forks() noexcept {
#ifndef _WIN32
    static const bool registered = pthread_atfork(nullptr, nullptr, reset_gate_in_child) == 0;
    (void)registered;
#endif
}

// Runs `call` with a thread state of the main interpreter attached: directly from the main
// interpreter, through a temporary thread state from a subinterpreter that shares its lock.
// Whatever error `call` leaves is cleared.
template <typename Call>
bool in_main_interpreter(Call&& call) noexcept {
    PyInterpreterState* main = PyInterpreterState_Main();
    if (PyInterpreterState_Get() == main) {
        const bool done = call();
        PyErr_Clear();
        return done;
    }
    PyThreadState* temporary = PyThreadState_New(main);
    if (temporary == nullptr) {
        return false;
    }
    PyThreadState* own = PyThreadState_Swap(temporary);
    const bool done = call();
    PyErr_Clear();
    PyThreadState_Clear(temporary);
    PyThreadState_Swap(own);
    PyThreadState_Delete(temporary);
    return done;
}

// Run by the main interpreter's finalisation, lock held, after its other threads were removed,
// its modules finalised and its thread states cleared, before its last objects go (too late to
// wait for threads on their way into the lock: none of them can take it any more, and too late
// to run Python code). Closes the gate for good: threads still checking (handing over, or
// turning back) are waited for, then what was handed over and never run is given up. A thread
// still counted inside is waiting for the lock, which it will never get: it is not counted into
// the next lifetime, whose drain would wait for it for ever. Then the lifetime's cache goes.
void end_lifetime(void*) {
    exit_gate.word.fetch_or(GateState::closed_bit);
    while (gate().checking() != 0) {
        std::this_thread::yield();
    }
    give_up_handed_over();
    exit_gate.inside.store(entered_here);
    exit_gate.exit_callback_armed = false;
    exit_gate.drain_armed = false;
    if (void (*drop)() noexcept = exit_gate.drop_at_end.load()) {
        drop();
    }
}

// An exit function of the main interpreter: run with the lock held during finalisation, after
// the interpreter's own threads were joined and before it stops letting threads in, or earlier
// when a program runs the exit functions itself (on any thread). Begins the exit for the rest of
// the lifetime: threads without the lock hand their work over from now on (Python code that
// other exit functions run next may let the lock go, and a thread waiting for it then would wait
// for good once finalisation begins). The ones let in before are waited for, with the lock
// released so they get it; then what was handed over runs, while the interpreter is whole.
PyObject* drain_releases(PyObject*, PyObject*) {
    exit_gate.word.fetch_or(GateState::exit_begun_bit);
    // This thread's own entries (an exit inside a release) cannot leave while it waits here.
    const std::uint64_t own = entered_here;
    auto busy = [own] { return gate().checking() != 0 || exit_gate.inside.load() > own; };
    if (busy()) {
        Py_BEGIN_ALLOW_THREADS
        while (busy()) {
            std::this_thread::yield();
        }
        Py_END_ALLOW_THREADS
    }
    run_handed_over();
    Py_RETURN_NONE;
}

PyMethodDef drain_definition = {"drain_native_pin_releases", drain_releases, METH_NOARGS, nullptr};

bool add_drain();

// The destructor of the drain's own object: the interpreter's list let go of the drain (the exit
// functions ran, or the list was cleared). Unless the lifetime is finalising, the drain goes back
// in at once: a program that ran or cleared the exit functions early goes on, and exits later.
void drain_dropped(PyObject*) {
    if (exit_gate.adding_drain) {
        return;
    }
    exit_gate.drain_armed = false;
    if (Py_IsFinalizing() || !exit_gate.exit_callback_armed || gate().closed() ||
        PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return;  // the next use adds it
    }
    PyObject* raised = PyErr_GetRaisedException();
    exit_gate.drain_armed = add_drain();
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

// Main interpreter, lock held; may leave an error.
bool add_drain() {
    static const PyCFunctionWithKeywords do_register = builtin_atexit_register();
    if (do_register == nullptr) {
        exit_gate.drain_unavailable = true;
        return false;
    }
    exit_gate.adding_drain = true;
    bool registered;
    {
        PyRef token = PyRef::steal(PyCapsule_New(&drain_definition, nullptr, drain_dropped));
        PyRef drain = token ? PyRef::steal(PyCFunction_New(&drain_definition, token.get())) : PyRef();
        PyRef arguments = drain ? PyRef::steal(PyTuple_Pack(1, drain.get())) : PyRef();
        registered = arguments && PyRef::steal(do_register(nullptr, arguments.get(), nullptr));
    }
    exit_gate.adding_drain = false;
    return registered;
}

bool add_exit_callback() { return PyUnstable_AtExit(PyInterpreterState_Main(), end_lifetime, nullptr) == 0; }

}  // namespace

bool watch_interpreter_lifetime() noexcept {
    if (exit_gate.exit_callback_armed && (exit_gate.drain_armed || exit_gate.drain_unavailable)) {
        return true;
    }
    watch_forks();
    // Finalisation under way: its end callback has run or is about to; the next lifetime arms.
    if (Py_IsFinalizing()) {
        return exit_gate.exit_callback_armed;
    }
    if (!exit_gate.exit_callback_armed) {
        if (!in_main_interpreter(add_exit_callback)) {
            return false;
        }
        exit_gate.exit_callback_armed = true;
        ++exit_gate.lifetime;
        // Open for the new lifetime; threads still checking keep their count.
        std::uint64_t word = exit_gate.word.load();
        while (!exit_gate.word.compare_exchange_weak(
            word, GateState::opened_for(exit_gate.lifetime, GateState(word).checking()).word())) {
        }
    }
    if (!exit_gate.drain_armed && !exit_gate.drain_unavailable) {
        exit_gate.drain_armed = in_main_interpreter(add_drain);
    }
    return true;
}

void drop_at_lifetime_end(void (*drop)() noexcept) noexcept { exit_gate.drop_at_end.store(drop); }

Lifetime current_lifetime() noexcept { return exit_gate.lifetime; }

InterpreterEntry::InterpreterEntry(Lifetime made_in) noexcept {
    if (entered_here != 0) {
        // Nested in this thread's own entry, which holds the lock: finalisation cannot be under way.
        exit_gate.inside.fetch_add(1);
        ++entered_here;
        passage_ = Passage::enter;
        return;
    }
    GateState state = gate();
    std::uint64_t word = state.word();
    do {
        state = GateState(word);
        if (!state.admits(made_in)) {
            passage_ = Passage::give_up;
            return;
        }
    } while (!exit_gate.word.compare_exchange_weak(word, state.counted_in().word()));
    // Counted as checking, so the end of the lifetime waits for this decision. The exit begun,
    // the work is handed over while still counted in (the destructor counts out).
    if (Py_IsFinalizing() != 0) {
        passage_ = Passage::give_up;
    } else if (state.exit_begun()) {
        passage_ = Passage::hand_over;
        return;
    } else {
        // Finalisation begins with the lock held, after the drain let the threads counted in by
        // then finish: one that still sees no exit begun goes for the lock.
        exit_gate.inside.fetch_add(1);
        ++entered_here;
        passage_ = Passage::enter;
    }
    exit_gate.word.fetch_sub(1);
}

InterpreterEntry::~InterpreterEntry() {
    switch (passage_) {
        case Passage::enter:
            --entered_here;
            exit_gate.inside.fetch_sub(1);
            break;
        case Passage::hand_over: exit_gate.word.fetch_sub(1); break;
        case Passage::give_up: break;
    }
}

bool holds_main_lock_in(Lifetime made_in) noexcept {
    // Attached means holding the lock: while it is held, finalisation cannot begin nor the
    // lifetime end, so what is read here stays true until the caller lets the lock go.
    PyThreadState* attached = PyThreadState_GetUnchecked();
    if (attached == nullptr || PyThreadState_GetInterpreter(attached) != PyInterpreterState_Main()) {
        return false;
    }
    return gate().admits(made_in) && Py_IsFinalizing() == 0;
}

}  // namespace varnok::host
