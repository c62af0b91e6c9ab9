// RunnerProcess: the child process that serves one isolated node, from its start to its reaping.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnok::isolation {

// One runner child and the proxy's end of its channel. Started by a thread of the proxy's own
// that lives as long as the process, so the child's parent-death signal fires when the
// framework's process dies, not when the thread that made the node ends.
class RunnerProcess {
public:
    RunnerProcess() = default;
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;
    ~RunnerProcess() { kill_and_reap(); }

    // Starts the runner beside the proxy library, with the channel as its only inherited
    // descriptor besides the standard ones (standard input reads /dev/null). False with `error`.
    bool start(std::string& error);
    bool running() const noexcept { return pid_ > 0; }
    int channel() const noexcept { return channel_; }

    // Whether the child has ended; if so it is reaped and `how` says how ("signal 11
    // (SIGSEGV)", "exit status 0").
    bool ended(std::string& how) noexcept;
    // Kills the child (SIGKILL) and reaps it; `how` as above. Nothing if it is not running.
    void kill_and_reap(std::string* how = nullptr) noexcept;
    // Closes the channel and waits up to `grace_ms` for the child to exit by itself, then kills.
    void finish(long grace_ms) noexcept;

private:
    void close_channel() noexcept;
    void forget() noexcept;
    pid_t pid_ = -1;
    // The child's own descriptor: signals and waits go through it, so a process id that someone
    // else reaped (a framework calling os.wait()) and the system gave again is never signalled.
    int pidfd_ = -1;
    int channel_ = -1;
};

// The runner's path: varnok-node-runner in the proxy library's own folder.
std::string runner_path();

}  // namespace varnok::isolation
