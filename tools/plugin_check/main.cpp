// varnok-plugin-check: runs each check on a plugin node in a child process of its own and reports the findings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/child_process.hpp"
#include "tools/plugin_check/text.hpp"

namespace {

using plugin_check::ChildResult;

// The hidden first argument that makes the program run one check as a child.
constexpr char child_flag[] = "--run-check";

const char usage[] =
    "usage: varnok-plugin-check [--json] [--timeout SECONDS] [--settle SECONDS] LIBRARY NODE_TYPE [PARAMETERS_JSON]\n"
    "\n"
    "Loads LIBRARY as the Varnok host does, creates a node of NODE_TYPE with PARAMETERS_JSON\n"
    "(default {}), drives it through open, process, flush, close and destroy, and reports what\n"
    "the host would reject, lose or hang on. Each check runs in a child process that is stopped\n"
    "after SECONDS (default 20).\n"
    "\n"
    "  --json             one JSON object on standard output instead of the text report\n"
    "  --timeout SECONDS  time limit of each check (1 to 3600; default 20)\n"
    "  --settle SECONDS   how long each check waits after the node's last call for what plugin\n"
    "                     threads still do: late emits, retains and releases (0 to 60; default 0.25)\n"
    "\n"
    "Exit status: 0 when every check passes, 1 when any fails, 2 for usage errors.\n";

struct Finding {
    std::string reason;
    std::string fix;
};

struct Port {
    std::string direction, index, name, type, memory;
    bool optional = false;
};

struct CheckOutcome {
    std::string name;
    std::string covers;
    std::string result;  // "pass", "fail" or "skip" ("ran" until every child's findings are in)
    std::vector<Finding> findings;
    std::vector<std::string> notes;
};

struct Report {
    std::vector<Port> ports;
    int is_source = -1;  // unknown until the ports check has run
    bool ports_discovered = false;
    std::vector<CheckOutcome> checks;
    // Findings by the check they belong to, from whichever child found them; one per key.
    std::map<std::string, std::vector<Finding>> filed;
    std::set<std::string> filed_keys;
    std::map<std::string, std::vector<std::string>> notes;

    void file(const std::string& check, const std::string& key, const Finding& finding) {
        if (filed_keys.insert(check + "\t" + key).second) {
            filed[check].push_back(finding);
        }
    }
};

// Reads the child's report lines into `report`, then turns a crash, a timeout or an unexpected
// exit into a finding of the child's own check that names the call.
void read_child(const ChildResult& child, unsigned long timeout_ms, const std::string& check, Report& report) {
    std::string last_phase;
    bool any_finding = false;
    std::size_t crash_number = 0;
    std::size_t start = 0;
    const std::string& out = child.output;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::vector<std::string> f = plugin_check::split_report_line(line);
        if (f[0] == "PHASE" && f.size() >= 2) {
            last_phase = f[1];
        } else if (f[0] == "FAIL" && f.size() >= 5) {
            report.file(f[1], f[2], {f[3], f[4]});
            any_finding = true;
        } else if (f[0] == "NOTE" && f.size() >= 3) {
            std::vector<std::string>& notes = report.notes[f[1]];
            if (std::find(notes.begin(), notes.end(), f[2]) == notes.end()) {
                notes.push_back(f[2]);
            }
        } else if (f[0] == "PORT" && f.size() >= 7) {
            report.ports.push_back({f[1], f[2], f[3], f[4], f[5], f[6] == "1"});
        } else if (f[0] == "DISCOVERED") {
            report.ports_discovered = true;
        } else if (f[0] == "SOURCE" && f.size() >= 2) {
            report.is_source = f[1] == "1" ? 1 : 0;
        }
    }
    const std::string during = last_phase.empty() ? "before its first plugin call" : "during " + last_phase;
    const std::string rerun = "find the fault " + (last_phase.empty() ? std::string("while the library loads") : "in " + last_phase) +
                              ": run the checker under a debugger, or with a sanitizer build of the plugin";
    std::vector<Finding> own;
    switch (child.outcome) {
        case ChildResult::Outcome::not_started:
            own.push_back({"the check could not be started: " + child.error, "see the reason"});
            break;
        case ChildResult::Outcome::crashed:
            own.push_back({"the check crashed with " + plugin_check::crash_name(child.code) + " " + during, rerun});
            break;
        case ChildResult::Outcome::timed_out:
            own.push_back({"the check did not finish within " + std::to_string(timeout_ms / 1000) +
                               " s and was stopped " + during,
                           "make sure no call blocks indefinitely"});
            break;
        case ChildResult::Outcome::exited:
            if (child.code != 0 && child.code != 1) {
                own.push_back({"the check ended with exit status " + std::to_string(child.code) + " " + during,
                               "do not call exit or abort from plugin code"});
            } else if (child.code == 1 && !any_finding) {
                own.push_back({"the check failed without a reason", "report this to the host's developers"});
            }
            break;
    }
    for (const Finding& finding : own) {
        report.file(check, "child:" + std::to_string(crash_number++), finding);
    }
}

