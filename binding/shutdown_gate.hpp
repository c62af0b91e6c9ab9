// Tracks whether the interpreter may still be entered from a thread it did not create.
#pragma once

namespace varnok::host {

// Once the interpreter starts shutting down, a thread it did not create must stop taking the
// interpreter lock: after finalisation has finished, PyGILState_Ensure crashes the process.
// enter_interpreter() counts the calling thread in and returns true while the interpreter is
// running; after shutdown began it returns false and the caller must not touch the interpreter.
// Every successful enter_interpreter() is paired with leave_interpreter() on the same thread.
// [any-thread]
bool enter_interpreter() noexcept;
void leave_interpreter() noexcept;

// Registers, once and only from the main interpreter, the exit function that closes the gate and
// waits (with the interpreter lock released) for the other threads already inside. On POSIX also
// registers, once, the fork handler that makes a child's gate count only the forking thread's
// entries. Leaves no error behind. Interpreter lock held.
void watch_interpreter_shutdown() noexcept;

}  // namespace varnok::host
