// The lifetimes of the main interpreter, and whether a thread without its lock may still reach it.
#pragma once

#include "binding/module_state.hpp"

namespace varnok::host {

// Arms, once per lifetime, the callbacks that end it, and opens the gate for it. They are kept by
// the interpreter itself, so no module is imported and no Python code can refuse or replace them:
// - the main interpreter's C-level exit callback (run while it finalises, after its own threads
//   are gone, before its objects go) closes the gate for good, gives up what was handed over and
//   never run, and drops the lifetime's cache;
// - an exit function in the interpreter's own list (the one the atexit module keeps), added
//   through the built-in module's C function, begins the exit: from then on a thread without the
//   lock hands its release over instead of waiting for the lock, and the ones already on their way
//   in are let finish. Whenever the list lets go of it (the exit functions were run early, on any
//   thread, or cleared) it is added again at once, so it is there when the interpreter exits.
// Safe in the main interpreter and in a subinterpreter that shares its lock (the only kind that
// imports the module). Returns false, leaving no error behind, when the exit callback could not
// be armed (no memory, or finalisation already begun): the next use tries again.
// Interpreter lock held.
bool watch_interpreter_lifetime() noexcept;

// Sets what the end of every lifetime runs last, after what was handed over is given up: the
// lifetime cache's drop, which lies above the gate and so is given to it by the module's
// initialisation, before the first lifetime is armed. [any-thread]
void drop_at_lifetime_end(void (*drop)() noexcept) noexcept;

// The lifetime under way (the last one armed). Interpreter lock held.
Lifetime current_lifetime() noexcept;

// True when the calling thread already holds the main interpreter's lock (its thread state is
// attached) in lifetime `made_in`, before finalisation: it may use the interpreter as it is,
// uncounted. The usual case of a last release (a view dropped, the end of a call). [any-thread]
bool holds_main_lock_in(Lifetime made_in) noexcept;

// What a thread that does not hold the lock may do with work for the interpreter of `made_in`.
enum class Passage {
    // Take the lock (PyGILState_Ensure) and do the work: the interpreter cannot begin finalising
    // before this thread has it, since the exit waits for every entry it lets through.
    enter,
    // The exit has begun: the lock may never be had again, so the work goes on the hand-over
    // queue (handover_queue.hpp), which the main thread empties whenever it runs Python code.
    hand_over,
    // The lifetime has ended or is finalising (or is not this one): touch nothing of it.
    give_up,
};

// The gate, passed through for the time of one piece of work. While an entry is alive the
// lifetime cannot end under it: a hand-over is made, or the lock taken and let go, before its
// destructor runs. Entries nest on one thread (a release inside a release). [any-thread]
class InterpreterEntry {
public:
    explicit InterpreterEntry(Lifetime made_in) noexcept;
    ~InterpreterEntry();
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;

    Passage passage() const noexcept { return passage_; }

private:
    Passage passage_;
};

}  // namespace varnok::host