void print_text(const Report& report, const std::string& library, const std::string& node_type) {
    std::printf("varnok-plugin-check: node type '%s' in %s\n", plugin_check::printable(node_type).c_str(),
                plugin_check::printable(library).c_str());
    if (!report.ports.empty() || report.is_source >= 0) {
        std::printf("ports:\n");
        for (const Port& port : report.ports) {
            std::printf("  %-6s %s '%s' type '%s' memory %s%s\n", port.direction.c_str(), port.index.c_str(),
                        port.name.c_str(), port.type.c_str(), port.memory.c_str(),
                        port.optional ? " optional" : " required");
        }
        if (report.ports.empty()) {
            std::printf("  (none)\n");
        }
        if (report.is_source >= 0) {
            std::printf("is_source: %s\n", report.is_source == 1 ? "yes" : "no");
        }
    }
    int passed = 0, failed = 0, skipped = 0;
    for (const CheckOutcome& check : report.checks) {
        if (check.result == "pass") {
            ++passed;
            std::printf("PASS %s: %s\n", check.name.c_str(), check.covers.c_str());
        } else if (check.result == "skip") {
            ++skipped;
            std::printf("SKIP %s: needs a passing handshake and port discovery\n", check.name.c_str());
        } else {
            ++failed;
            for (std::size_t i = 0; i < check.findings.size(); ++i) {
                std::printf("%s %s: %s; change: %s\n", i == 0 ? "FAIL" : "    ", check.name.c_str(),
                            check.findings[i].reason.c_str(), check.findings[i].fix.c_str());
            }
        }
        for (const std::string& note : check.notes) {
            std::printf("     %s: note: %s\n", check.name.c_str(), note.c_str());
        }
    }
    std::printf("summary: %d checks, %d passed, %d failed, %d skipped\n", passed + failed + skipped, passed, failed,
                skipped);
}

std::string json_text(const std::string& printable_text) {
    return "\"" + plugin_check::json_escape(printable_text) + "\"";
}

void print_json(const Report& report, const std::string& library, const std::string& node_type,
                const std::string& parameters) {
    using plugin_check::printable;
    std::string out = "{\"library\":" + json_text(printable(library)) + ",\"node_type\":" +
                      json_text(printable(node_type)) + ",\"parameters_json\":" + json_text(printable(parameters));
    std::string inputs, outputs;
    for (const Port& port : report.ports) {
        std::string& list = port.direction == "input" ? inputs : outputs;
        list += (list.empty() ? "" : ",");
        list += "{\"index\":" + port.index + ",\"name\":" + json_text(port.name) + ",\"type_name\":" +
                json_text(port.type) + ",\"memory\":" + json_text(port.memory) +
                ",\"optional\":" + (port.optional ? "true" : "false") + "}";
    }
    out += ",\"inputs\":[" + inputs + "],\"outputs\":[" + outputs + "],\"is_source\":";
    out += report.is_source < 0 ? "null" : (report.is_source == 1 ? "true" : "false");
    out += ",\"checks\":[";
    int passed = 0, failed = 0, skipped = 0;
    for (std::size_t c = 0; c < report.checks.size(); ++c) {
        const CheckOutcome& check = report.checks[c];
        passed += check.result == "pass";
        failed += check.result == "fail";
        skipped += check.result == "skip";
        out += (c == 0 ? "" : ",");
        out += "{\"name\":" + json_text(check.name) + ",\"result\":" + json_text(check.result) + ",\"findings\":[";
        for (std::size_t i = 0; i < check.findings.size(); ++i) {
            out += (i == 0 ? "" : ",");
            out += "{\"reason\":" + json_text(check.findings[i].reason) + ",\"fix\":" +
                   json_text(check.findings[i].fix) + "}";
        }
        out += "],\"notes\":[";
        for (std::size_t i = 0; i < check.notes.size(); ++i) {
            out += (i == 0 ? "" : ",") + json_text(check.notes[i]);
        }
        out += "]}";
    }
    out += "],\"summary\":{\"passed\":" + std::to_string(passed) + ",\"failed\":" + std::to_string(failed) +
           ",\"skipped\":" + std::to_string(skipped) + "}}\n";
    std::fputs(out.c_str(), stdout);
}

