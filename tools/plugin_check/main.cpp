// varnok-plugin-check: runs each check on a plugin node in a child process of its own and reports the findings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/child_process.hpp"
#include "tools/plugin_check/input_plan.hpp"
#include "tools/plugin_check/report.hpp"
#include "tools/plugin_check/text.hpp"

namespace {

using plugin_check::CheckTarget;
using plugin_check::ChildResult;

// The hidden first argument that makes the program run one check as a child.
constexpr char child_flag[] = "--run-check";

// Goes to standard output with status 0 for --help and to standard error with status 2 from
// usage_error. The ranges and defaults in it repeat literals in main, so a changed limit has to be
// changed there, in the error text of its option and here.
const char usage[] =
    "usage: varnok-plugin-check [OPTIONS] LIBRARY NODE_TYPE [PARAMETERS_JSON]\n"
    "\n"
    "Loads LIBRARY as the Varnok host does, creates a node of NODE_TYPE with PARAMETERS_JSON\n"
    "(default {}), drives it through open, process, flush, close and destroy, and reports what\n"
    "the host would reject, lose, crash or hang on. Each check runs in a child process of its own.\n"
    "\n"
    "  --json                one JSON object on standard output instead of the text report\n"
    "  --junit FILE          also write the verdicts as a JUnit XML file, one test case per check\n"
    "  --timeout SECONDS     time limit of each check's child process (1 to 3600; default 20)\n"
    "  --call-timeout SECONDS\n"
    "                        time limit of each plugin call before it is reported as a hang or a\n"
    "                        deadlock (0.1 to 3600; default a third of --timeout)\n"
    "  --settle SECONDS      how long each check waits after the node's last call for what plugin\n"
    "                        threads still do: late emits, retains and releases (0 to 60; default 0.25)\n"
    "  --seed N              seed of the random input bytes (default: a new one, shown in the report)\n"
    "  --input PORT=FILE     the bytes of FILE as the payload of input PORT in the well-formed process\n"
    "                        calls, in place of sixteen float32 samples of 0.25; repeatable (files of\n"
    "                        one port are used in turn)\n"
    "  --show-outputs        show what each process and flush call emitted: port, type, size, first\n"
    "                        bytes and texts\n"
    "  --in-process CHECK    run only CHECK, in this process (for gdb --args or valgrind); its\n"
    "                        findings are printed as they are found\n"
    "\n"
    "Exit status: 0 when every check passes, 1 when any fails, 2 for usage errors.\n";

// Returns the exit status, so main can leave with `return usage_error(...)`. It writes to standard
// error, which keeps standard output free for the report or the JSON object.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "varnok-plugin-check: %s\n%s", why.c_str(), usage);
    return 2;
}

// Seconds from `text` into milliseconds, within [low, high]; false when it is no such number.
bool parse_seconds(const std::string& text, double low, double high, unsigned long& ms) {
    // strtod leaves `end` at the first character it did not read: at the start of the text when
    // there is no number, and at the "s" of "5s", which is refused too.
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // The range test is negated as a whole because strtod also accepts "nan": each comparison with
    // it is false, so the negation refuses it. On this path `ms` keeps the value the caller gave
    // it, such as a default.
    if (end == text.c_str() || *end != '\0' || !(seconds >= low && seconds <= high)) {
        return false;
    }
    // Adding 0.5 rounds to the nearest millisecond where the cast alone would cut off: 0.0006
    // seconds becomes 1.1 and then 1 ms, not 0.
    ms = static_cast<unsigned long>(seconds * 1000 + 0.5);
    return true;
}

// A command line word as a POSIX shell reads it back.
std::string shell_word(const std::string& word) {
    // An empty word has to be quoted as well, or the shell would drop it and the later words would
    // move up one place.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-./=:,+@%") == std::string::npos) {
        return word;
    }
    // Within single quotes a shell treats just the single quote itself as special, so that one
    // closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'. The
    // default parameters {} become '{}'.
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The arguments of a child (or of --in-process) after the check name.
std::vector<std::string> target_arguments(const CheckTarget& target) {
    // run_child_check reads these back by position, so the order and the count of seven must
    // change in both places, together with the minimum argument count in main.
    std::vector<std::string> args = {target.library,
                                     target.node_type,
                                     target.parameters_json,
                                     std::to_string(target.call_limit_ms),
                                     std::to_string(target.settle_ms),
                                     std::to_string(target.seed),
                                     target.show_outputs ? "1" : "0"};
    // The input files come last because their number varies: the child takes whatever follows the
    // seven fixed arguments as PORT=FILE.
    for (const plugin_check::InputFile& file : target.input_files) {
        args.push_back(file.port + "=" + file.path);
    }
    return args;
}

