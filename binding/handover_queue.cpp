// The hand-over queue: a lock-free stack of intrusive nodes, emptied by the main interpreter's main thread.
#include "binding/handover_queue.hpp"

#include <Python.h>

#include <atomic>

#include "binding/module_state.hpp"

namespace varnok::host {
namespace {

HandoverQueueState queue;  // module_state.hpp

// Takes everything handed over so far, oldest first.
HandedOver* take_all() noexcept {
    HandedOver* taken = queue.newest.exchange(nullptr);
    HandedOver* oldest_first = nullptr;
    while (taken != nullptr) {
        HandedOver* next = taken->next;
        taken->next = oldest_first;
        oldest_first = taken;
        taken = next;
    }
    return oldest_first;
}

void run_all(HandedOver* oldest_first, bool give_up) noexcept {
    while (oldest_first != nullptr) {
        HandedOver* next = oldest_first->next;
        oldest_first->run(oldest_first, give_up);
        oldest_first = next;
    }
}

int run_queue(void*) {
    run_handed_over();
    return 0;
}

}  // namespace

void hand_over(HandedOver* work) noexcept {
    HandedOver* top = queue.newest.load();
    do {
        work->next = top;
    } while (!queue.newest.compare_exchange_weak(top, work));
    if (!queue.call_scheduled.exchange(true) && Py_AddPendingCall(run_queue, nullptr) != 0) {
        queue.call_scheduled.store(false);  // the interpreter's queue is full: the next hand-over tries again
    }
}

void run_handed_over() noexcept {
    queue.call_scheduled.store(false);
    // Work run here may run Python code (finalisers), which may run this again: each run owns
    // the nodes it took.
    run_all(take_all(), false);
}

void give_up_handed_over() noexcept {
    queue.call_scheduled.store(false);
    run_all(take_all(), true);
}

void forget_scheduled_call() noexcept { queue.call_scheduled.store(false); }

}  // namespace varnok::host
