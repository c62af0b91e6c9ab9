// The isolated node's own parameters text: which library and node type to run, and how.
#pragma once

#include <cstdint>
#include <string>

namespace varnok::isolation {

struct ProxyParameters {
    std::string library;          // "library": the real plugin's path, as the host would load it
    std::string node_type;        // "node_type"; the proxy's own node type when absent
    std::string parameters = "{}";  // "parameters": a JSON value's own text; a JSON string's content
    double call_timeout_s = 0;    // "call_timeout_s": 0 (the default) waits for ever
    bool restart_on_crash = false;  // "restart": "never" (default) or "on-crash"
    std::uint64_t ring_bytes = std::uint64_t{32} << 20;  // "ring_mib": each payload ring's size
};

// Reads a JSON object text into `out`. Returns false with the reason in `error`.
bool parse_proxy_parameters(const char* json, ProxyParameters& out, std::string& error);

}  // namespace varnok::isolation
