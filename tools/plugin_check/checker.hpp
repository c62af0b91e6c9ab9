// The checker object of one check's child process: its report, the interpreter lock stand-in, the watchdog,
// and every emit context and input payload it handed to the plugin.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/plugin_check/call_contexts.hpp"
#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/guarded_memory.hpp"
#include "tools/plugin_check/input_payloads.hpp"

namespace plugin_check {

struct Session;
class Watchdog;

// Created once per child and never destroyed: plugin threads may call into it until the process ends.
class Checker {
public:
    Checker(CheckId running_check, const CheckTarget& target);
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    // The checker of this process, for the callbacks the plugin calls (emit, retain, release).
    static Checker& current() noexcept;

    CheckId running_check() const noexcept { return running_check_; }
    const CheckTarget& target() const noexcept { return target_; }

    // Report lines (see checks.hpp). A finding belongs to `check`, whichever check is running when
    // it arrives; each key is reported once.
    void write_line(const std::vector<std::string>& fields);
    void phase(const std::string& what);
    void note(CheckId check, const std::string& text);
    void fail(CheckId check, const std::string& key, const std::string& reason, const std::string& fix) noexcept;
    // Something that goes wrong only under some callers: reported, the check still passes.
    void warn(CheckId check, const std::string& key, const std::string& reason, const std::string& fix) noexcept;

    // One plugin call: announced, watched, and made with the lock stand-in held or released.
    template <typename Call>
    auto guarded(const std::string& what, bool lock_held, Call call) -> decltype(call());

    // The interpreter lock stand-in: held by the checker's host thread wherever the host holds the
    // interpreter lock (handshake, port queries, is_source, last_error, close at destruction,
    // destroy). The release that drops an input payload's last reference takes it too, as the
    // host's does to give the buffer back to Python.
    void release_lock() { interpreter_lock_.unlock(); }
    void take_lock() { interpreter_lock_.lock(); }
    void take_lock_for_last_release() noexcept;
    bool releases_waiting() const noexcept { return releases_waiting_.load() > 0; }

    // Waits the settle time with the lock stand-in released, so that what a plugin thread does after
    // the last call still arrives, then ends the process: status 0 without findings, 1 with.
    [[noreturn]] void finish();

    CallContexts contexts;
    InputPayloads payloads;
    Session* session = nullptr;  // the node under test, once the handshake has begun

private:
    void arm(const std::string& call, bool lock_held);
    void disarm();

    const CheckId running_check_;
    const CheckTarget target_;
    std::mutex report_mutex_;
    std::set<std::string> reported_;  // "<check>\t<key>" of every finding written
    int finding_count_ = 0;
    std::recursive_mutex interpreter_lock_;
    std::atomic<int> releases_waiting_{0};
    Watchdog* watchdog_;
};

// Releases the lock stand-in for the scope, as the host releases the interpreter lock around a call.
class LockReleased {
public:
    explicit LockReleased(Checker& checker) : checker_(checker) { checker_.release_lock(); }
    ~LockReleased() { checker_.take_lock(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    Checker& checker_;
};

template <typename Call>
auto Checker::guarded(const std::string& what, bool lock_held, Call call) -> decltype(call()) {
    phase(what);
    arm(what, lock_held);
    struct Disarm {
        Checker& checker;
        ~Disarm() {
            checker.disarm();
            report_faults();
        }
    } disarm{*this};
    if (lock_held) {
        return call();
    }
    LockReleased released(*this);
    return call();
}

}  // namespace plugin_check