int usage_error(const std::string& why) {
    std::fprintf(stderr, "varnok-plugin-check: %s\n%s", why.c_str(), usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = plugin_check::utf8_arguments(argc, argv);
    if (args.size() >= 2 && args[1] == child_flag) {
        // --run-check CHECK LIBRARY NODE_TYPE PARAMETERS_JSON CALL_LIMIT_MS SETTLE_MS SEED SHOW_OUTPUTS [PORT=FILE...]
        plugin_check::prepare_child();
        if (args.size() < 10) {
            return 2;
        }
        plugin_check::CheckTarget target;
        target.library = args[3];
        target.node_type = args[4];
        target.parameters_json = args[5];
        target.call_limit_ms = std::strtoul(args[6].c_str(), nullptr, 10);
        target.settle_ms = std::strtoul(args[7].c_str(), nullptr, 10);
        target.seed = std::strtoull(args[8].c_str(), nullptr, 10);
        target.show_outputs = args[9] == "1";
        for (std::size_t i = 10; i < args.size(); ++i) {
            const std::size_t equals = args[i].find('=');
            target.input_files.push_back({args[i].substr(0, equals), args[i].substr(equals + 1)});
        }
        plugin_check::run_check(args[2], target);
    }

    bool json = false;
    unsigned long timeout_ms = 20000;
    unsigned long settle_ms = 250;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--timeout") {
            if (i + 1 >= args.size()) {
                return usage_error("--timeout needs a number of seconds");
            }
            char* end = nullptr;
            const double seconds = std::strtod(args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || !(seconds >= 1 && seconds <= 3600)) {
                return usage_error("--timeout takes 1 to 3600 seconds");
            }
            timeout_ms = static_cast<unsigned long>(seconds * 1000);
        } else if (arg == "--settle") {
            if (i + 1 >= args.size()) {
                return usage_error("--settle needs a number of seconds");
            }
            char* end = nullptr;
            const double seconds = std::strtod(args[++i].c_str(), &end);
            if (end == args[i].c_str() || *end != '\0' || !(seconds >= 0 && seconds <= 60)) {
                return usage_error("--settle takes 0 to 60 seconds");
            }
            settle_ms = static_cast<unsigned long>(seconds * 1000 + 0.5);
        } else if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-' && positional.empty()) {
            return usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        return usage_error("expected LIBRARY NODE_TYPE [PARAMETERS_JSON]");
    }
    const std::string& library = positional[0];
    const std::string& node_type = positional[1];
    const std::string parameters = positional.size() == 3 ? positional[2] : "{}";
    const std::string self = plugin_check::self_path(args.empty() ? "varnok-plugin-check" : args[0]);
    // A call that holds the interpreter lock may take a third of the check's time before the
    // child reports it as a hang or a deadlock itself.
    const std::string call_limit = std::to_string(timeout_ms / 3);
    const std::string settle = std::to_string(settle_ms);

    Report report;
    bool handshake_passed = false;
    for (std::size_t c = 0; c < plugin_check::check_count; ++c) {
        CheckOutcome outcome;
        outcome.name = plugin_check::check_list[c].name;
        outcome.covers = plugin_check::check_list[c].covers;
        // Every check after the first two drives the node through its ports.
        if ((c >= 1 && !handshake_passed) || (c >= 2 && !report.ports_discovered)) {
            outcome.result = "skip";
            report.checks.push_back(outcome);
            continue;
        }
        std::vector<std::string> child_args = {self,  child_flag, outcome.name, library, node_type, parameters,
                                               call_limit, settle, "1", "0"};
        const ChildResult child = plugin_check::run_child(child_args, timeout_ms);
        read_child(child, timeout_ms, outcome.name, report);
        outcome.result = "ran";
        if (c == 0) {
            handshake_passed = report.filed.count(outcome.name) == 0;
        }
        report.checks.push_back(outcome);
    }
    for (CheckOutcome& outcome : report.checks) {
        outcome.findings = report.filed[outcome.name];
        outcome.notes = report.notes[outcome.name];
        if (!outcome.findings.empty()) {
            outcome.result = "fail";
        } else if (outcome.result == "ran") {
            outcome.result = "pass";
        }
    }
    if (json) {
        print_json(report, library, node_type, parameters);
    } else {
        print_text(report, library, node_type);
    }
    for (const CheckOutcome& check : report.checks) {
        if (check.result != "pass") {
            return 1;
        }
    }
    return 0;
}
