// The gate between plugin threads that release input pins and the main interpreter's finalisation.
#include "binding/shutdown_gate.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "binding/lifetime_cache.hpp"
#include "binding/py_ref.hpp"

namespace varnok::host {
namespace {

// Bit 63: the lifetime has ended (closed until the first one is armed). Bit 62: the exit functions
// are letting releases already on their way in finish, and holding new ones back. Bits 32 to 61:
// the lifetime. Low 32 bits: threads between their count-in and their finalisation check. Every
// access is seq_cst: a thread either counted itself in before a bit was set, and is waited for, or
// sees the bit.
constexpr std::uint64_t closed_bit = std::uint64_t{1} << 63;
constexpr std::uint64_t draining_bit = std::uint64_t{1} << 62;
constexpr int lifetime_shift = 32;
constexpr std::uint64_t lifetime_bits = (std::uint64_t{1} << 30) - 1;
constexpr std::uint64_t checking_mask = (std::uint64_t{1} << 32) - 1;
std::atomic<std::uint64_t> gate_state{closed_bit};
// Threads past the check until they leave: inside the interpreter, or on their way into its lock.
std::atomic<std::uint64_t> inside{0};

// Guarded by the interpreter lock.
bool exit_callback_armed = false;  // the C-level exit callback of this lifetime is registered
bool drain_armed = false;          // the drain is in the interpreter's list of exit functions
bool drain_unavailable = false;    // the built-in atexit module's register was not found
Lifetime lifetime = 0;

// How many of the gate's entries belong to the calling thread. A last release can nest inside
// another one (an exporter's buffer release may drop a pin of its own), so this is a depth.
thread_local std::uint64_t entered_here = 0;

std::uint64_t lifetime_field(Lifetime value) {
    return (static_cast<std::uint64_t>(value) & lifetime_bits) << lifetime_shift;
}

#ifndef _WIN32
// In a forked child only the thread that called fork() exists: the parent's other threads that
// were inside or checking (typically waiting for the lock the forking thread held) will never
// leave, so the child's gate counts the forking thread's own entries alone.
void reset_gate_in_child() noexcept {
    gate_state.store(gate_state.load() & ~(checking_mask | draining_bit));
    inside.store(entered_here);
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

// Run by the main interpreter's finalisation, lock held, after its other threads were removed
// (too late to wait for threads on their way into the lock: none of them can take it any more).
// Closes the gate for good: threads still checking see finalisation and turn back without the
// lock, so this waits only for them. A thread still counted inside is waiting for the lock,
// which it will never get: it is not counted into the next lifetime, whose drain would wait for it
// for ever. Then the lifetime's cache goes.
void end_lifetime(void*) {
    gate_state.fetch_or(closed_bit);
    while ((gate_state.load() & checking_mask) != 0) {
        std::this_thread::yield();
    }
    inside.store(entered_here);
    exit_callback_armed = false;
    drain_armed = false;
    drop_lifetime_cache();
}

// Queued by the drain, run by the main thread when it next evaluates code: the program went on
// after running its exit functions early, so the releases held back go in again. Finalisation
// evaluates nothing more of the main interpreter's after its exit functions, so there they stay
// held until the end of the lifetime turns them back without the lock: let in between the drain
// and the beginning of finalisation, a release would wait in the lock call for good.
int reopen_after_drain(void* drained) {
    const Lifetime drained_lifetime = static_cast<Lifetime>(reinterpret_cast<std::uintptr_t>(drained));
    if ((gate_state.load() & (lifetime_bits << lifetime_shift)) == lifetime_field(drained_lifetime)) {
        gate_state.fetch_and(~draining_bit);
    }
    return 0;
}

// An exit function of the main interpreter: run with the lock held during finalisation, after
// the interpreter's own threads were joined and before it stops letting threads in, or earlier
// when a program runs the exit functions itself. Holds new releases back while the ones already
// counted in finish (with the lock released, so the ones waiting for it get it), and after them
// until the main thread evaluates code again: the gate closes only when finalisation really ends
// the lifetime.
PyObject* drain_releases(PyObject*, PyObject*) {
    drain_armed = false;
    gate_state.fetch_or(draining_bit);
    // This thread's own entries (an exit inside a release) cannot leave while it waits here.
    const std::uint64_t own = entered_here;
    auto busy = [own] { return (gate_state.load() & checking_mask) != 0 || inside.load() > own; };
    if (busy()) {
        Py_BEGIN_ALLOW_THREADS
        while (busy()) {
            std::this_thread::yield();
        }
        Py_END_ALLOW_THREADS
    }
    void* drained = reinterpret_cast<void*>(static_cast<std::uintptr_t>(lifetime));
    if (Py_AddPendingCall(reopen_after_drain, drained) != 0) {
        gate_state.fetch_and(~draining_bit);  // the queue is full: let them go on now
    }
    Py_RETURN_NONE;
}

PyMethodDef drain_definition = {"drain_native_pin_releases", drain_releases, METH_NOARGS, nullptr};

// The built-in atexit module's register, read from the module definition its entry in the
// interpreter's table of built-in modules returns. It appends to the current interpreter's own
// list of exit functions and never reads its module argument, so calling it there imports
// nothing and never meets a replaced atexit.register. Null when it cannot be found.
PyCFunctionWithKeywords builtin_atexit_register() {
    for (const _inittab* entry = PyImport_Inittab; entry != nullptr && entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, "atexit") != 0 || entry->initfunc == nullptr) {
            continue;
        }
        PyObject* definition = entry->initfunc();  // a multi-phase module returns its definition
        if (definition == nullptr || !PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
            PyErr_Clear();
            return nullptr;
        }
        for (const PyMethodDef* method = reinterpret_cast<PyModuleDef*>(definition)->m_methods;
             method != nullptr && method->ml_name != nullptr; ++method) {
            if (std::strcmp(method->ml_name, "register") == 0 && method->ml_flags == (METH_VARARGS | METH_KEYWORDS)) {
                return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(method->ml_meth));
            }
        }
    }
    return nullptr;
}

