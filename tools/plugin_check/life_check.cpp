// The life check family: open, process with each optional input absent and present, flush, close, destroy, and every status.
#include <string>

#include "core/status_text.hpp"
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/session.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {

namespace {

constexpr char family[] = "life";

// Why a failed call has no text: what last_error did, or that the table has none.
std::string missing_text(const plugin_node_v2& node, const char* text) {
    // Called only when the text is null or empty. The table is looked at first, since a missing
    // last_error leaves the text null as well.
    if (node.last_error == nullptr) {
        return "the node table has no last_error";
    }
    return text == nullptr ? "last_error returned null" : "last_error returned an empty text";
}

}  // namespace

plugin_status open_node(Session& session) {
    // A reference to the checker's own string, so the pointer taken from it below is valid
    // throughout the call.
    const std::string& parameters = session.checker.target().parameters_json;
    plugin_open_context_v2 open_context{};
    open_context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
    open_context.name = "plugin-check";
    open_context.parameters_json = parameters.c_str();
    open_context.run_dir = ".";
    open_context.device = "auto";
    return session.checker.guarded("open", false,
                                   [&] { return session.node.open(session.node.instance, &open_context); });
}

// Makes the records and the context before the call and ends both after it. Each call gets new
// ones, so a payload kept from an earlier call is never reused.
plugin_status run_process(Session& session, const std::string& call, std::uint64_t number, bool optional_present) {
    Checker& checker = session.checker;
    InputRecords& inputs = checker.payloads.make_records(session.inputs, call, number, optional_present);
    CallContext* context = checker.contexts.open(call, session.outputs, session.library);
    // data() of an empty vector need not be null; this way a node without inputs is sure to get
    // null with a count of 0.
    plugin_message_v2* records = inputs.records.empty() ? nullptr : inputs.records.data();
    const plugin_status status = checker.guarded(call, false, [&] {
        return session.node.process(session.node.instance, records, inputs.records.size(), checker_emit, context);
    });
    // Only after process has returned, as the plugin may emit and read its inputs until then.
    // Payloads it has not retained are gone after the second step.
    checker.contexts.expire(context);
    checker.payloads.call_returned(inputs);
    return status;
}

plugin_status run_flush(Session& session) {
    Checker& checker = session.checker;
    // A flush can emit but takes no inputs, so it needs a context and no payloads.
    CallContext* context = checker.contexts.open("flush", session.outputs, session.library);
    const plugin_status status = checker.guarded(
        "flush", false, [&] { return session.node.flush(session.node.instance, checker_emit, context); });
    checker.contexts.expire(context);
    return status;
}

// A non-zero status of `call` (one of the node's calls of `kind`: "open", "process", ...), explained
// with last_error, asked under the lock stand-in once, as the host asks. Each kind is reported once.
void check_status(Session& session, const std::string& call, const char* kind, plugin_status status) {
    // On success last_error is not asked at all.
    if (status == PLUGIN_STATUS_OK) {
        return;
    }
    Checker& checker = session.checker;
    const plugin_node_v2& node = session.node;
    // Points to memory of the plugin, so all uses below come before any further call on the node.
    const char* text = nullptr;
    if (node.last_error != nullptr) {
        text = checker.guarded("last_error after " + call, true, [&] { return node.last_error(node.instance); });
    }
    const std::string message = varnok::host::status_error_text(status, text);
    // The id holds the kind and not the call: failures of process calls 1 and 4 both go under
    // "status:process", while the message names the call.
    checker.fail(family, std::string("status:") + kind, call + " failed: " + message,
                 "a node that passes this check accepts the checker's input (sixteen float32 samples of 0.25 on "
                 "every input); give PARAMETERS_JSON that makes it do so, or fix the call");
    // A second finding besides the status itself. A null or empty text has nothing to test for
    // UTF-8, so at most one of the two branches reports.
    if (text == nullptr || text[0] == '\0') {
        checker.fail(family, "no-last-error",
                     "status " + std::to_string(status) + " without a last_error text after " + call + ": " +
                         missing_text(node, text) + ", so the host's RuntimeError says only '" + message + "'",
                     "keep a text saying why before returning a non-zero status, and return it from last_error (it "
                     "must stay valid until the next call on the node)");
    } else if (!is_utf8(text, std::char_traits<char>::length(text))) {
        checker.fail(family, "last-error-utf8",
                     "the last_error text after " + call + " is not valid UTF-8: the host cannot turn it into a "
                     "Python string, so the failure surfaces as a decoding error instead",
                     "return UTF-8 texts from last_error");
    }
}

void check_life(Checker& checker) {
    Session session(checker);
    // The order matters: discover runs only on a session that has started.
    if (!start_session(session) || !discover(session)) {
        return;
    }
    // Affects only the wording of the call names; presence alternates either way.
    bool any_optional = false;
    for (const varnok::host::PortDescriptor& port : session.inputs) {
        any_optional = any_optional || port.optional;
    }
    const plugin_status opened = open_node(session);
    check_status(session, "open", "open", opened);
    // After a failed open the node gets no process, flush or close, only destroy.
    if (opened == PLUGIN_STATUS_OK) {
        for (int k = 1; k <= 6; ++k) {
            // Odd calls have the optional inputs and even ones do not: present in 1, 3 and 5,
            // absent in 2, 4 and 6. Each state thus also follows the other.
            const bool optional_present = (k % 2) == 1;
            std::string call = "process call " + std::to_string(k);
            if (any_optional) {
                call += optional_present ? " (optional inputs present)" : " (optional inputs absent)";
            }
            // A failed call does not end the loop; the remaining calls, flush and close still run.
            check_status(session, call, "process",
                         run_process(session, call, static_cast<std::uint64_t>(k), optional_present));
        }
        check_status(session, "flush", "flush", run_flush(session));
        const plugin_status closed =
            checker.guarded("close", false, [&] { return session.node.close(session.node.instance); });
        check_status(session, "close", "close", closed);
    }
    // Needed whether or not open succeeded, because the instance exists since the handshake. It
    // follows the last check_status, which still uses the instance.
    destroy(session);
    // Only the input payload check waits for late releases; the others report nothing about them.
    if (checker.running_check() == "input_payloads") {
        // Comes after destroy so that releases made there count as in time; threads of the plugin
        // get up to 2 seconds more.
        checker.payloads.report_unbalanced(checker, 2000);
    }
}

}  // namespace plugin_check
