// The close_at_destruction check: the host destroyed while the node is open, close and destroy made with the lock held.
#include <string>

#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/input_plan.hpp"
#include "tools/plugin_check/session.hpp"

namespace plugin_check {

// Two process calls whose inputs the node may retain, then close and destroy as the host's
// destruction makes them: with the interpreter lock stand-in held.
void check_close_at_destruction(Checker& checker) {
    Session session(checker);
    if (!start_session(session) || !discover(session)) {
        return;
    }
    const plugin_status opened = open_node(session);
    check_status(session, "open", "open", opened);
    if (opened == PLUGIN_STATUS_OK) {
        for (int k = 1; k <= 2; ++k) {
            const std::string call = "process call " + std::to_string(k);
            check_status(session, call, "process",
                         run_process(session, call, static_cast<std::uint64_t>(k),
                                     well_formed_call(session.inputs, checker.target(),
                                                      static_cast<std::size_t>(k - 1))));
        }
        // The host ignores the status of a close made at destruction.
        checker.guarded("close at destruction (interpreter lock held)", true,
                        [&] { return session.node.close(session.node.instance); });
    }
    destroy(session);
}

}  // namespace plugin_check
