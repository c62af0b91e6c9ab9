// The checker's platform layer: re-running itself as a child with a time limit, its own path and UTF-8 arguments.
#pragma once

#include <string>
#include <vector>

namespace plugin_check {

struct ChildResult {
    enum class Outcome { exited, crashed, timed_out, not_started };
    Outcome outcome = Outcome::not_started;
    // Exit status for `exited`; the signal number (POSIX) or exception code (Windows) for `crashed`.
    unsigned long code = 0;
    std::string output;  // everything the child wrote to its standard output
    std::string error;   // why it could not be started
};

// Runs `arguments` (arguments[0] is the program path, all UTF-8) with its standard output
// captured and its standard error shared. A child still running after `timeout_ms` is killed.
ChildResult run_child(const std::vector<std::string>& arguments, unsigned long timeout_ms);

// The running program's own path, for re-running it; `argv0` when the system cannot say.
std::string self_path(const std::string& argv0);

// The command-line arguments as UTF-8, whatever the platform's own encoding is.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Called first in a child: no error dialogs, binary standard output.
void prepare_child() noexcept;

// "SIGSEGV" style name of a crash code, or a hexadecimal exception code on Windows.
std::string crash_name(unsigned long code);

}  // namespace plugin_check
