// The node under test, shared by the check families: handshake, port discovery, node calls with their statuses, destroy.
#pragma once

#include <string>
#include <vector>

#include "core/dynamic_library.hpp"
#include "core/port_discovery.hpp"
#include "tools/plugin_check/input_payloads.hpp"
#include "varnok_plugin_abi.h"

namespace plugin_check {

class Checker;
struct CallPlan;

struct Session {
    explicit Session(Checker& owner) : checker(owner) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Checker& checker;
    varnok::host::LibraryRef library = varnok::host::new_dynamic_library();
    plugin_node_v2 node{};
    std::vector<varnok::host::PortDescriptor> inputs;
    std::vector<varnok::host::PortDescriptor> outputs;
    bool is_source = false;
    // What the last port query returned, and what last_error gave after it (for a failed query).
    plugin_status port_status = PLUGIN_STATUS_OK;
    bool last_error_asked = false;
    const char* last_error_text = nullptr;
    // Every process call made with a plan: its status and (failed) its last_error text.
    struct Outcome {
        std::string call;
        const CallPlan* plan;
        plugin_status status;
        std::string text;
    };
    std::vector<Outcome> outcomes;
};

// The handshake as the host runs it (handshake_check.cpp). On failure, reports it in the handshake
// check, frees what create left as the host does, and returns false.
bool start_session(Session& session);

// Port discovery as the host runs it (ports_check.cpp); reports a failure and returns false.
bool discover(Session& session);

// The node's calls as the host makes them (life_check.cpp). A non-zero status is reported with
// the node's last_error text, and as a finding of its own when that text is missing.
plugin_status open_node(Session& session);
plugin_status run_process(Session& session, const std::string& call, std::uint64_t number, const CallPlan& plan);
plugin_status run_flush(Session& session);
// A failure for inputs a node may refuse (a plan that is not well-formed) is a note, not a finding.
// Calls with a plan are kept in session.outcomes.
void check_status(Session& session, const std::string& call, const char* kind, plugin_status status,
                  const CallPlan* plan = nullptr);

// The last_error family (last_error_check.cpp). A failed call's text as the host reads it: false
// (and a finding) when it lies on the stack of the thread that made the call.
bool examine_last_error(Session& session, const std::string& call, const char* text);
// Two threads: a failing process call, then another thread's, then the first thread's last_error.
void last_error_across_threads(Session& session);
// Texts that repeat an earlier failure's for other inputs, asked again of a fresh node.
void stale_last_errors(Session& session);
void destroy(Session& session);

// The checks, one per family file.
void check_handshake(Checker& checker);
void check_ports(Checker& checker);
void check_life(Checker& checker);
void check_close_at_destruction(Checker& checker);

}  // namespace plugin_check
