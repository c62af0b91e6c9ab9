// The last_error check family: each failure's text in memory the node owns, its own and not an earlier failure's, right on the thread that made the call.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/guarded_memory.hpp"
#include "tools/plugin_check/input_plan.hpp"
#include "tools/plugin_check/session.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {
namespace {

constexpr CheckId family = CheckId::last_error;

constexpr char keep_it[] =
    "keep the text in memory the node owns (a member, or thread-local storage) and leave it unchanged until the "
    "next call on the node";

std::string shown(const std::string& text) { return text.empty() ? "nothing" : quoted(printable(text)); }

// last_error asked as the host asks: once, with the lock stand-in held. Empty for a null text.
std::string ask_last_error(Session& session, const std::string& call) {
    const plugin_node_v2& node = session.node;
    // A node table without last_error counts the same as one that returns null: no text.
    if (node.last_error == nullptr) {
        return std::string();
    }
    const char* text = session.checker.guarded("last_error after " + call, true,
                                               [&] { return node.last_error(node.instance); });
    // The text is copied at once, because the node may change it on its next call. A pointer into
    // this thread's stack is never read and gives an empty text. The null test comes first, so the
    // stack test sees real pointers only.
    return text == nullptr || on_this_threads_stack(text) ? std::string() : std::string(text);
}

}  // namespace

// Looks only at where the pointer lies, not at the characters. On false the caller must not read
// the text: check_status then records an empty one and skips its tests for empty and non-UTF-8
// texts.
bool examine_last_error(Session& session, const std::string& call, const char* text) {
    Checker& checker = session.checker;
    if (on_this_threads_stack(text)) {
        checker.fail(family, "on-stack",
                     "the last_error text after " + call +
                         " lies on the stack of the thread that made the call: "
                         "that memory is reused once the call returns, so under the host the RuntimeError carries "
                         "whatever the interpreter wrote there",
                     keep_it);
        return false;
    }
    return true;
}

// Repeats two recorded calls on the node that is still open, each on a thread of its own, and
// compares the text thread 1 gets with the one recorded when the same plan failed before. It
// therefore has to run after the planned process calls and before the node is closed.
void last_error_across_threads(Session& session) {
    Checker& checker = session.checker;
    // A call that failed with a text, and one whose outcome differs: another text, or success.
    const Session::Outcome* failing = nullptr;
    const Session::Outcome* other = nullptr;
    // The first recorded failure that left a text. One whose text was empty or lay on the stack
    // has nothing to compare with later.
    for (const Session::Outcome& outcome : session.outcomes) {
        if (failing == nullptr && outcome.status != PLUGIN_STATUS_OK && !outcome.text.empty()) {
            failing = &outcome;
        }
    }
    for (const Session::Outcome& outcome : session.outcomes) {
        // The first outcome with another plan and another text is taken, and gives way only when
        // it was a success and a later one is a failure. For the outcomes success, failure A,
        // success, failure B, the choice moves from the first success to B.
        if (failing != nullptr && outcome.text != failing->text && outcome.plan != failing->plan &&
            (other == nullptr || (other->status == PLUGIN_STATUS_OK && outcome.status != PLUGIN_STATUS_OK))) {
            other = &outcome;
        }
    }
    if (failing == nullptr || other == nullptr || session.node.last_error == nullptr) {
        return;
    }
    // The host allows this order when two threads share a node: thread 1's call returns, thread
    // 2's call runs before thread 1 takes the interpreter lock back to ask for its text.
    const std::string first = "process call on thread 1 (inputs: " + failing->plan->inputs + ")";
    const std::string second = "process call on thread 2 (inputs: " + other->plan->inputs + ")";
    std::mutex mutex;
    std::condition_variable changed;
    // Whose turn it is: at 0 thread 1 makes its call, at 1 thread 2 makes its own, at 2 thread 1
    // asks for its text. Waiting for an exact value works because the step cannot move on until
    // the waiting thread has had its turn.
    int step = 0;
    auto wait_for = [&](int wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return step == wanted; });
    };
    auto advance = [&] {
        {
            // Changed under the mutex, so that a waiting thread cannot test the old value and then
            // miss the notification.
            std::lock_guard<std::mutex> lock(mutex);
            ++step;
        }
        changed.notify_all();
    };
    plugin_status first_status = PLUGIN_STATUS_OK;
    std::string first_text;
    // Each process call of the plan left one outcome, so the numbering continues after them. These
    // two calls are not recorded themselves, and stale_last_errors does not see them.
    const std::uint64_t number = session.outcomes.size() + 1;
    LockReleased released(checker);
    std::thread one([&] {
        checker.take_lock();
        first_status = run_process(session, "process call " + std::to_string(number), number, *failing->plan);
        // Given up before the step advances and not held during the wait: thread 2 needs it for
        // its call, and if thread 1 kept it, step 2 would never come.
        checker.release_lock();
        advance();
        wait_for(2);
        checker.take_lock();
        if (first_status != PLUGIN_STATUS_OK) {
            first_text = ask_last_error(session, first);
        }
        checker.release_lock();
    });
    std::thread two([&] {
        wait_for(1);
        checker.take_lock();
        const plugin_status status = run_process(session, "process call " + std::to_string(number + 1), number + 1,
                                                 *other->plan);
        if (status != PLUGIN_STATUS_OK) {
            // The text is not compared; asking for it just follows the failed call as the host
            // would.
            ask_last_error(session, second);
        }
        checker.release_lock();
        advance();
    });
    // Both joins come before the results are read: thread 1 writes first_status and first_text
    // without the mutex, and both threads use locals of this function by reference.
    one.join();
    two.join();
    if (first_status != PLUGIN_STATUS_OK && first_text != failing->text) {
        checker.warn(family, "other-thread",
                     "the " + first + " failed as " + failing->call + " did, but its last_error, asked after the " +
                         second + " had run, gave " + shown(first_text) + " instead of " + shown(failing->text) +
                         ": when two threads share the node, the host's RuntimeError can carry another call's text",
                     "keep last_error per thread (thread_local) or per call, not per node; a framework that gives "
                     "each node one thread at a time never sees this");
    }
}

