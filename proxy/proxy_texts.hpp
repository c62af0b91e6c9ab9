// Every fixed text and status the proxy reports, in one list of its own.
//
// The host's list (core/error_texts.hpp) lives in the interpreter-free core, and the proxy is
// built on the plugin header alone, like any plugin: these texts reach the host only as a
// node's last_error text, after the host's own "Plugin C ABI 2.0 call failed with status ".
#pragma once

#include <cstdint>

namespace varnok::isolation {

// The status of a call that failed because the node's process ended or was ended (a crash,
// an exit, a kill from outside, call_timeout_s, a reply that breaks the channel's rules).
inline constexpr std::int32_t status_process_lost = -10001;
// The status of the first port query of a node whose process never served it: the proxy's
// parameters, the runner's start, the shared memory, or the real plugin's load and handshake.
inline constexpr std::int32_t status_not_started = -10002;
// The status of a call the channel cannot carry (its texts exceed the request area).
inline constexpr std::int32_t status_too_large = -10003;

namespace texts {

// "... ended with signal 11 (SIGSEGV) during process call 12", "... exit status 0 during ...".
inline constexpr const char* process_ended = "the node's process ended with ";
inline constexpr const char* during = " during ";
inline constexpr const char* call_word = " call ";
// "... was ended after process call 3 ran longer than call_timeout_s (2 s)".
inline constexpr const char* process_timed_out = "the node's process was ended after ";
inline constexpr const char* ran_longer = " ran longer than call_timeout_s (";
// "... sent a malformed reply during process call 3".
inline constexpr const char* malformed_reply = "the node's process sent a malformed reply";
// Added when "restart": "on-crash" made a new process.
inline constexpr const char* restarted = "; a new process was started and opened again: the node's state was lost";
inline constexpr const char* restart_failed = "; a new process could not be made: ";

inline constexpr const char* bad_parameters = "isolated node parameters are invalid: ";
inline constexpr const char* not_started = "the node's process could not be started: ";
inline constexpr const char* no_shared_memory = "shared memory for the node could not be made: ";
inline constexpr const char* too_large = "the call's texts do not fit the node's channel of ";
// From the runner: one emission (its texts, or a payload no mapping could hold) did not fit.
inline constexpr const char* emit_too_large = "the node emitted more than its channel can carry in one emission";
inline constexpr const char* runner_out_of_memory = "bad allocation";

// How a runner ended on Windows, after texts::process_ended: "exception 0xC0000005 (access
// violation)" for an exception code (the top two bits set), "exit status 3 (abort)" and "exit
// status 0" for an exit code. abort() ends a process with exit code 3, so a plugin's exit(3)
// reads the same.
inline constexpr const char* exception_word = "exception ";
inline constexpr const char* exit_status_word = "exit status ";
struct ExitCodeName {
    std::uint32_t code;
    const char* name;
};
inline constexpr ExitCodeName windows_exit_names[] = {
    {0xC0000005u, "access violation"},
    {0xC00000FDu, "stack overflow"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000094u, "integer divide by zero"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "fast-fail"},
    {3u, "abort"},
};

}  // namespace texts
}  // namespace varnok::isolation
