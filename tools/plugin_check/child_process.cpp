// Child processes with a time limit: posix_spawn and poll on POSIX, CreateProcessW and a reader thread on Windows.
#include "tools/plugin_check/child_process.hpp"

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <thread>

#include "core/utf16_windows.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs a program with its standard output on a pipe, collects what it writes and kills it when the
// time limit passes. Windows and POSIX have their own versions of the same functions, and one set
// is compiled. In both, the parent closes its write end right after the start, since the pipe
// reports its end only when no writer is left. Windows reads on a second thread while it waits for
// the process; POSIX alternates between pipe and process in one loop. A crash leaves a code that
// crash_name puts into words. The environment declared here is passed on to the child.
extern char** environ;
#endif

namespace plugin_check {

#if defined(_WIN32)

namespace {

// The UTF-16 form of a UTF-8 text (arguments and paths are valid UTF-8: they came from UTF-16).
std::wstring widen(const std::string& text) {
    std::wstring wide;
    varnok::host::to_utf16(text.c_str(), wide);
    return wide;
}

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    // An empty argument has to be quoted, or it would vanish from the line. Backslashes alone need
    // no quoting: C:\a\b goes in as it is.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // Before a quote, n backslashes become 2n + 1: n pairs that read back as n, and one that
        // makes the quote literal. One backslash and a quote thus become three and a quote.
        if (argument[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += argument[i];
    }
    line += L'"';
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& arguments, unsigned long timeout_ms) {
    ChildResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        result.error = "CreatePipe failed with error " + std::to_string(GetLastError());
        return result;
    }
    // Both ends were created inheritable; the child is to get the write end alone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::wstring line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) {
            line += L' ';
        }
        append_quoted(line, widen(arguments[i]));
    }
    const std::wstring program = widen(arguments.at(0));

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    // With this flag all three handles below are used, so input and error are passed on
    // explicitly.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
    // The program is named separately and also stays in the line as argument 0.
    const BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    CloseHandle(write_end);
    if (!started) {
        result.error = "CreateProcessW failed with error " + std::to_string(GetLastError());
        CloseHandle(read_end);
        return result;
    }
    CloseHandle(process.hThread);

    std::string& output = result.output;
    // Reads while the parent waits: a child that fills the pipe blocks in its write, and without a
    // reader it would run into the time limit. The output belongs to this thread until the join.
    std::thread reader([read_end, &output] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            output.append(chunk, got);
        }
    });
    if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only starts the termination; this waits until the process has ended.
        WaitForSingleObject(process.hProcess, INFINITE);
        result.outcome = ChildResult::Outcome::timed_out;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    // The thread writes into result, so it must end before result is returned. Its loop stops once
    // the pipe has no writer left.
    reader.join();
    CloseHandle(read_end);
    // After a timeout the exit code is the 1 given to TerminateProcess, which says nothing about
    // the child, so it is not stored.
    if (result.outcome != ChildResult::Outcome::timed_out) {
        // Exception codes (access violation 0xC0000005 and the like) have the two top bits set.
        result.outcome = code >= 0xC0000000ul ? ChildResult::Outcome::crashed : ChildResult::Outcome::exited;
        result.code = code;
    }
    return result;
}

std::string self_path(const std::string& argv0) {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    // A length equal to the buffer size means the path was cut off; argv0 is used then, as on
    // failure.
    if (length == 0 || length >= 32768) {
        return argv0;
    }
    return varnok::host::to_utf8(path);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    // Splits the UTF-16 command line again, because the narrow argv may have lost characters
    // outside the active code page. That argv serves only if the split fails.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        arguments.assign(argv, argv + argc);
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(varnok::host::to_utf8(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

void prepare_child() noexcept {
    // Without these modes a crash or a missing library could open a dialog box and keep the child
    // alive until its time limit.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Text mode would turn each line feed into a carriage return and line feed.
    _setmode(_fileno(stdout), _O_BINARY);
}

std::string crash_name(unsigned long code) {
    char text[40];
    std::snprintf(text, sizeof text, "exception 0x%08lX", code);
    std::string name = text;
    if (code == 0xC0000005ul) {
        name += " (access violation)";
    } else if (code == 0xC00000FDul) {
        name += " (stack overflow)";
    }
    return name;
}

#else

namespace {

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& arguments, unsigned long timeout_ms) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) {
        result.error = std::string("pipe failed: ") + strerror(errno);
        return result;
    }
    // Closes the parent's read end in the child at exec. The write end is handled by the file
    // actions, which run in the order added: first copied to standard output, then closed.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Takes argv[0] as a path without searching PATH, so arguments must not be empty. The error
    // number is the return value, not errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        result.error = std::string("posix_spawn failed: ") + strerror(spawned);
        close(fds[0]);
        return result;
    }

    const long long deadline = now_ms() + static_cast<long long>(timeout_ms);
    bool open = true;
    bool timed_out = false;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (open) {
            pollfd watch{fds[0], POLLIN, 0};
            // Waits at most 100 ms at a time, so that an exit is noticed soon even if another
            // process keeps the pipe open; with 40 ms left it waits 40.
            if (poll(&watch, 1, static_cast<int>(left < 100 ? left : 100)) > 0) {
                char chunk[4096];
                const ssize_t got = read(fds[0], chunk, sizeof chunk);
                if (got > 0) {
                    result.output.append(chunk, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // Reached at end of file or on a real error; an interrupted read is tried
                    // again on the next pass.
                    open = false;
                }
            }
        } else {
            // Output closed: the child is exiting, or a thread of it keeps running without output.
            pollfd none{-1, 0, 0};
            // poll ignores a negative descriptor, so this is a 10 ms pause that keeps the loop
            // from spinning.
            poll(&none, 0, 10);
        }
        reaped = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind. Output read so far is kept.
        waitpid(pid, &status, 0);
        result.outcome = ChildResult::Outcome::timed_out;
    } else {
        // Whatever the child wrote before it ended is still in the pipe.
        char chunk[4096];
        ssize_t got = 0;
        // A process started by the child may still hold the write end; a blocking read would then
        // wait for it, while this one fails once the pipe is empty and ends the loop.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (open && (got = read(fds[0], chunk, sizeof chunk)) > 0) {
            result.output.append(chunk, static_cast<std::size_t>(got));
        }
        if (WIFSIGNALED(status)) {
            result.outcome = ChildResult::Outcome::crashed;
            result.code = static_cast<unsigned long>(WTERMSIG(status));
        } else {
            result.outcome = ChildResult::Outcome::exited;
            result.code = static_cast<unsigned long>(WEXITSTATUS(status));
        }
    }
    close(fds[0]);
    return result;
}

std::string self_path(const std::string& argv0) {
#if defined(__linux__)
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        // readlink does not terminate the text, so the length sets its end.
        return std::string(path, static_cast<std::size_t>(length));
    }
#endif
    return argv0;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void prepare_child() noexcept {}

std::string crash_name(unsigned long code) {
    const char* name = nullptr;
    switch (code) {
        case SIGSEGV: name = "SIGSEGV"; break;
        case SIGABRT: name = "SIGABRT"; break;
        case SIGBUS: name = "SIGBUS"; break;
        case SIGFPE: name = "SIGFPE"; break;
        case SIGILL: name = "SIGILL"; break;
        case SIGKILL: name = "SIGKILL"; break;
        default: break;
    }
    // An unlisted signal keeps its bare number: 15 gives "signal 15", while a listed one adds its
    // name in brackets.
    return "signal " + std::to_string(code) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

#endif

}  // namespace plugin_check