// Works from the recorded outcomes and fresh nodes only, so it can run after the first node is
// destroyed. The plans the outcomes point to must still exist.
void stale_last_errors(Session& session) {
    Checker& checker = session.checker;
    int asked = 0;
    // At most two suspicious texts are tried, as each one costs a whole new session.
    for (std::size_t j = 0; j < session.outcomes.size() && asked < 2; ++j) {
        const Session::Outcome& later = session.outcomes[j];
        if (later.status == PLUGIN_STATUS_OK || later.text.empty()) {
            continue;
        }
        const Session::Outcome* earlier = nullptr;
        for (std::size_t i = 0; i < j && earlier == nullptr; ++i) {
            const Session::Outcome& candidate = session.outcomes[i];
            // The same text for different inputs is only a suspicion, since both calls may have
            // failed for one reason. The same text for the same inputs is to be expected and is
            // passed over.
            if (candidate.status != PLUGIN_STATUS_OK && candidate.text == later.text &&
                candidate.plan->inputs != later.plan->inputs) {
                earlier = &candidate;
            }
        }
        if (earlier == nullptr) {
            continue;
        }
        // The same inputs as the first call of a fresh node: a text of its own is the call's, an
        // other one (or none) means the first node's was left from the earlier failure.
        ++asked;
        Session fresh(checker);
        if (!start_session(fresh) || !discover(fresh) || open_node(fresh) != PLUGIN_STATUS_OK) {
            return;
        }
        const std::string call = "process call 1 of a fresh node";
        const plugin_status status = run_process(fresh, call, 1, *later.plan);
        // If the fresh node accepts the inputs there is no text to compare, so the recorded one is
        // filled in and no warning follows.
        const std::string text = status == PLUGIN_STATUS_OK ? later.text : ask_last_error(fresh, call);
        if (status != PLUGIN_STATUS_OK && text != later.text) {
            checker.warn(family, "stale:" + later.call,
                         later.call + " (inputs: " + later.plan->inputs + ") failed with the last_error text of " +
                             earlier->call + " (" + shown(later.text) +
                             "), but a fresh node given the same inputs "
                             "says " +
                             shown(text) + ": the text is maybe stale, left from the earlier failure",
                         "set the last_error text on every failure (or clear it when a call begins)");
        }
        checker.guarded("close of the fresh node", false, [&] { return fresh.node.close(fresh.node.instance); });
        destroy(fresh);
        // The fresh session ends with this iteration, so the checker has to point to the caller's
        // session again, which lives on.
        checker.session = &session;
    }
}

}  // namespace plugin_check
