// The ports check family: the port queries as the host makes them, then what the host loses or raises on the ports it accepted.
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/status_text.hpp"
#include "tools/plugin_check/call_contexts.hpp"
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/session.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {

using varnok::host::ErrorId;
using varnok::host::HostError;
using varnok::host::PortDescriptor;
using varnok::host::PortDirection;

namespace {

// Findings from discover are filed under this family whichever check calls it.
constexpr CheckId family = CheckId::ports;

// The node's port queries and last_error, passed through with what they returned kept in the
// session: the host's discovery sees the plugin's own answers.
plugin_status watched_input_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) {
    // The callback has no parameter for a session, so it finds it through the current checker,
    // which must therefore point to the session being discovered. `session.node` still holds the
    // plugin's own pointers, so this call reaches the plugin and not the wrapper again.
    Session& session = *Checker::current().session;
    session.port_status = session.node.input_port(instance, index, desc);
    return session.port_status;
}

// Shares `port_status` with the input wrapper, so the field holds the status of the latest query
// in either direction.
plugin_status watched_output_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) {
    Session& session = *Checker::current().session;
    session.port_status = session.node.output_port(instance, index, desc);
    return session.port_status;
}

// Keeps the plugin's pointer, not a copy of the text. `last_error_asked` lets discover tell a null
// answer from a last_error that was not called.
const char* watched_last_error(void* instance) {
    Session& session = *Checker::current().session;
    session.last_error_asked = true;
    session.last_error_text = session.node.last_error(instance);
    return session.last_error_text;
}

// Swaps the wrappers into a copy of the node table and lets the host's own discover_ports run on
// it, so the ports are judged by the host's rules.
std::vector<PortDescriptor> watched_discovery(Session& session, PortDirection direction) {
    plugin_node_v2 watched = session.node;
    watched.input_port = watched_input_port;
    watched.output_port = watched_output_port;
    // A missing last_error stays null in the copy; with a wrapper in its place the host would see
    // a function the plugin does not have, and the wrapper would call through null.
    if (watched.last_error != nullptr) {
        watched.last_error = watched_last_error;
    }
    return varnok::host::discover_ports(watched, direction);
}

// What the host does with a port name that is not UTF-8: it has no Python string for it.
std::string name_consequence(PortDirection direction, const PortDescriptor& port) {
    // An output name is needed at each emit, so the damage reaches process and flush. For an input
    // it depends on whether the port is optional: a required one breaks process calls, an optional
    // one just counts as absent.
    if (direction == PortDirection::output) {
        return "every process or flush call that emits on it raises UnicodeDecodeError, and so do output_types and "
               "output_memory";
    }
    return std::string(port.optional ? "its input always counts as absent"
                                     : "every process call raises UnicodeDecodeError (the host cannot word the "
                                       "missing input's text)") +
           ", and input_types, input_memory" + (port.optional ? " and optional_inputs" : "") +
           " raise UnicodeDecodeError";
}

// The type text of an output is needed when a message is emitted on it, while that of an input
// matters just to the input_types query.
std::string type_consequence(PortDirection direction) {
    return direction == PortDirection::output
               ? "every process or flush call that emits on it raises UnicodeDecodeError, and so does output_types"
               : "input_types raises UnicodeDecodeError";
}

