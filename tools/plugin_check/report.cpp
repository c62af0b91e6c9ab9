// Report reading and writing: child report lines in, the text report, the JSON object and the JUnit file out.
#include "tools/plugin_check/report.hpp"

#include <algorithm>
#include <cstdio>

#include "tools/plugin_check/text.hpp"

#if defined(_WIN32)
#include "core/utf16_windows.hpp"
#endif

namespace plugin_check {

// The switch has no default, so a compiler can warn about a new enumerator without a name. The
// last return serves values outside the enumeration.
const char* result_name(Result result) {
    switch (result) {
        case Result::pass: return "pass";
        case Result::fail: return "fail";
        case Result::skip: return "skip";
        case Result::ran: return "ran";
    }
    return "ran";
}

// The first finding for a check and key wins and later ones are dropped; the ones kept stay in the
// order they were filed. The tab joins the two parts, as in "ports", tab, "duplicate:input port
// 1".
void Report::file(const std::string& check, const std::string& key, const Finding& finding) {
    if (filed_keys.insert(check + "\t" + key).second) {
        filed[check].push_back(finding);
    }
}

// Copies what was filed by name into each outcome and turns `ran` into pass or fail. A skipped
// check stays skipped unless findings exist for it.
void Report::settle_results() {
    for (CheckOutcome& outcome : checks) {
        // operator[] adds an empty entry for a check without findings. After this a count on
        // `filed` no longer tells whether a check failed, so main makes its handshake test before.
        outcome.findings = filed[outcome.name];
        outcome.warnings = warned[outcome.name];
        outcome.notes = notes[outcome.name];
        if (!outcome.findings.empty()) {
            outcome.result = Result::fail;
        } else if (outcome.result == Result::ran) {
            outcome.result = Result::pass;
        }
    }
}

// Anything but a pass counts against the result, skips included. An empty list gives true.
bool Report::all_passed() const {
    return std::all_of(checks.begin(), checks.end(), [](const CheckOutcome& c) { return c.result == Result::pass; });
}

// First turns the child's report lines into entries of the report, then adds a finding if the
// process itself ended badly. Lines written before a crash are thus kept, and the last phase among
// them tells where it happened.
void read_child(const ChildResult& child, unsigned long timeout_ms, const std::string& check, const std::string& rerun,
                Report& report) {
    std::string last_phase;
    bool any_finding = false;
    std::size_t crash_number = 0;
    std::size_t start = 0;
    const std::string& out = child.output;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // A child that dies may leave its last line without a newline; that line is still read,
        // and `start` then moves past the end and stops the loop.
        if (end == std::string::npos) {
            end = out.size();
        }
        std::string line = out.substr(start, end - start);
        start = end + 1;
        // Text-mode output on Windows ends lines with a carriage return and a newline. Left in
        // place, the return would stick to the last field and "1" would no longer compare equal.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Lines with an unknown tag or too few fields are passed over, so other text in the output
        // does no harm. `f[0]` is read without a size check, so the split has to give at least one
        // field even for an empty line.
        const std::vector<std::string> f = split_report_line(line);
        if (f[0] == "PHASE" && f.size() >= 2) {
            last_phase = f[1];
        } else if (f[0] == "FAIL" && f.size() >= 5) {
            report.file(f[1], f[2], {f[3], f[4]});
            // Set even when the finding was dropped as a repeat: it records that the child gave a
            // reason for exit status 1.
            any_finding = true;
        } else if (f[0] == "WARN" && f.size() >= 5) {
            // Warnings have a key set apart from that of the findings, so a warning and a finding
            // with the same key are both kept.
            if (report.warned_keys.insert(f[1] + "\t" + f[2]).second) {
                report.warned[f[1]].push_back({f[3], f[4]});
            }
        } else if (f[0] == "NOTE" && f.size() >= 3) {
            std::vector<std::string>& notes = report.notes[f[1]];
            // Notes carry no key, so a repeat is recognised by its text.
            if (std::find(notes.begin(), notes.end(), f[2]) == notes.end()) {
                notes.push_back(f[2]);
            }
        } else if (f[0] == "PORT" && f.size() >= 7) {
            // Index and texts stay the strings the child sent; just the optional flag is
            // converted.
            report.ports.push_back({f[1], f[2], f[3], f[4], f[5], f[6] == "1"});
        } else if (f[0] == "DISCOVERED") {
            report.ports_discovered = true;
        } else if (f[0] == "SOURCE" && f.size() >= 2) {
            // The writers read a negative value as unknown, so 0 is a real "no" from the plugin.
            report.is_source = f[1] == "1" ? 1 : 0;
        } else if (f[0] == "OUTPUT" && f.size() >= 7) {
            report.outputs.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
        }
    }
    // With a last phase of "is_source" the text is "during is_source". Without a PHASE line the
    // process ended before it announced a plugin call, and the advice points to the loading of the
    // library.
    const std::string during = last_phase.empty() ? "before its first plugin call" : "during " + last_phase;
    const std::string debug = "find the fault " +
                              (last_phase.empty() ? std::string("while the library loads") : "in " + last_phase) +
                              ": run this check in one process under a debugger, `" + rerun +
                              "`, or with a sanitizer build of the plugin";
    // Collects what is wrong with the process as a whole, apart from what the check reported
    // itself. The outcomes exclude one another, so it gets one entry at most.
    std::vector<Finding> own;
    switch (child.outcome) {
        case ChildResult::Outcome::not_started:
            own.push_back({"the check could not be started: " + child.error, "see the reason"});
            break;
        case ChildResult::Outcome::crashed:
            own.push_back({"the check crashed with " + crash_name(child.code) + " " + during, debug});
            break;
        case ChildResult::Outcome::timed_out:
            own.push_back({"the check did not finish within " + std::to_string(timeout_ms / 1000) +
                               " s and was stopped " + during,
                           "make sure no call blocks indefinitely"});
            break;
        case ChildResult::Outcome::exited:
            // 0 and 1 are the statuses a check ends with by itself. Others mean that something
            // else ended the process, for example plugin code calling exit(5).
            if (child.code != 0 && child.code != 1) {
                own.push_back({"the check ended with exit status " + std::to_string(child.code) + " " + during,
                               "do not call exit or abort from plugin code"});
            } else if (child.code == 1 && !any_finding) {
                own.push_back({"the check failed without a reason", "report this to the host's developers"});
            }
            break;
    }
    for (const Finding& finding : own) {
        // The "child:" prefix sets these keys apart from those of the check's own findings, so a
        // crash is added after what was reported before it.
        report.file(check, "child:" + std::to_string(crash_number++), finding);
    }
}

