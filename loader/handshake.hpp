// The load, version and feature handshake, node creation and node-table validation.
#pragma once

#include "loader/dynamic_library.hpp"
#include "varnok_plugin_abi.h"

namespace varnok {

// Loads `path` into `library`, checks the version and features, creates a node of `node_type`
// into `node` and validates the table. Throws HostError with the failing step's text. A library
// that passed the feature check is marked to stay loaded before anything else can fail.
void run_handshake(DynamicLibrary& library, const char* path, const char* node_type,
                   const char* parameters_json, plugin_node_v2& node);

}  // namespace varnok
