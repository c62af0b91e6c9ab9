// Port discovery: the node's ports of one direction, checked in order, as plain descriptors.
#pragma once

#include <string>
#include <vector>

#include "varnok_plugin_abi.h"

namespace varnok::host {

struct PortDescriptor {
    std::string name;       // UTF-8 by convention, not validated
    std::string type_name;  // message type carried on the port
    std::string memory;     // one of the accepted memory-domain names
    bool optional = false;  // bit 0 of the descriptor's optional byte
};

enum class PortDirection { input, output };

// The accepted memory-domain names, in code order.
extern const char* const memory_domain_names[13];

// Asks the node for its ports of one direction, once, in index order. Throws HostError with the
// status text, "Plugin C ABI 2.0 returned an invalid port" or "... unknown memory domain", each
// with the direction, index and field as its detail. Same thread and lock state as the node's
// other queries (the interpreter lock held, in the module).
std::vector<PortDescriptor> discover_ports(const plugin_node_v2& node, PortDirection direction);

const char* direction_name(PortDirection direction) noexcept;

}  // namespace varnok::host
