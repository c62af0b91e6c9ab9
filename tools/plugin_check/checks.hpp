// The checks the checker runs, one per child process, and what a child reports on its standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugin_check {

class Checker;

// The checks, in running order. `handshake` runs first; the others need it to pass, and all but
// `ports` need port discovery too. Findings are filed by these identities; only the report
// writers turn them into names.
enum class CheckId : std::uint8_t {
    handshake,
    ports,
    life,
    emit_context,
    input_payloads,
    input_memory,
    adopted_payloads,
    last_error,
    close_at_destruction,
};

struct CheckInfo {
    CheckId id;
    const char* name;    // on the command line, in report lines and in every report
    const char* covers;  // shown beside PASS
    void (*run)(Checker& checker);
};
extern const CheckInfo check_list[];
extern const std::size_t check_count;

const CheckInfo& check_info(CheckId id) noexcept;
inline const char* check_name(CheckId id) noexcept { return check_info(id).name; }
// The check named `name`, or null.
const CheckInfo* find_check(const std::string& name) noexcept;

// An input payload the author gives: `--input PORT=FILE`.
struct InputFile {
    std::string port;
    std::string path;
};

struct CheckTarget {
    std::string library;
    std::string node_type;
    std::string parameters_json;
    unsigned long call_limit_ms = 3000;  // longest wait for one lock-held call before a deadlock is reported
    unsigned long settle_ms = 250;       // wait after the last call for what plugin threads still do
    std::uint64_t seed = 1;              // of the random input bytes
    std::vector<InputFile> input_files;
    bool show_outputs = false;           // OUTPUT lines: what each call emitted
    bool in_process = false;             // the report is written for a person, not for a parent
};

// Runs `check` in this (child) process and writes its report lines to standard output:
//   PHASE <what runs now>                       before every plugin call, so a crash or hang can be placed
//   FAIL <check> <key> <reason> <what to change> one per finding, filed under <check> whichever check runs
//   NOTE <check> <text>                         something worth knowing that is not a fault
//   PORT <direction> <index> <name> <type> <memory> <optional 0|1>   (ports check)
//   SOURCE <0|1>                                                    (ports check)
//   DISCOVERED                                  port discovery succeeded (ports check)
//   WARN <check> <key> <reason> <what to change> something wrong only for some callers; the check passes
//   OUTPUT <call> <port> <type> <size> <first bytes> <texts>         (--show-outputs)
// Never returns: ends the process with status 0 (no finding) or 1 (findings).
[[noreturn]] void run_check(const CheckInfo& check, const CheckTarget& target);

}  // namespace plugin_check