// %g drops trailing zeros, so 250 ms gives "0.25" and 20000 ms gives "20", both of which
// parse_seconds reads back.
std::string seconds_text(unsigned long ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ms / 1000.0);
    return text;
}

// The command that runs `check` alone in one process with the same target.
std::string in_process_command(const CheckTarget& target, const std::string& check, bool call_timeout_given,
                               bool settle_given) {
#if defined(_WIN32)
    std::string command = "varnok-plugin-check";
#else
    std::string command = "gdb --args varnok-plugin-check";
#endif
    // The seed is spelled out even when it was drawn at random, so that the rerun works from the
    // same one. The two time options appear just when the user gave them.
    command += " --in-process " + check + " --seed " + std::to_string(target.seed);
    if (call_timeout_given) {
        command += " --call-timeout " + seconds_text(target.call_limit_ms);
    }
    if (settle_given) {
        command += " --settle " + seconds_text(target.settle_ms);
    }
    for (const plugin_check::InputFile& file : target.input_files) {
        command += " --input " + shell_word(file.port + "=" + file.path);
    }
    // The parameters usually hold braces and double quotes, which a shell would alter, so all
    // three words go through shell_word.
    command += " " + shell_word(target.library) + " " + shell_word(target.node_type) + " " +
               shell_word(target.parameters_json);
    return command;
}

// Mixes two random draws with the clock, so runs still differ on a platform whose random_device
// repeats its sequence. The modulo keeps the seed below 10^12, at most twelve digits to copy into
// --seed.
std::uint64_t fresh_seed() {
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return ((high << 32) ^ device() ^ now) % 1000000000000ull;
}

// Rebuilds the target that target_arguments flattened and runs the check. As the function is
// marked noreturn, run_check has to end the process itself; coming back from it would be undefined
// behaviour.
[[noreturn]] void run_child_check(const std::vector<std::string>& args, std::size_t first, const std::string& check) {
    // args[first...]: LIBRARY NODE_TYPE PARAMETERS_JSON CALL_LIMIT_MS SETTLE_MS SEED SHOW_OUTPUTS [PORT=FILE...]
    CheckTarget target;
    target.library = args[first];
    target.node_type = args[first + 1];
    target.parameters_json = args[first + 2];
    // These numbers were written by std::to_string in the parent, so they are converted without an
    // end pointer. The seed needs strtoull because unsigned long has 32 bits on Windows.
    target.call_limit_ms = std::strtoul(args[first + 3].c_str(), nullptr, 10);
    target.settle_ms = std::strtoul(args[first + 4].c_str(), nullptr, 10);
    target.seed = std::strtoull(args[first + 5].c_str(), nullptr, 10);
    target.show_outputs = args[first + 6] == "1";
    for (std::size_t i = first + 7; i < args.size(); ++i) {
        // Splits at the first '=', as main does for --input, so a path may hold more of them:
        // in=a=b.bin gives port "in" and path "a=b.bin".
        const std::size_t equals = args[i].find('=');
        target.input_files.push_back({args[i].substr(0, equals), args[i].substr(equals + 1)});
    }
    const plugin_check::CheckInfo* info = plugin_check::find_check(check);
    // Status 3 lies outside the 0 and 1 that read_child accepts from a check, so the parent files
    // it as a finding instead of taking it for a pass.
    if (info == nullptr) {
        std::_Exit(3);
    }
    plugin_check::run_check(*info, target);
}

}  // namespace

