// The handshake check family: load, version, features, create and the node table, with advice for what went wrong.
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "core/handshake.hpp"
#include "tools/plugin_check/call_contexts.hpp"
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/session.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {

using varnok::host::ErrorId;
using varnok::host::HostError;

namespace {

constexpr CheckId family = CheckId::handshake;

// What the version entry point returns, asked again now that the host has refused it.
std::string version_advice(Session& session) {
    const std::string expected = varnok::host::hex_text(PLUGIN_ABI_VERSION_V2);
    // Stays 0 when the symbol cannot be found; the comparison below then simply works with 0.
    std::uint32_t version = 0;
    try {
        auto entry = reinterpret_cast<varnok_plugin_abi_version_v2_fn>(
            session.library->require_symbol(VARNOK_PLUGIN_ABI_VERSION_SYMBOL));
        version = session.checker.guarded("varnok_plugin_abi_version_v2", true, [&] { return entry(); });
    } catch (const HostError&) {
    }
    // The major version is in the upper 16 bits: 0x00020001 shifted right by 16 gives 2, whatever
    // the minor version is. An equal major means a rebuild is enough; a different one means
    // porting.
    if ((version >> 16) == (PLUGIN_ABI_VERSION_V2 >> 16)) {
        // Same major version: the source most likely returns PLUGIN_ABI_VERSION_V2 already, from a
        // header of another minor version.
        return "the library was built against another varnok_plugin_abi.h, whose PLUGIN_ABI_VERSION_V2 is " +
               varnok::host::hex_text(version) +
               ": rebuild it against the header of the plugin kit that comes with "
               "this host (its PLUGIN_ABI_VERSION_V2 is " +
               expected + ")";
    }
    return "the library implements another generation of the ABI: port it to Plugin C ABI 2.0, build it against "
           "this host's varnok_plugin_abi.h and return PLUGIN_ABI_VERSION_V2 (" +
           expected + ") from varnok_plugin_abi_version_v2";
}

// Advice for the cases where it depends on this run; any other error takes the fixed advice from
// the host's own error table.
std::string advice(Session& session, const HostError& error, bool gave_reason) {
    switch (error.id()) {
        case ErrorId::missing_symbol:
            return "export " + error.value() +
                   " as extern \"C\" with VARNOK_PLUGIN_EXPORT (the C++ layer's "
                   "VARNOK_PLUGIN_ENTRY_POINTS defines all three entry points)";
        case ErrorId::version_mismatch: return version_advice(session);
        case ErrorId::create_refused:
            // A plugin that gave a reason refused knowingly, so it is told where such a reason
            // belongs. Without one, the likelier cause is a node type that create does not
            // recognise.
            if (gave_reason) {
                return "accept this node type; refuse at create only a node type the library does not make, and "
                       "report bad parameters from open through last_error: the host shows only the status of a "
                       "refused create";
            }
            return "pass a node type the library makes; if it should make this one, have create accept it (with the "
                   "C++ layer, the factory named in VARNOK_PLUGIN_ENTRY_POINTS must return a node for it: the "
                   "layer refuses only the types its factory returns null for); a bad parameter is reported from "
                   "open with its reason";
        default: break;
    }
    // An entry of the table may have no advice, which is why null is tested before the text is
    // turned into a string.
    const char* fixed = varnok::host::error_entry(error.id()).advice;
    return fixed != nullptr ? fixed : "see the text above";
}

// The refused create's own reason: the host never asks for it; the checker does.
std::string refusal_reason(Session& session, bool& gave_reason, bool& not_utf8) {
    const plugin_node_v2& node = session.node;
    std::string reason = " (node type " + quoted(session.checker.target().node_type) + "; ";
    const char* why = nullptr;
    // A refused create may leave the instance or the function pointer null, so both are tested
    // before the call.
    if (node.instance != nullptr && node.last_error != nullptr) {
        why = session.checker.guarded("last_error after the refused create", true,
                                      [&] { return node.last_error(node.instance); });
    }
    // A null pointer and an empty text both count as no reason. This also protects the strlen
    // below, which is reached only with a text.
    gave_reason = why != nullptr && why[0] != '\0';
    if (!gave_reason) {
        return reason + "the plugin gave no reason)";
    }
    not_utf8 = !is_utf8(why, std::strlen(why));
    return reason + "the plugin's last_error says: " + quoted(why) + ")";
}

}  // namespace

Session::~Session() {
    // Clears the pointer only if it still refers to this session, so that a session started later
    // is not unregistered by an earlier one going away.
    if (checker.session == this) {
        checker.session = nullptr;
    }
}

// On true, session.node is ready for use and the caller must end with destroy(). On false, the
// failure has been reported and the caller must not use or destroy the node.
bool start_session(Session& session) {
    Checker& checker = session.checker;
    // The checker keeps a pointer to the caller's object from here on, also when the handshake
    // fails; ~Session takes it back.
    checker.session = &session;
    const CheckTarget& target = checker.target();
    checker.phase("handshake");
    try {
        varnok::host::run_handshake(*session.library.get(), target.library.c_str(), target.node_type.c_str(),
                                    target.parameters_json.c_str(), session.node);
        return true;
    } catch (const HostError& error) {
        std::string reason = error.text();
        bool gave_reason = false;
        bool reason_not_utf8 = false;
        // The plugin is asked for its reason here, and the text copied into `reason`, before the
        // instance is destroyed further down.
        if (error.id() == ErrorId::create_refused) {
            reason += refusal_reason(session, gave_reason, reason_not_utf8);
        } else if (!error.detail().empty()) {
            reason += " (" + error.detail() + ")";
        }
        checker.fail(family, "handshake", reason, advice(session, error, gave_reason));
        if (reason_not_utf8) {
            checker.fail(family, "refusal-utf8", "the refused create's last_error text is not valid UTF-8",
                         "return UTF-8 texts from last_error");
        }
        const plugin_node_v2& node = session.node;
        // With these two errors the plugin may already have made an instance that has to be given
        // back. The null tests are needed because a refused or malformed table can lack either
        // pointer.
        if (node.instance != nullptr && node.destroy != nullptr &&
            (error.id() == ErrorId::create_refused || error.id() == ErrorId::bad_table)) {
            checker.guarded("destroy after the failed construction", true, [&] { node.destroy(node.instance); });
        }
        return false;
    } catch (const std::exception& error) {
        // An exception of another kind, such as a failed allocation, also becomes a finding
        // instead of ending the whole check.
        checker.fail(family, "handshake", std::string("the handshake failed: ") + error.what(), "see the text above");
        return false;
    }
}

void destroy(Session& session) {
    // Makes no null test, so it may be called only after start_session returned true.
    session.checker.guarded("destroy", true, [&] { session.node.destroy(session.node.instance); });
}

void check_handshake(Checker& checker) {
    Session session(checker);
    if (!start_session(session)) {
        return;
    }
    if (session.node.last_error == nullptr) {
        // A note and not a failure: a node without last_error is accepted, it only gives poorer
        // messages.
        checker.note(family, "last_error is null: failures will carry only their status");
    }
    destroy(session);
}

}  // namespace plugin_check
