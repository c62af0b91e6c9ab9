// The list of checks and the dispatch of one check in its child process.
#include <cstdio>
#include <cstdlib>

#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/session.hpp"

namespace plugin_check {

const CheckInfo check_list[] = {
    {"handshake", "load, version, features, create and the node table"},
    {"ports", "port descriptors, unique names, UTF-8 texts"},
    {"life", "open, process over each subset of the optional inputs and with inputs of 0, 1, 333, page + 1 and 1 MiB bytes, flush, close, destroy; every emit and status"},
    {"emit_context", "emits only during their own call and from one thread at a time"},
    {"input_payloads", "every retain of an input payload released once, none after the last, none without a retain"},
    {"input_memory", "input payloads, records and texts only read during their call, payloads after it only while retained"},
    {"adopted_payloads", "adopted payload bytes unchanged from their emit until their release"},
    {"last_error", "each failure's text in memory the node owns, its own and not an earlier one's, right when two threads share the node"},
    {"close_at_destruction", "close and destroy return while the interpreter lock is held"},
};
const std::size_t check_count = sizeof(check_list) / sizeof(check_list[0]);

[[noreturn]] void run_check(const std::string& name, const CheckTarget& target) {
    // Never destroyed: plugin threads may call into it until the process ends.
    Checker* checker = new Checker(name, target);
    if (name == "handshake") {
        check_handshake(*checker);
    } else if (name == "ports") {
        check_ports(*checker);
    } else if (name == "life" || name == "emit_context" || name == "input_payloads" || name == "input_memory" ||
               name == "adopted_payloads" || name == "last_error") {
        // One script for these: each check's child reports what it sees of all of them.
        check_life(*checker);
    } else if (name == "close_at_destruction") {
        check_close_at_destruction(*checker);
    } else {
        std::fflush(stdout);
        std::_Exit(3);
    }
    checker->finish();
}

}  // namespace plugin_check
