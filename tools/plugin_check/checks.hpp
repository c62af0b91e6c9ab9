// The checks the checker runs, one per child process, and what a child reports on its standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugin_check {

// What one check is about, in running order. `handshake` runs first; the others need it to pass.
struct CheckInfo {
    const char* name;
    const char* covers;  // shown beside PASS
};
extern const CheckInfo check_list[];
extern const std::size_t check_count;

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

// Runs check `name` in this (child) process and writes its report lines to standard output:
//   PHASE <what runs now>                       before every plugin call, so a crash or hang can be placed
//   FAIL <check> <key> <reason> <what to change> one per finding, filed under <check> whichever check runs
//   NOTE <check> <text>                         something worth knowing that is not a fault
//   PORT <direction> <index> <name> <type> <memory> <optional 0|1>   (ports check)
//   SOURCE <0|1>                                                    (ports check)
//   DISCOVERED                                  port discovery succeeded (ports check)
// Never returns: ends the process with status 0 (no finding), 1 (findings) or 3 (unknown check).
[[noreturn]] void run_check(const std::string& name, const CheckTarget& target);

}  // namespace plugin_check
