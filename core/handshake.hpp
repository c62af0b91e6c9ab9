// The load, version and feature handshake, node creation and node-table validation.
#pragma once

#include <string>

#include "core/dynamic_library.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// Loads `path` into `library`, checks the version and features, creates a node of `node_type`
// into `node` and validates the table. Throws HostError with the failing step's text and what
// went wrong as its detail. A library that passed the feature check is marked to stay loaded
// before anything else can fail. Runs with the interpreter lock held, in the module.
void run_handshake(DynamicLibrary& library, const char* path, const char* node_type, const char* parameters_json,
                   plugin_node_v2& node);

// "0x1B" style hexadecimal of a mask or version.
std::string hex_text(std::uint64_t value);

// The names of the required feature bits absent from `features`, comma-separated.
std::string missing_feature_names(std::uint32_t features);

// The first thing wrong with a table returned by create, or empty when it is complete.
std::string table_fault(const plugin_node_v2& node);

}  // namespace varnok::host
