// The hand-over queue: work a thread that may not run it leaves for the main interpreter's main thread.
#pragma once

namespace varnok::host {

// One piece of handed-over work, an intrusive node: the object it belongs to (an input pin) is
// the node, so handing over never allocates and never fails.
struct HandedOver {
    HandedOver* next = nullptr;
    // Runs the work and frees the node's object (main interpreter, its lock held), or, when
    // `give_up` is set, frees the node's object alone and touches no interpreter object.
    void (*run)(HandedOver*, bool give_up) noexcept = nullptr;
};

// Puts `work` on the queue (lock-free, unbounded) and, when no call to empty it is scheduled,
// schedules one with Py_AddPendingCall; a call the interpreter's full queue refuses is scheduled
// by the next hand-over. Never waits. Only while the main interpreter's lifetime is under way:
// the caller is counted into the gate, or holds the lock. [any-thread]
void hand_over(HandedOver* work) noexcept;

// Runs everything handed over so far, in the order it arrived. The scheduled call runs it on the
// main thread whenever that thread runs Python code (during the exit functions and finalisation
// too), and the exit functions run it. Main interpreter, its lock held. [main-lock]
void run_handed_over() noexcept;

// Gives up everything handed over and not run: at the end of a lifetime, where no Python code may
// run any more (the interpreter's thread states are cleared), the work is dropped unrun and its
// references kept for good. [main-lock]
void give_up_handed_over() noexcept;

// In a forked child: a call the parent had scheduled may be lost, so the next hand-over schedules
// one again. [any-thread]
void forget_scheduled_call() noexcept;

}  // namespace varnok::host
