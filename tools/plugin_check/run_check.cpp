// The list of checks and the dispatch of one check in its child process.
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/checks.hpp"
#include "tools/plugin_check/session.hpp"

namespace plugin_check {

constexpr CheckInfo check_list[] = {
    {CheckId::handshake, "handshake", "load, version, features, create and the node table", check_handshake},
    {CheckId::ports, "ports", "port descriptors, unique names, UTF-8 texts", check_ports},
    {CheckId::life, "life",
     "open, process over each subset of the optional inputs and with inputs of 0, 1, 333, page + 1 and "
     "1 MiB bytes, flush, close, destroy; every emit and status",
     check_life},
    {CheckId::emit_context, "emit_context", "emits only during their own call and from one thread at a time",
     check_life},
    {CheckId::input_payloads, "input_payloads",
     "every retain of an input payload released once, none after the last, none without a retain", check_life},
    {CheckId::input_memory, "input_memory",
     "input payloads, records and texts only read during their call, payloads after it only while "
     "retained",
     check_life},
    {CheckId::adopted_payloads, "adopted_payloads",
     "adopted payload bytes unchanged from their emit until their release", check_life},
    {CheckId::last_error, "last_error",
     "each failure's text in memory the node owns, its own and not an earlier one's, right when two "
     "threads share the node",
     check_life},
    {CheckId::close_at_destruction, "close_at_destruction",
     "close and destroy return while the interpreter lock is held", check_close_at_destruction},
};
const std::size_t check_count = sizeof(check_list) / sizeof(check_list[0]);

namespace {

// check_info finds a check by its identity's position in the list.
constexpr bool in_identity_order() {
    for (std::size_t i = 0; i < sizeof(check_list) / sizeof(check_list[0]); ++i) {
        if (static_cast<std::size_t>(check_list[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_identity_order(), "check_list is in CheckId order");

}  // namespace

const CheckInfo& check_info(CheckId id) noexcept { return check_list[static_cast<std::size_t>(id)]; }

const CheckInfo* find_check(const std::string& name) noexcept {
    for (const CheckInfo& check : check_list) {
        if (name == check.name) {
            return &check;
        }
    }
    return nullptr;
}

[[noreturn]] void run_check(const CheckInfo& check, const CheckTarget& target) {
    // Never destroyed: plugin threads may call into it until the process ends.
    Checker* checker = new Checker(check.id, target);
    // The life checks share one script (check_life): each check's child reports what it sees of all
    // of them, filed under the check each finding belongs to.
    check.run(*checker);
    checker->finish();
}

}  // namespace plugin_check
