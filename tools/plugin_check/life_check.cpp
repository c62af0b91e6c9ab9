// The life check family: open, process over each subset of the optional inputs and with inputs of odd sizes, flush, close, destroy, and every status.
#include <string>

#include "core/status_text.hpp"
#include "tools/plugin_check/guarded_memory.hpp"
#include "tools/plugin_check/input_plan.hpp"
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/session.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {

namespace {

constexpr CheckId family = CheckId::life;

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

plugin_status run_process(Session& session, const std::string& call, std::uint64_t number, const CallPlan& plan) {
    Checker& checker = session.checker;
    InputRecords& inputs = checker.payloads.make_records(session.inputs, call, number, plan.ports);
    CallContext* context = checker.contexts.open(call, session.outputs, session.library);
    checker.payloads.call_begins(inputs);
    const plugin_status status = checker.guarded(call + " (inputs: " + plan.inputs + ")", false, [&] {
        return session.node.process(session.node.instance, inputs.records, inputs.count, checker_emit, context);
    });
    scribble_stack();
    checker.contexts.expire(context);
    checker.payloads.call_returned(inputs);
    return status;
}

plugin_status run_flush(Session& session) {
    Checker& checker = session.checker;
    CallContext* context = checker.contexts.open("flush", session.outputs, session.library);
    const plugin_status status = checker.guarded("flush", false, [&] {
        return session.node.flush(session.node.instance, checker_emit, context);
    });
    scribble_stack();
    checker.contexts.expire(context);
    return status;
}

// A non-zero status of `call` (one of the node's calls of `kind`: "open", "process", ...), explained
// with last_error, asked under the lock stand-in once, as the host asks. Each kind is reported once.
void check_status(Session& session, const std::string& call, const char* kind, plugin_status status,
                  const CallPlan* plan) {
    if (plan != nullptr) {
        session.outcomes.push_back({call, plan, status, std::string()});
    }
    if (status == PLUGIN_STATUS_OK) {
        return;
    }
    const std::string refusable_inputs = plan != nullptr && !plan->well_formed ? plan->inputs : std::string();
    Checker& checker = session.checker;
    const plugin_node_v2& node = session.node;
    const char* text = nullptr;
    if (node.last_error != nullptr) {
        text = checker.guarded("last_error after " + call, true, [&] { return node.last_error(node.instance); });
    }
    const std::string message = varnok::host::status_error_text(status, text);
    if (!refusable_inputs.empty()) {
        // Inputs a node may refuse, as long as it says why.
        checker.note(family, call + " (inputs: " + refusable_inputs + ") was refused: " + message);
    } else {
        checker.fail(family, std::string("status:") + kind, call + " failed: " + message,
                     "a node that passes this check accepts the checker's input (sixteen float32 samples of 0.25 on "
                     "every input, or the files --input PORT=FILE gives); give PARAMETERS_JSON and --input files "
                     "that make it do so, or fix the call");
    }
    const bool on_stack = text != nullptr && !examine_last_error(session, call, text);
    if (plan != nullptr && text != nullptr) {
        session.outcomes.back().text = on_stack ? std::string() : std::string(text);
    }
    if (on_stack) {
        return;
    }
    if (text == nullptr || text[0] == '\0') {
        checker.fail(family, "no-last-error",
                     "status " + std::to_string(status) + " without a last_error text after " + call + ": " +
                         missing_text(node, text) + ", so the host's RuntimeError says only '" + message + "'",
                     "keep a text saying why before returning a non-zero status, and return it from last_error (it "
                     "must stay valid until the next call on the node)");
    } else if (!is_utf8(text, std::char_traits<char>::length(text))) {
        checker.fail(family, "last-error-utf8",
                     "the last_error text after " + call +
                         " is not valid UTF-8: the host cannot turn it into a "
                         "Python string, so the failure surfaces as a decoding error instead",
                     "return UTF-8 texts from last_error");
    }
}

void check_life(Checker& checker) {
    Session session(checker);
    if (!start_session(session) || !discover(session)) {
        return;
    }
    const std::vector<CallPlan> plans = plan_calls(session.inputs, checker.target());
    const plugin_status opened = open_node(session);
    check_status(session, "open", "open", opened);
    if (opened == PLUGIN_STATUS_OK) {
        for (std::size_t k = 0; k < plans.size(); ++k) {
            const std::string call = "process call " + std::to_string(k + 1);
            const CallPlan& plan = plans[k];
            check_status(session, call, "process", run_process(session, call, k + 1, plan), &plan);
        }
        if (checker.running_check() == CheckId::last_error) {
            last_error_across_threads(session);
        }
        check_status(session, "flush", "flush", run_flush(session));
        const plugin_status closed = checker.guarded("close", false,
                                                     [&] { return session.node.close(session.node.instance); });
        check_status(session, "close", "close", closed);
    }
    destroy(session);
    if (checker.running_check() == CheckId::last_error) {
        stale_last_errors(session);
    }
    // The views of adopted payloads outlive the node; once they go, every input payload the node
    // retained must have been released.
    checker.contexts.release_adopted();
    // Only the input payload check waits for late releases; the others report nothing about them.
    if (checker.running_check() == CheckId::input_payloads) {
        checker.payloads.report_unbalanced(checker, 2000);
    }
}

}  // namespace plugin_check
