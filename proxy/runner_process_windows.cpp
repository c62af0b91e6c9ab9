// Starting the runner on Windows (CreateProcessW with a handle list, in a job object), watching and ending it.
#include "proxy/runner_process.hpp"

#include <windows.h>

#include <cstdio>

#include "proxy/channel_descriptors.hpp"
#include "proxy/doorbell_wait.hpp"
#include "proxy/proxy_texts.hpp"

namespace varnok::isolation {
namespace {

// The exit code a timeout or a destroy ends the child with.
constexpr UINT ended_by_proxy = 1;

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                           nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &text[0], length, nullptr, nullptr);
    return text;
}

std::wstring runner_path_wide() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&runner_path_wide), &self)) {
        return L"varnok-node-runner.exe";
    }
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return L"varnok-node-runner.exe";
    }
    path.resize(length);
    const std::size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"varnok-node-runner.exe";
}

std::string exit_text(DWORD code) {
    char number[16];
    const bool exception = (code & 0xC0000000u) == 0xC0000000u;
    if (exception) {
        std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
    } else {
        std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(code));
    }
    std::string text = std::string(exception ? texts::exception_word : texts::exit_status_word) + number;
    for (const texts::ExitCodeName& known : texts::windows_exit_names) {
        if (known.code == code) {
            text += std::string(" (") + known.name + ")";
        }
    }
    return text;
}

std::string error_text(const char* call) {
    return std::string(call) + " failed with Windows error " + std::to_string(GetLastError());
}

// An inheritable copy of `handle` for the child; closed by the caller once the child is made.
HANDLE inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

}  // namespace

std::string runner_path() { return narrow(runner_path_wide()); }

std::uint64_t this_process_id() noexcept { return GetCurrentProcessId(); }

bool RunnerProcess::start(std::string& error) {
    // proxy -> runner and runner -> proxy; none of the four ends is inheritable.
    HANDLE down_read = nullptr, down_write = nullptr, up_read = nullptr, up_write = nullptr;
    if (!CreatePipe(&down_read, &down_write, nullptr, 0)) {
        error = error_text("CreatePipe");
        return false;
    }
    if (!CreatePipe(&up_read, &up_write, nullptr, 0)) {
        error = error_text("CreatePipe");
        CloseHandle(down_read);
        CloseHandle(down_write);
        return false;
    }
    const std::wstring program = runner_path_wide();
    // What the child inherits: its two pipe ends, standard input reading NUL, the standard
    // output and error of this process when it has them, nothing else. Inheritable copies are
    // made only now and closed once the child is made, so a process started elsewhere in the
    // framework that inherits every inheritable handle can catch them only in that moment.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child[5] = {inheritable(down_read), inheritable(up_write),
                       CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr),
                       inheritable(GetStdHandle(STD_OUTPUT_HANDLE)), inheritable(GetStdHandle(STD_ERROR_HANDLE))};
    CloseHandle(down_read);
    CloseHandle(up_write);
    if (child[2] == INVALID_HANDLE_VALUE) {
        child[2] = nullptr;
    }
    HANDLE list[5];
    DWORD listed = 0;
    for (HANDLE handle : child) {
        if (handle != nullptr) {
            list[listed++] = handle;
        }
    }
    auto close_child_ends = [&child] {
        for (HANDLE& handle : child) {
            if (handle != nullptr) {
                CloseHandle(handle);
                handle = nullptr;
            }
        }
    };
    auto fail = [&](const char* call) {
        error = error_text(call);
        close_child_ends();
        CloseHandle(down_write);
        CloseHandle(up_read);
        return false;
    };
    if (child[0] == nullptr || child[1] == nullptr) {
        return fail("DuplicateHandle");
    }

    SIZE_T attributes_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    std::string attributes_memory(attributes_size, '\0');
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(&attributes_memory[0]);
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size)) {
        return fail("InitializeProcThreadAttributeList");
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed * sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        return fail("UpdateProcThreadAttribute");
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child[2];
    startup.StartupInfo.hStdOutput = child[3];
    startup.StartupInfo.hStdError = child[4];
    startup.lpAttributeList = attributes;
    // varnok-node-runner.exe PARENT_ID READ_HANDLE WRITE_HANDLE
    std::wstring line = L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" " +
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(child[0])) + L" " +
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(child[1]));
    // A framework with a console shares it with the runner; one without (a windowed program, a
    // service) gets no console window for it.
    const DWORD console = GetConsoleWindow() != nullptr ? 0 : CREATE_NO_WINDOW;
    PROCESS_INFORMATION made{};
    const BOOL started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | console, nullptr, nullptr,
                                        &startup.StartupInfo, &made);
    DeleteProcThreadAttributeList(attributes);
    if (!started) {
        error = narrow(program) + ": CreateProcessW failed with Windows error " + std::to_string(GetLastError());
        close_child_ends();
        CloseHandle(down_write);
        CloseHandle(up_read);
        return false;
    }
    close_child_ends();

    // The job, before the child runs a single instruction: its last handle closing (a destroy,
    // or the framework's process ending for any reason) kills the child.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // An unhandled exception ends the child with its code, even if a plugin turned the crash
    // dialog back on.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, made.hProcess)) {
        error = error_text("the runner's job object");
        TerminateProcess(made.hProcess, ended_by_proxy);
        WaitForSingleObject(made.hProcess, INFINITE);
        CloseHandle(made.hThread);
        CloseHandle(made.hProcess);
        if (job != nullptr) {
            CloseHandle(job);
        }
        CloseHandle(down_write);
        CloseHandle(up_read);
        return false;
    }
    ResumeThread(made.hThread);
    CloseHandle(made.hThread);
    process_ = made.hProcess;
    job_ = job;
    channel_ = open_channel(up_read, down_write, process_);
    if (channel_ < 0) {
        error = "the runner's channel could not be kept";
        kill_and_reap();
        return false;
    }
    return true;
}

