// The checker object: report lines, the lock stand-in, the watchdog that turns a hang into a finding, the settle wait.
#include "tools/plugin_check/checker.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tools/plugin_check/guarded_memory.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {
namespace {

// Puts a time limit on plugin calls and writes what they reveal to standard output. A guarded call
// arms the watchdog and disarms it on return; if the deadline passes first, the watchdog thread
// files the finding itself and ends the process with status 1. Lines are written whole under one
// report mutex, which also covers the count of findings that finish turns into the exit status.
// The constructor sets the pointer below, and callbacks reach the checker through it.
Checker* the_checker = nullptr;

}  // namespace

// Turns a plugin call that does not return within the limit into a finding, then ends the child.
class Watchdog {
public:
    // The thread starts in the constructor body, when every member is already initialized. It is
    // detached and uses this object until the process ends, so a Watchdog must not be destroyed.
    Watchdog(Checker& checker, unsigned long limit_ms) : checker_(checker), limit_ms_(limit_ms) {
        std::thread([this] { watch(); }).detach();
    }
    void arm(const std::string& call, bool lock_held) {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        lock_held_ = lock_held;
        // An absolute time on a clock that system time changes do not move: with a limit of 3000
        // the call has 3 s from here, however late the watchdog thread wakes.
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms_);
        armed_ = true;
        changed_.notify_all();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            // Only a deadline that has really passed gets beyond this test. A wait for one call
            // can time out just as that call is disarmed and the next one armed; deadline_ then
            // lies in the future, and the last comparison sends the loop round again.
            if (changed_.wait_until(lock, deadline_) == std::cv_status::no_timeout || !armed_ ||
                std::chrono::steady_clock::now() < deadline_) {
                continue;
            }
            // mutex_ is still held, so call_ and lock_held_ describe the call that overran.
            report();
            lock.unlock();
            std::fflush(stdout);
            // The stuck call cannot be unwound, so the process ends around it without running
            // destructors. _Exit need not flush stdio, hence the flush before it.
            std::_Exit(1);
        }
    }

    void report() {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", limit_ms_ / 1000.0);
        if (lock_held_ && checker_.releases_waiting()) {
            checker_.fail(checker_.running_check(), "deadlock",
                          call_ + " did not return within " + seconds +
                              " s while a plugin thread releasing an input payload waits for the interpreter lock, "
                              "which the host holds during this call: under the host it would never return",
                          "do not wait in close or destroy for a thread that may still release an input payload; "
                          "release retained payloads before close returns, or let that thread end on its own");
        } else {
            checker_.fail(checker_.running_check(), "hang", call_ + " did not return within " + seconds + " s",
                          "make sure the call cannot block indefinitely");
        }
    }

    Checker& checker_;
    unsigned long limit_ms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string call_;
    bool lock_held_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

Checker::Checker(CheckId running_check, const CheckTarget& target) : running_check_(running_check), target_(target) {
    the_checker = this;
    interpreter_lock_.lock();
    watchdog_ = new Watchdog(*this, target.call_limit_ms);
    install_fault_handler();
}

Checker& Checker::current() noexcept { return *the_checker; }

namespace {

// A report line as a person reads it, for --in-process, where no parent reads the lines.
std::string for_a_person(const std::vector<std::string>& fields) {
    const std::string& kind = fields[0];
    if (kind == "PHASE" && fields.size() >= 2) {
        return "phase: " + fields[1] + "\n";
    }
    // The key, fields[2], is left out for a person: FAIL, life, hang, R, F reads "FAIL life: R;
    // change: F".
    if (kind == "FAIL" && fields.size() >= 5) {
        return "FAIL " + fields[1] + ": " + fields[3] + "; change: " + fields[4] + "\n";
    }
    if (kind == "NOTE" && fields.size() >= 3) {
        return "note " + fields[1] + ": " + fields[2] + "\n";
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : " ") + fields[i];
    }
    return line + "\n";
}

}  // namespace

void Checker::write_line(const std::vector<std::string>& fields) {
    const std::string line = target_.in_process ? for_a_person(fields) : report_line(fields) + "\n";
    std::lock_guard<std::mutex> lock(report_mutex_);
    std::fputs(line.c_str(), stdout);
    // Flushed line by line, so that the last phase is already out if the plugin call after it
    // crashes the process.
    std::fflush(stdout);
}

void Checker::phase(const std::string& what) { write_line({"PHASE", printable(what)}); }

void Checker::note(CheckId check, const std::string& text) { write_line({"NOTE", check_name(check), printable(text)}); }

void Checker::fail(CheckId check, const std::string& key, const std::string& reason, const std::string& fix) noexcept {
    try {
        const std::string owner = check_name(check);
        const std::vector<std::string> fields = {"FAIL", owner, key, printable(reason), printable(fix)};
        const std::string line = target_.in_process ? for_a_person(fields) : report_line(fields) + "\n";
        std::lock_guard<std::mutex> lock(report_mutex_);
        // The first report of a key wins: a second "hang" filed under the same check is neither
        // written nor counted, even if its reason differs.
        if (!reported_.insert(owner + "\t" + key).second) {
            return;
        }
        ++finding_count_;
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

void Checker::warn(CheckId check, const std::string& key, const std::string& reason, const std::string& fix) noexcept {
    try {
        const std::string owner = check_name(check);
        const std::vector<std::string> fields = {"WARN", owner, key, printable(reason), printable(fix)};
        const std::string line = target_.in_process
                                     ? "warning " + owner + ": " + fields[3] + "; change: " + fields[4] + "\n"
                                     : report_line(fields) + "\n";
        std::lock_guard<std::mutex> lock(report_mutex_);
        // The "warn" prefix keeps warnings and findings apart, so a warning does not suppress a
        // finding with the same check and key. finding_count_ stays as it is, which leaves the
        // exit status alone.
        if (!reported_.insert("warn\t" + owner + "\t" + key).second) {
            return;
        }
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

void Checker::take_lock_for_last_release() noexcept {
    // The mutex is recursive, so a last release on the host thread while it holds the lock
    // succeeds at once and does not count as waiting.
    if (!interpreter_lock_.try_lock()) {
        // Raised before the blocking lock, so that the watchdog can see the wait while it lasts.
        releases_waiting_.fetch_add(1);
        interpreter_lock_.lock();
        releases_waiting_.fetch_sub(1);
    }
    interpreter_lock_.unlock();
}

void Checker::arm(const std::string& call, bool lock_held) { watchdog_->arm(call, lock_held); }

void Checker::disarm() { watchdog_->disarm(); }

[[noreturn]] void Checker::finish() {
    // Only a node that was given a context or a payload can still use one.
    if (target_.settle_ms > 0 && (contexts.any_handed_out() || payloads.any_handed_out())) {
        LockReleased released(*this);
        phase("waiting " + std::to_string(target_.settle_ms) + " ms for what plugin threads do after the last call");
        std::this_thread::sleep_for(std::chrono::milliseconds(target_.settle_ms));
    }
    contexts.release_adopted();
    report_faults();
    int code;
    {
        std::lock_guard<std::mutex> lock(report_mutex_);
        code = finding_count_ == 0 ? 0 : 1;
        if (target_.in_process) {
            std::printf("%s %s: %d findings\n", code == 0 ? "PASS" : "FAIL", check_name(running_check_),
                        finding_count_);
        }
        std::fflush(stdout);
        // Plugin threads may still run: end without running static destructors under them, and
        // with the report lock held, so that no finding is half written.
        std::_Exit(code);
    }
}

}  // namespace plugin_check
