// The lifetimes of the main interpreter, and whether it may still be entered from a thread it did not create.
#pragma once

#include <cstdint>

namespace varnok::host {

// One lifetime of the main interpreter: from the module's first use after an initialisation to
// that interpreter's finalisation. An embedding program may run several in one process; pins and
// cached objects belong to the lifetime they were made in.
using Lifetime = std::uint32_t;

// Arms, once per lifetime, the callbacks that end it, and opens the gate for it. They are kept by
// the interpreter itself, so no module is imported and no Python code can refuse or replace them:
// - the main interpreter's C-level exit callback (run while it finalises, after its own threads
//   are gone) closes the gate for good and drops the lifetime's cache;
// - an exit function in the interpreter's own list (the one the atexit module keeps), added
//   through the built-in module's C function, lets releases already on their way in finish before
//   finalisation begins. An early run of the exit functions only drains; the next call re-adds it.
// Safe in the main interpreter and in a subinterpreter that shares its lock (the only kind that
// imports the module). Returns false, leaving no error behind, when the exit callback could not
// be armed (no memory, or finalisation already begun): the next use tries again.
// Interpreter lock held.
bool watch_interpreter_lifetime() noexcept;

// The lifetime under way (the last one armed). Interpreter lock held.
Lifetime current_lifetime() noexcept;

// Once the main interpreter starts finalising, a thread it did not create must stop taking its
// lock: the lock call then never returns, and after finalisation PyGILState_Ensure crashes the
// process. enter_interpreter() counts the calling thread in and returns true while the lifetime
// `made_in` is under way and finalisation has not begun; otherwise it returns false and the
// caller must not touch the interpreter. Every true is paired with leave_interpreter() on the
// same thread. [any-thread]
bool enter_interpreter(Lifetime made_in) noexcept;
void leave_interpreter() noexcept;

// True when the calling thread already holds the main interpreter's lock (its thread state is
// attached) in lifetime `made_in`, before finalisation: where enter_interpreter() would let it in
// and taking the lock would change nothing, so it may use the interpreter as it is, uncounted.
// The usual case of a last release (a view dropped, the end of a call). [any-thread]
bool holds_main_lock_in(Lifetime made_in) noexcept;

}  // namespace varnok::host