bool RunnerProcess::connect_doorbells(SegmentHeader& header, std::string& error) {
    Doorbell* bells[3] = {&header.request, &header.reply, &header.ack};
    for (int i = 0; i < 3; ++i) {
        // Auto-reset: one wake, one waiter, the event clear again.
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            error = error_text("CreateEventW");
            return false;
        }
        events_[i] = event;
        bells_[i] = bells[i];
        // The proxy's waits end at once when the runner's process does.
        bind_doorbell(*bells[i], event, process_);
        const ChannelMessage message{static_cast<std::uint32_t>(ChannelTag::doorbell), 0, static_cast<std::uint64_t>(i),
                                     0, 0};
        if (!send_channel_message(channel_, message, static_cast<int>(reinterpret_cast<std::uintptr_t>(event)))) {
            error = "the runner closed its channel";
            return false;
        }
    }
    return true;
}

void RunnerProcess::forget() noexcept {
    for (int i = 0; i < 3; ++i) {
        if (bells_[i] != nullptr) {
            unbind_doorbell(*bells_[i]);
            bells_[i] = nullptr;
        }
        if (events_[i] != nullptr) {
            CloseHandle(events_[i]);
            events_[i] = nullptr;
        }
    }
    close_channel();
    if (job_ != nullptr) {
        CloseHandle(job_);
        job_ = nullptr;
    }
    if (process_ != nullptr) {
        CloseHandle(process_);
        process_ = nullptr;
    }
}

bool RunnerProcess::ended(std::string& how) noexcept {
    if (process_ == nullptr) {
        return true;
    }
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        return false;
    }
    DWORD code = 0;
    how = GetExitCodeProcess(process_, &code) ? exit_text(code) : std::string("an unknown status");
    forget();
    return true;
}

void RunnerProcess::kill_and_reap(std::string* how) noexcept {
    if (process_ != nullptr) {
        TerminateProcess(process_, ended_by_proxy);
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        if (how != nullptr) {
            *how = GetExitCodeProcess(process_, &code) ? exit_text(code) : std::string("an unknown status");
        }
    }
    forget();
}

void RunnerProcess::finish(long grace_ms) noexcept {
    close_channel();
    if (process_ != nullptr && WaitForSingleObject(process_, static_cast<DWORD>(grace_ms)) == WAIT_OBJECT_0) {
        forget();
        return;
    }
    kill_and_reap();
}

void RunnerProcess::close_channel() noexcept {
    if (channel_ >= 0) {
        varnok::isolation::close_channel(channel_);
        channel_ = -1;
    }
}

}  // namespace varnok::isolation