// Runs in one of three ways: as a child that does one check, as a single check in this process, or
// as the parent that starts a child per check, gathers their lines in one Report and writes it.
// The parent goes on after a failing or crashing child, since the failure is just a filed finding.
int main(int argc, char** argv) {
    const std::vector<std::string> args = plugin_check::utf8_arguments(argc, argv);
    // Tested before the options are parsed, because the child's arguments are positional and the
    // parser below would refuse the flag as an unknown option.
    if (args.size() >= 2 && args[1] == child_flag) {
        plugin_check::prepare_child();
        // Ten is the program, the flag, the check name and the seven fixed target arguments. The
        // check keeps args[3] to args[9] readable in run_child_check.
        if (args.size() < 10) {
            return 2;
        }
        run_child_check(args, 3, args[2]);
    }

    bool json = false;
    bool show_outputs = false;
    bool seed_given = false;
    bool call_timeout_given = false;
    bool settle_given = false;
    std::string junit;
    std::string in_process;
    unsigned long timeout_ms = 20000;
    CheckTarget target;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--json") {
            json = true;
        } else if (arg == "--show-outputs") {
            show_outputs = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--timeout") {
            // The order of the two tests matters: `++i` runs just when a value follows, so an
            // option at the very end is refused without reading past the arguments.
            if (!has_value || !parse_seconds(args[++i], 1, 3600, timeout_ms)) {
                return usage_error("--timeout takes 1 to 3600 seconds");
            }
        } else if (arg == "--call-timeout") {
            if (!has_value || !parse_seconds(args[++i], 0.1, 3600, target.call_limit_ms)) {
                return usage_error("--call-timeout takes 0.1 to 3600 seconds");
            }
            call_timeout_given = true;
        } else if (arg == "--settle") {
            if (!has_value || !parse_seconds(args[++i], 0, 60, target.settle_ms)) {
                return usage_error("--settle takes 0 to 60 seconds");
            }
            settle_given = true;
        } else if (arg == "--seed") {
            char* end = nullptr;
            // Without a value the option's own text stands in, so that strtoull has a string to
            // read; the `!has_value` test then refuses it.
            const std::string& text = has_value ? args[++i] : arg;
            target.seed = std::strtoull(text.c_str(), &end, 10);
            // The minus sign is refused by hand because strtoull accepts it and wraps: -1 would
            // become 18446744073709551615.
            if (!has_value || text.empty() || text[0] == '-' || *end != '\0') {
                return usage_error("--seed takes a number from 0 to 18446744073709551615");
            }
            seed_given = true;
        } else if (arg == "--input") {
            // A missing value gives npos, which ends the test below before args[i + 1] is read. An
            // empty port ("=f") or an empty file ("in=") is refused as well.
            const std::size_t equals = has_value ? args[i + 1].find('=') : std::string::npos;
            if (equals == std::string::npos || equals == 0 || equals + 1 == args[i + 1].size()) {
                return usage_error("--input takes PORT=FILE");
            }
            const std::string& value = args[++i];
            plugin_check::InputFile file{value.substr(0, equals), value.substr(equals + 1)};
            try {
                // The content is dropped here; the call is made for its exception, so that an
                // unreadable file is a usage error before a child has started.
                plugin_check::read_file(file.path);
            } catch (const std::exception& error) {
                return usage_error(std::string("--input ") + value + ": " + error.what());
            }
            target.input_files.push_back(file);
        } else if (arg == "--junit") {
            if (!has_value) {
                return usage_error("--junit needs a file");
            }
            junit = args[++i];
        } else if (arg == "--in-process") {
            if (!has_value) {
                return usage_error("--in-process needs the name of a check");
            }
            in_process = args[++i];
        } else if (arg == "--") {
            // Everything after "--" is positional, which lets a library path begin with a dash.
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
            // Reached just while no positional word has been seen: later words with a leading dash
            // that match no option count as positional. A lone "-" is positional too.
            return usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        return usage_error("expected LIBRARY NODE_TYPE [PARAMETERS_JSON]");
    }
    target.library = positional[0];
    target.node_type = positional[1];
    target.parameters_json = positional.size() == 3 ? positional[2] : "{}";
    target.show_outputs = show_outputs;
    // Waits until the loop is done because --timeout may stand anywhere on the command line. The
    // default of 20000 ms gives 6666 ms per call, so a blocked call can be reported from inside
    // the child before the parent stops it.
    if (!call_timeout_given) {
        // A call that holds the interpreter lock may take a third of the check's time before the
        // child reports it as a hang or a deadlock itself.
        target.call_limit_ms = timeout_ms / 3;
    }
    // Drawn once, before the children start, so they all share the seed that the report and the
    // rerun command show.
    if (!seed_given) {
        target.seed = fresh_seed();
    }

    if (!in_process.empty()) {
        const plugin_check::CheckInfo* check = plugin_check::find_check(in_process);
        if (check == nullptr) {
            return usage_error("--in-process: no check is named " + in_process);
        }
        std::printf("varnok-plugin-check: check %s of node type '%s' in %s, in this process (seed %llu)\n",
                    in_process.c_str(), plugin_check::printable(target.node_type).c_str(),
                    plugin_check::printable(target.library).c_str(), static_cast<unsigned long long>(target.seed));
        // No parent watches this run, so the --timeout limit on a whole process does not apply. As
        // in run_child_check, run_check is relied on not to return; otherwise the loop over all
        // checks would follow.
        target.in_process = true;
        plugin_check::run_check(*check, target);
    }

    const std::string self = plugin_check::self_path(args.empty() ? "varnok-plugin-check" : args[0]);
    plugin_check::Report report;
    report.library = target.library;
    report.node_type = target.node_type;
    report.parameters_json = target.parameters_json;
    report.seed = target.seed;
    bool handshake_passed = false;
    // The order of check_list carries meaning: index 0 decides `handshake_passed`, index 1 has to
    // deliver the ports, and everything from index 2 on depends on both.
    for (std::size_t c = 0; c < plugin_check::check_count; ++c) {
        plugin_check::CheckOutcome outcome;
        outcome.name = plugin_check::check_list[c].name;
        outcome.covers = plugin_check::check_list[c].covers;
        // Every check after the first two drives the node through its ports.
        if ((c >= 1 && !handshake_passed) || (c >= 2 && !report.ports_discovered)) {
            // A skipped check keeps this result unless a finding is filed under its name, and
            // all_passed does not count it as a pass.
            outcome.result = plugin_check::Result::skip;
            report.checks.push_back(outcome);
            continue;
        }
        // Index 2 is the first one reached with the ports known, so the names are compared once.
        // If the ports were not discovered, the `continue` above has already left.
        if (c == 2) {
            // The files --input gives must name input ports of the node.
            for (const plugin_check::InputFile& file : target.input_files) {
                bool found = false;
                for (const plugin_check::Port& port : report.ports) {
                    // The child reports port names in their printable form, so the name from the
                    // command line has to be converted the same way before the two can match.
                    found = found || (port.direction == "input" && port.name == plugin_check::printable(file.port));
                }
                if (!found) {
                    return usage_error("--input " + file.port + "=" + file.path + ": the node has no input port " +
                                       "named '" + file.port + "'");
                }
            }
        }
        // A copy, so that `target` keeps what the user asked for while this child gets its own
        // output setting.
        CheckTarget child_target = target;
        // Only the life check shows what the node emitted: the others make the same calls.
        child_target.show_outputs = show_outputs && outcome.name == "life";
        // The check name sits at index 2 and the target starts at index 3, the positions main uses
        // when it runs as the child.
        std::vector<std::string> child_args = {self, child_flag, outcome.name};
        for (const std::string& arg : target_arguments(child_target)) {
            child_args.push_back(arg);
        }
        const ChildResult child = plugin_check::run_child(child_args, timeout_ms);
        plugin_check::read_child(child, timeout_ms, outcome.name,
                                 in_process_command(target, outcome.name, call_timeout_given, settle_given), report);
        outcome.result = plugin_check::Result::ran;
        // Findings about the process itself, such as a crash or a timeout, are filed under the
        // same name by read_child and so fail the handshake too; warnings do not.
        if (c == 0) {
            handshake_passed = report.filed.count(outcome.name) == 0;
        }
        report.checks.push_back(outcome);
    }
    // Must come before the writers and all_passed, which read the verdicts and findings that this
    // copies into each outcome.
    report.settle_results();
    if (json) {
        plugin_check::write_json(report, show_outputs);
    } else {
        plugin_check::write_text(report, show_outputs);
    }
    // The report has already been printed by now, but an unwritable file still gives status 2,
    // even when all checks passed.
    if (!junit.empty() && !plugin_check::write_junit(report, junit)) {
        std::fprintf(stderr, "varnok-plugin-check: cannot write %s\n", junit.c_str());
        return 2;
    }
    return report.all_passed() ? 0 : 1;
}