// Writes the port's line before judging its texts, so the report lists a port even when its name
// or type is at fault.
void check_port_texts(Checker& checker, PortDirection direction, const std::vector<PortDescriptor>& ports) {
    const char* name = varnok::host::direction_name(direction);
    // Maps a name to the index of the first port that has it. The raw bytes are compared, not the
    // printable form.
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const PortDescriptor& port = ports[i];
        // read_child takes these seven fields by position, and the last one has to be exactly "1"
        // for an optional port.
        checker.write_line({"PORT", name, std::to_string(i), printable(port.name), printable(port.type_name),
                            port.memory, port.optional ? "1" : "0"});
        const std::string where = std::string(name) + " port " + std::to_string(i);
        if (!is_utf8(port.name)) {
            // The key holds direction and index, since Report::file drops a second finding with
            // the same check and key. Two bad names, on input ports 0 and 1, are thus both
            // reported.
            checker.fail(family, "name-utf8:" + where,
                         where + " name " + quoted(port.name) +
                             " is not valid UTF-8: " + name_consequence(direction, port),
                         "name ports in UTF-8");
        }
        if (!is_utf8(port.type_name)) {
            checker.fail(family, "type-utf8:" + where,
                         where + " (" + quoted(port.name) + ") type text " + quoted(port.type_name) +
                             " is not valid UTF-8: " + type_consequence(direction),
                         "write type texts in UTF-8");
        }
        // emplace leaves an existing entry alone, so later duplicates are compared with the first:
        // three ports named "a" give the pairs 0 and 1, then 0 and 2.
        const auto inserted = seen.emplace(port.name, i);
        if (!inserted.second) {
            checker.fail(family, "duplicate:" + where,
                         std::string(name) + " ports " + std::to_string(inserted.first->second) + " and " +
                             std::to_string(i) + " are both named " + quoted(port.name) + ": " +
                             (direction == PortDirection::input
                                  ? "the host gives both the message of that one key"
                                  : "the host's result dictionary holds one output per name, so one of them is lost"),
                         "give every " + std::string(name) + " port a name of its own");
        }
    }
}

}  // namespace

// Fills the session's ports and source flag, or files why it could not and returns false. Inputs
// may already be filled when the output queries fail, so callers should go by the return value.
bool discover(Session& session) {
    Checker& checker = session.checker;
    try {
        // The phase is named before the plugin is called, because after a crash or a hang there
        // would be no chance to say where it happened.
        checker.phase("input port queries");
        session.inputs = watched_discovery(session, PortDirection::input);
        checker.phase("output port queries");
        session.outputs = watched_discovery(session, PortDirection::output);
        checker.phase("is_source");
        // Just the low byte of the answer counts: 1 is true, while 0x100 is masked to 0 and is
        // false.
        session.is_source = (session.node.is_source(session.node.instance) & 0xFF) != 0;
        return true;
    } catch (const HostError& error) {
        const char* advice = varnok::host::error_entry(error.id()).advice;
        checker.fail(family, "ports", error.text() + (error.detail().empty() ? "" : " (" + error.detail() + ")"),
                     advice != nullptr ? advice : "return 0 from every port query below the count the node reports");
        // Applies when a plugin call returned a failure status and no text explains it. A null
        // `last_error_text` covers both a null answer and a last_error that was not called; the
        // message below tells them apart.
        if (error.id() == ErrorId::call_failed &&
            (session.last_error_text == nullptr || session.last_error_text[0] == '\0')) {
            // Has a key of its own, so it is kept beside the "ports" finding above.
            checker.fail(family, "no-last-error",
                         "status " + std::to_string(session.port_status) + " without a last_error text after the " +
                             "port query: " +
                             (session.last_error_asked
                                  ? (session.last_error_text == nullptr ? "last_error returned null"
                                                                        : "last_error returned an empty text")
                                  : std::string("the node table has no last_error")) +
                             ", so the host's RuntimeError gives only the status",
                         "keep a text saying why before returning a non-zero status, and return it from last_error");
        }
        return false;
    } catch (const std::exception& error) {
        checker.fail(family, "ports", std::string("port discovery failed: ") + error.what(),
                     "report a port count the node really has");
        return false;
    }
}

// Runs the ports check in the child. The early return leaves destroy for sessions that did start.
void check_ports(Checker& checker) {
    Session session(checker);
    if (!start_session(session)) {
        return;
    }
    if (discover(session)) {
        // This line lets main run the later checks. It comes before the text checks, so a bad or
        // duplicate name fails this check without causing the others to be skipped.
        checker.write_line({"DISCOVERED"});
        check_port_texts(checker, PortDirection::input, session.inputs);
        check_port_texts(checker, PortDirection::output, session.outputs);
        checker.write_line({"SOURCE", session.is_source ? "1" : "0"});
    }
    // Also reached when discovery failed, since the node was created by then.
    destroy(session);
}

}  // namespace plugin_check