namespace {

// Adds the quotes as well. Text from the command line must go through printable first; port texts
// arrive from the child already converted.
std::string json_text(const std::string& printable_text) { return "\"" + json_escape(printable_text) + "\""; }

void counts(const Report& report, int& passed, int& failed, int& skipped) {
    // The comparisons add 0 or 1. A check still marked `ran` is in none of the three counts, so
    // the results have to be settled first for the sums to match the list.
    passed = failed = skipped = 0;
    for (const CheckOutcome& check : report.checks) {
        passed += check.result == Result::pass;
        failed += check.result == Result::fail;
        skipped += check.result == Result::skip;
    }
}

std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Works character by character, so an ampersand it adds is not escaped a second time. The
        // apostrophe may stay because write_junit puts attributes in double quotes, and the bytes
        // of multi-byte UTF-8 characters match none of the cases.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

void write_text(const Report& report, bool show_outputs) {
    std::printf("varnok-plugin-check: node type '%s' in %s\n", printable(report.node_type).c_str(),
                printable(report.library).c_str());
    // The section is left out when nothing was learned about the ports. A node without ports whose
    // source flag is known still gets it, with "(none)".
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
    std::printf("seed: %llu\n", static_cast<unsigned long long>(report.seed));
    if (show_outputs) {
        std::printf("outputs:\n");
        for (const Output& output : report.outputs) {
            // The size is text here, so the singular is chosen by comparing with "1". The
            // separators appear just when there are bytes or texts to follow them.
            std::printf("  %s: %s type '%s', %s %s%s%s%s%s\n", output.call.c_str(), output.port.c_str(),
                        output.type.c_str(), output.size.c_str(), output.size == "1" ? "byte" : "bytes",
                        output.first_bytes.empty() ? "" : ": ", output.first_bytes.c_str(),
                        output.texts.empty() ? "" : "; ", output.texts.c_str());
        }
        if (report.outputs.empty()) {
            std::printf("  (none)\n");
        }
    }
    for (const CheckOutcome& check : report.checks) {
        if (check.result == Result::pass) {
            std::printf("PASS %s: %s\n", check.name.c_str(), check.covers.c_str());
        } else if (check.result == Result::skip) {
            std::printf("SKIP %s: needs a passing handshake and port discovery\n", check.name.c_str());
        } else {
            // The first finding carries the FAIL mark and the others are indented beneath it, so
            // counting FAIL lines counts failed checks.
            for (std::size_t i = 0; i < check.findings.size(); ++i) {
                std::printf("%s %s: %s; change: %s\n", i == 0 ? "FAIL" : "    ", check.name.c_str(),
                            check.findings[i].reason.c_str(), check.findings[i].fix.c_str());
            }
        }
        // Warnings and notes are printed under any verdict, so a passing check can have them too.
        for (const Finding& warning : check.warnings) {
            std::printf("     %s: warning: %s; change: %s\n", check.name.c_str(), warning.reason.c_str(),
                        warning.fix.c_str());
        }
        for (const std::string& note : check.notes) {
            std::printf("     %s: note: %s\n", check.name.c_str(), note.c_str());
        }
    }
    int passed, failed, skipped;
    counts(report, passed, failed, skipped);
    std::printf("summary: %d checks, %d passed, %d failed, %d skipped\n", passed + failed + skipped, passed, failed,
                skipped);
}

// Builds the whole object in one string and writes it at the end with a newline. Port indexes and
// output sizes go in without quotes, so the child has to send them as plain decimal numbers.
void write_json(const Report& report, bool show_outputs) {
    std::string out = "{\"library\":" + json_text(printable(report.library)) +
                      ",\"node_type\":" + json_text(printable(report.node_type)) +
                      ",\"parameters_json\":" + json_text(printable(report.parameters_json)) +
                      ",\"seed\":" + std::to_string(report.seed);
    std::string inputs, outputs;
    for (const Port& port : report.ports) {
        // The child sends all ports in one list, and JSON has one per direction. Taking the list
        // by reference lets the same code add the comma and the entry to either.
        std::string& list = port.direction == "input" ? inputs : outputs;
        list += (list.empty() ? "" : ",");
        list += "{\"index\":" + port.index + ",\"name\":" + json_text(port.name) +
                ",\"type_name\":" + json_text(port.type) + ",\"memory\":" + json_text(port.memory) +
                ",\"optional\":" + (port.optional ? "true" : "false") + "}";
    }
    out += ",\"inputs\":[" + inputs + "],\"outputs\":[" + outputs + "],\"is_source\":";
    // A negative value becomes null, so a reader can tell "not known" from false.
    out += report.is_source < 0 ? "null" : (report.is_source == 1 ? "true" : "false");
    if (show_outputs) {
        // Named "emitted" because "outputs" already holds the output ports. The key is missing
        // altogether without --show-outputs, while an empty list means that nothing was recorded.
        out += ",\"emitted\":[";
        for (std::size_t i = 0; i < report.outputs.size(); ++i) {
            const Output& o = report.outputs[i];
            out += (i == 0 ? "" : ",");
            out += "{\"call\":" + json_text(o.call) + ",\"port\":" + json_text(o.port) +
                   ",\"type\":" + json_text(o.type) + ",\"size\":" + o.size +
                   ",\"first_bytes\":" + json_text(o.first_bytes) + ",\"texts\":" + json_text(o.texts) + "}";
        }
        out += "]";
    }
    out += ",\"checks\":[";
    for (std::size_t c = 0; c < report.checks.size(); ++c) {
        const CheckOutcome& check = report.checks[c];
        out += (c == 0 ? "" : ",");
        out += "{\"name\":" + json_text(check.name) + ",\"result\":" + json_text(result_name(check.result)) +
               ",\"findings\":[";
        for (std::size_t i = 0; i < check.findings.size(); ++i) {
            out += (i == 0 ? "" : ",");
            out += "{\"reason\":" + json_text(check.findings[i].reason) +
                   ",\"fix\":" + json_text(check.findings[i].fix) + "}";
        }
        out += "],\"warnings\":[";
        for (std::size_t i = 0; i < check.warnings.size(); ++i) {
            out += (i == 0 ? "" : ",");
            out += "{\"reason\":" + json_text(check.warnings[i].reason) +
                   ",\"fix\":" + json_text(check.warnings[i].fix) + "}";
        }
        out += "],\"notes\":[";
        for (std::size_t i = 0; i < check.notes.size(); ++i) {
            // The parentheses are needed: `+` binds tighter than `?:`, so without them the first
            // note would add an empty text instead of itself.
            out += (i == 0 ? "" : ",") + json_text(check.notes[i]);
        }
        out += "]}";
    }
    int passed, failed, skipped;
    counts(report, passed, failed, skipped);
    out += "],\"summary\":{\"passed\":" + std::to_string(passed) + ",\"failed\":" + std::to_string(failed) +
           ",\"skipped\":" + std::to_string(skipped) + "}}\n";
    std::fputs(out.c_str(), stdout);
}

// Returns false if the file cannot be opened, written in full or closed; main then reports the
// path and ends with status 2.
bool write_junit(const Report& report, const std::string& path) {
    int passed, failed, skipped;
    counts(report, passed, failed, skipped);
    // Already escaped here and used as it is in two attributes below; escaping it again would
    // garble a node type that contains an ampersand.
    const std::string suite = "varnok-plugin-check." + xml_text(printable(report.node_type));
    // Crashes and timeouts are findings like the rest, so they count as failures and the errors
    // attribute stays 0. After settle_results a check is failed exactly when it has findings, so
    // the failure count matches the failure elements written below.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"" + suite +
                      "\" tests=\"" + std::to_string(report.checks.size()) + "\" failures=\"" + std::to_string(failed) +
                      "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\">\n";
    out += "<properties><property name=\"library\" value=\"" + xml_text(printable(report.library)) +
           "\"/><property name=\"seed\" value=\"" + std::to_string(report.seed) + "\"/></properties>\n";
    for (const CheckOutcome& check : report.checks) {
        out += "<testcase classname=\"" + suite + "\" name=\"" + xml_text(check.name) + "\">";
        if (check.result == Result::skip) {
            out += "<skipped message=\"needs a passing handshake and port discovery\"/>";
        }
        if (!check.findings.empty()) {
            // One failure per test case, the first finding its message, every finding in its body.
            out += "<failure message=\"" + xml_text(check.findings[0].reason) + "\">";
            for (const Finding& finding : check.findings) {
                out += xml_text(finding.reason) + "\nchange: " + xml_text(finding.fix) + "\n";
            }
            out += "</failure>";
        }
        // A passing test case gets this element too, so warnings and notes are not lost when
        // nothing failed.
        if (!check.notes.empty() || !check.warnings.empty()) {
            out += "<system-out>";
            for (const Finding& warning : check.warnings) {
                out += "warning: " + xml_text(warning.reason) + "; change: " + xml_text(warning.fix) + "\n";
            }
            for (const std::string& note : check.notes) {
                out += "note: " + xml_text(note) + "\n";
            }
            out += "</system-out>";
        }
        out += "</testcase>\n";
    }
    out += "</testsuite>\n</testsuites>\n";
#if defined(_WIN32)
    // The path is held as UTF-8, which the narrow fopen on Windows would read in the current code
    // page, so it is converted and opened with the wide call.
    std::wstring wide;
    varnok::host::to_utf16(path.c_str(), wide);
    std::FILE* file = _wfopen(wide.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
    if (file == nullptr) {
        return false;
    }
    // Fewer bytes than asked for means a failed write, for example on a full disk.
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, because buffered bytes may reach the disk just then and fail.
    return std::fclose(file) == 0 && written;
}

}  // namespace plugin_check
