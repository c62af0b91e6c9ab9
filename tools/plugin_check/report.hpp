// The parent's report: what each check's child said, the verdicts, and the writers for people (text), scripts (JSON) and CI (JUnit).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/plugin_check/child_process.hpp"

namespace plugin_check {

enum class Result { pass, fail, skip, ran };

const char* result_name(Result result);

struct Finding {
    std::string reason;
    std::string fix;
};

struct Port {
    std::string direction, index, name, type, memory;
    bool optional = false;
};

// One emission, for --show-outputs: "OUTPUT" report lines of the life check.
struct Output {
    std::string call, port, type, size, first_bytes, texts;
};

struct CheckOutcome {
    std::string name;
    std::string covers;
    Result result = Result::skip;  // ran until every child's findings are in
    std::vector<Finding> findings;
    std::vector<Finding> warnings;  // a check with warnings alone passes
    std::vector<std::string> notes;
};

struct Report {
    std::string library;
    std::string node_type;
    std::string parameters_json;
    std::uint64_t seed = 0;
    std::vector<Port> ports;
    int is_source = -1;  // unknown until the ports check has run
    bool ports_discovered = false;
    std::vector<CheckOutcome> checks;
    std::vector<Output> outputs;
    // Findings by the check they belong to, from whichever child found them; one per key.
    std::map<std::string, std::vector<Finding>> filed;
    std::set<std::string> filed_keys;
    std::map<std::string, std::vector<std::string>> notes;
    std::map<std::string, std::vector<Finding>> warned;
    std::set<std::string> warned_keys;

    void file(const std::string& check, const std::string& key, const Finding& finding);
    // Every finding and note to its check, and each check's result.
    void settle_results();
    bool all_passed() const;
};

// Reads the child's report lines into `report`, then turns a crash, a timeout or an unexpected
// exit into a finding of the child's own check that names the call; `rerun` is the command that
// runs the same check in one process, for a debugger.
void read_child(const ChildResult& child, unsigned long timeout_ms, const std::string& check, const std::string& rerun,
                Report& report);

void write_text(const Report& report, bool show_outputs);
void write_json(const Report& report, bool show_outputs);
// A JUnit XML file: one test case per check. False when the file cannot be written.
bool write_junit(const Report& report, const std::string& path);

}  // namespace plugin_check
