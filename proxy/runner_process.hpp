// RunnerProcess: the child process that serves one isolated node, from its start to its reaping.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// One runner child and the proxy's end of its channel. On Linux started by a thread of the
// proxy's own that lives as long as the process, so the child's parent-death signal fires when
// the framework's process dies, not when the thread that made the node ends. On Windows started
// suspended, put into a job object of its own that kills it when the job's last handle closes
// (with the framework's process at the latest), then resumed.
class RunnerProcess {
public:
    RunnerProcess() = default;
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;
    ~RunnerProcess() { kill_and_reap(); }

    // Starts the runner beside the proxy library, with the channel as its only inherited
    // descriptor besides the standard ones (standard input reads /dev/null). False with `error`.
    bool start(std::string& error);
    // Lets the child ring and wait on the segment's doorbells (sent on the channel after the
    // segment): nothing to do on Linux, where they are futex words; events on Windows.
    bool connect_doorbells(SegmentHeader& header, std::string& error);
#if defined(_WIN32)
    bool running() const noexcept { return process_ != nullptr; }
#else
    bool running() const noexcept { return pid_ > 0; }
#endif
    int channel() const noexcept { return channel_; }

    // Whether the child has ended; if so it is reaped and `how` says how ("signal 11
    // (SIGSEGV)", "exit status 0"; on Windows "exception 0xC0000005 (access violation)").
    bool ended(std::string& how) noexcept;
    // Kills the child (SIGKILL; TerminateProcess) and reaps it; `how` as above. Nothing if it is
    // not running.
    void kill_and_reap(std::string* how = nullptr) noexcept;
    // Closes the channel and waits up to `grace_ms` for the child to exit by itself, then kills.
    void finish(long grace_ms) noexcept;

private:
    void close_channel() noexcept;
    void forget() noexcept;
#if defined(_WIN32)
    void* process_ = nullptr;  // the child's process handle: waits, exit code, handle moves
    void* job_ = nullptr;      // the child's job: closing it kills whatever is left of it
    void* events_[3] = {nullptr, nullptr, nullptr};  // the doorbells' events, bound while it runs
    Doorbell* bells_[3] = {nullptr, nullptr, nullptr};
#else
    int pid_ = -1;
    // The child's own descriptor: signals and waits go through it, so a process id that someone
    // else reaped (a framework calling os.wait()) and the system gave again is never signalled.
    int pidfd_ = -1;
#endif
    int channel_ = -1;
};

// This process's id, as the runner checks it.
std::uint64_t this_process_id() noexcept;

// The runner's path: varnok-node-runner in the proxy library's own folder.
std::string runner_path();

}  // namespace varnok::isolation
