// status_error_text: the message for a non-zero status of a node function.
#pragma once

#include <string>

#include "core/error.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// "Plugin C ABI 2.0 call failed with status <status>", followed by ": <text>" when the node's
// last_error offers a non-empty text. Calls last_error at most once. Same thread and lock state
// as the failed call's caller (the interpreter lock held, in the module).
std::string status_error_text(const plugin_node_v2& node, plugin_status status);

// The same text from a `plugin_text` already read (null or empty: none).
std::string status_error_text(plugin_status status, const char* plugin_text);

// The failure of a node call: status_error_text with `detail` beside it.
HostError status_error(const plugin_node_v2& node, plugin_status status, std::string detail);

}  // namespace varnok::host
