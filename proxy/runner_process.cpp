// Starting the runner (posix_spawn from a long-lived spawner thread), watching and reaping it.
#include "proxy/runner_process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace varnok::isolation {
namespace {

// The number the runner finds its channel under.
constexpr int runner_channel_fd = 3;

struct SpawnJob {
    std::string program;
    int child_end = -1;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
};

// The spawner thread and its queue. A child's parent-death signal follows the thread that
// made it, so children are made by this thread, which never ends.
struct Spawner {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SpawnJob*> jobs;
    bool started = false;
};

Spawner* spawner = nullptr;
std::once_flag spawner_once;

void spawn_one(SpawnJob& job) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, job.child_end, runner_channel_fd);
    // Nothing else the framework's process has open reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, runner_channel_fd + 1);
    const std::string parent = std::to_string(getpid());
    std::vector<char*> argv{const_cast<char*>(job.program.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    // The spawner thread blocks every signal; the child starts with none blocked and with the
    // default action for each, but SIGPIPE stays as the framework set it (CPython ignores it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    job.error = posix_spawn(&job.pid, job.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

// [spawner thread] Runs jobs for as long as the process lives.
void serve(Spawner* self) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
        self->changed.wait(lock, [self] { return !self->jobs.empty(); });
        SpawnJob* job = self->jobs.front();
        self->jobs.pop_front();
        spawn_one(*job);
        job->done = true;
        self->changed.notify_all();
    }
}

// A forked child of the framework has no spawner thread: it starts a new one when it needs it.
void forget_spawner_in_child() { spawner = nullptr; }

Spawner& the_spawner() {
    std::call_once(spawner_once, [] { pthread_atfork(nullptr, nullptr, forget_spawner_in_child); });
    static std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    if (spawner == nullptr) {
        // Leaked on purpose, with its thread: both last as long as the process.
        spawner = new Spawner;
        std::thread(serve, spawner).detach();
    }
    return *spawner;
}

std::string signal_text(int number) {
    const char* name = sigabbrev_np(number);
    return "signal " + std::to_string(number) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

std::string wait_text(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return "exit status " + std::to_string(info.si_status);
    }
    return signal_text(info.si_status);
}

}  // namespace

std::string runner_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&runner_path), &info) == 0 || info.dli_fname == nullptr) {
        return "varnok-node-runner";
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "varnok-node-runner";
}

bool RunnerProcess::start(std::string& error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("socketpair failed: ") + std::strerror(errno);
        return false;
    }
    SpawnJob job;
    job.program = runner_path();
    job.child_end = ends[1];
    if (job.child_end == runner_channel_fd) {
        // dup2 onto itself would keep close-on-exec set.
        job.child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, runner_channel_fd + 1);
        close(ends[1]);
    }
    Spawner& spawn = the_spawner();
    {
        std::unique_lock<std::mutex> lock(spawn.mutex);
        spawn.jobs.push_back(&job);
        spawn.changed.notify_all();
        spawn.changed.wait(lock, [&job] { return job.done; });
    }
    close(job.child_end);
    if (job.error != 0) {
        error = job.program + ": " + std::strerror(job.error);
        close(ends[0]);
        return false;
    }
    pid_ = job.pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, job.pid, 0));
    channel_ = ends[0];
    if (pidfd_ < 0) {
        // The system has no process descriptors (Linux before 5.3): the id alone is used.
        pidfd_ = -1;
    }
    return true;
}

void RunnerProcess::forget() noexcept {
    pid_ = -1;
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    close_channel();
}

bool RunnerProcess::ended(std::string& how) noexcept {
    if (pid_ <= 0) {
        return true;
    }
    siginfo_t info{};
    const int result = pidfd_ >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                                   : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    if (result == 0 && info.si_pid == 0) {
        return false;
    }
    // ECHILD: the framework ignores SIGCHLD or reaped the child itself; its status is lost.
    how = result == 0 ? wait_text(info) : std::string("an unknown status");
    forget();
    return true;
}

void RunnerProcess::kill_and_reap(std::string* how) noexcept {
    if (pid_ > 0) {
        siginfo_t info{};
        int result = 0;
        if (pidfd_ >= 0) {
            syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
            do {
                result = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
            } while (result != 0 && errno == EINTR);
        } else {
            kill(pid_, SIGKILL);
            do {
                result = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
            } while (result != 0 && errno == EINTR);
        }
        if (how != nullptr) {
            *how = result == 0 ? wait_text(info) : std::string("an unknown status");
        }
    }
    forget();
}

void RunnerProcess::finish(long grace_ms) noexcept {
    close_channel();
    std::string how;
    for (long waited = 0; waited < grace_ms; ++waited) {
        if (ended(how)) {
            return;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill_and_reap();
}

void RunnerProcess::close_channel() noexcept {
    if (channel_ >= 0) {
        close(channel_);
        channel_ = -1;
    }
}

// The doorbells are futex words in the segment itself.
bool RunnerProcess::connect_doorbells(SegmentHeader&, std::string&) { return true; }

std::uint64_t this_process_id() noexcept { return static_cast<std::uint64_t>(getpid()); }

}  // namespace varnok::isolation