bool add_drain() {
    PyCFunctionWithKeywords do_register = builtin_atexit_register();
    if (do_register == nullptr) {
        drain_unavailable = true;
        return false;
    }
    PyRef drain = PyRef::steal(PyCFunction_New(&drain_definition, nullptr));
    PyRef arguments = drain ? PyRef::steal(PyTuple_Pack(1, drain.get())) : PyRef();
    PyRef registered = arguments ? PyRef::steal(do_register(nullptr, arguments.get(), nullptr)) : PyRef();
    return static_cast<bool>(registered);
}

bool add_exit_callback() {
    return PyUnstable_AtExit(PyInterpreterState_Main(), end_lifetime, nullptr) == 0;
}

}  // namespace

bool watch_interpreter_lifetime() noexcept {
    if (exit_callback_armed && (drain_armed || drain_unavailable)) {
        return true;
    }
    watch_forks();
    // Finalisation under way: its end callback has run or is about to; the next lifetime arms.
    if (Py_IsFinalizing()) {
        return exit_callback_armed;
    }
    if (!exit_callback_armed) {
        if (!in_main_interpreter(add_exit_callback)) {
            return false;
        }
        exit_callback_armed = true;
        ++lifetime;
        // Open for the new lifetime; threads still checking keep their count.
        std::uint64_t state = gate_state.load();
        while (!gate_state.compare_exchange_weak(state, (state & checking_mask) | lifetime_field(lifetime))) {
        }
    }
    if (!drain_armed && !drain_unavailable) {
        drain_armed = in_main_interpreter(add_drain);
    }
    return true;
}

Lifetime current_lifetime() noexcept {
    return lifetime;
}

bool enter_interpreter(Lifetime made_in) noexcept {
    if (entered_here != 0) {
        // Nested in this thread's own release, which holds the lock: finalisation cannot be under way.
        inside.fetch_add(1);
        ++entered_here;
        return true;
    }
    const std::uint64_t expected_lifetime = lifetime_field(made_in);
    std::uint64_t state = gate_state.load();
    for (;;) {
        if ((state & closed_bit) != 0 || (state & (lifetime_bits << lifetime_shift)) != expected_lifetime) {
            return false;
        }
        // A thread of the interpreter's own may hold its lock (a node's destroy releasing what it
        // held): it goes in, and the drain waits for it. Threads of the plugin's wait here.
        if ((state & draining_bit) != 0 && PyGILState_GetThisThreadState() == nullptr) {
            std::this_thread::yield();
            state = gate_state.load();
            continue;
        }
        if (gate_state.compare_exchange_weak(state, state + 1)) {
            break;
        }
    }
    // Counted as checking, so the end of the lifetime waits for this check. Finalisation begins
    // with the lock held, after the drain let the threads counted in by then finish; a thread
    // that still sees none begun goes for the lock. (One that loses that race by a hair waits in
    // the interpreter's lock call for good, as every thread asking for it then does.)
    const bool finalizing = Py_IsFinalizing() != 0;
    if (!finalizing) {
        inside.fetch_add(1);
        ++entered_here;
    }
    gate_state.fetch_sub(1);
    return !finalizing;
}

void leave_interpreter() noexcept {
    --entered_here;
    inside.fetch_sub(1);
}

bool holds_main_lock_in(Lifetime made_in) noexcept {
    // Attached means holding the lock: while it is held, finalisation cannot begin nor the
    // lifetime end, so what is read here stays true until the caller lets the lock go.
    PyThreadState* attached = PyThreadState_GetUnchecked();
    if (attached == nullptr || PyThreadState_GetInterpreter(attached) != PyInterpreterState_Main()) {
        return false;
    }
    const std::uint64_t open_lifetime = gate_state.load() & (closed_bit | (lifetime_bits << lifetime_shift));
    return open_lifetime == lifetime_field(made_in) && Py_IsFinalizing() == 0;
}

}  // namespace varnok::host
