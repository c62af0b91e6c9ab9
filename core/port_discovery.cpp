// Port queries with their checks in order.
#include "core/port_discovery.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/status_text.hpp"

namespace varnok::host {

// Asks a created node for its input or output ports and turns the plugin's C descriptors into host
// descriptors. discover_ports reads the count once, then runs query_port for each index, which
// calls the plugin, checks the answer and copies it. The first bad port throws, so a caller gets
// the complete list or none. The names here are the accepted spellings of a port's memory.
const char* const memory_domain_names[13] = {
    "any",    "cpu",    "pinned_cpu", "shared", "dma_buf", "cuda",     "rocm",
    "vulkan", "opencl", "metal",      "npu",    "dlpack",  "external",
};

namespace {

// The accepted name equal in length and bytes to `memory` (null meaning "any"), or null.
const char* match_memory_domain(const char* memory) {
    // Comparing whole views makes the match exact and case-sensitive: "cpu" does not match
    // "pinned_cpu", and "CPU" is unknown.
    const std::string_view text = memory == nullptr ? std::string_view("any") : std::string_view(memory);
    for (const char* name : memory_domain_names) {
        if (text == name) {
            // Hands back the host's own literal rather than the plugin's pointer, so the result
            // does not depend on plugin memory.
            return name;
        }
    }
    return nullptr;
}

std::string where(PortDirection direction, std::uint64_t index) {
    return std::string(direction_name(direction)) + " port " + std::to_string(index);
}

}  // namespace

const char* direction_name(PortDirection direction) noexcept {
    return direction == PortDirection::input ? "input" : "output";
}

namespace {

PortDescriptor query_port(const plugin_node_v2& node, PortDirection direction, std::uint64_t index) {
    // A fresh descriptor per query: nothing carries over from the previous index, and the four
    // bytes after struct_size are left unwritten.
    plugin_port_desc_v2 desc;
    desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE;
    // Zeroing gives fields the plugin leaves alone a defined meaning: a null name or type_name is
    // refused below, a null memory means "any", and optional 0 means a required port.
    std::memset(reinterpret_cast<unsigned char*>(&desc) + offsetof(plugin_port_desc_v2, name), 0,
                sizeof(desc) - offsetof(plugin_port_desc_v2, name));

    const plugin_status status = direction == PortDirection::input ? node.input_port(node.instance, index, &desc)
                                                                   : node.output_port(node.instance, index, &desc);
    if (status != PLUGIN_STATUS_OK) {
        throw status_error(node, status, "querying " + where(direction, index));
    }
    if (desc.struct_size < PLUGIN_PORT_DESC_V2_SIZE) {
        throw HostError(ErrorId::invalid_port, where(direction, index) + ": struct_size " +
                                                   std::to_string(desc.struct_size) + ", expected at least " +
                                                   std::to_string(PLUGIN_PORT_DESC_V2_SIZE));
    }
    // Must precede the uses of both strings below, as building a std::string from null is
    // undefined.
    if (desc.name == nullptr || desc.type_name == nullptr) {
        throw HostError(ErrorId::invalid_port,
                        where(direction, index) + ": " + (desc.name == nullptr ? "name" : "type_name") + " is null");
    }
    const char* memory = match_memory_domain(desc.memory);
    if (memory == nullptr) {
        // desc.memory cannot be null here, because null has already matched as "any".
        throw HostError(ErrorId::unknown_memory_domain,
                        where(direction, index) + " ('" + desc.name + "'): memory '" + desc.memory + "'");
    }
    PortDescriptor port;
    port.name = desc.name;
    port.type_name = desc.type_name;
    port.memory = memory;
    port.optional = (desc.optional & PLUGIN_PORT_OPTIONAL) != 0;
    return port;
}

}  // namespace

std::vector<PortDescriptor> discover_ports(const plugin_node_v2& node, PortDirection direction) {
    const std::uint64_t count = direction == PortDirection::input ? node.input_count(node.instance)
                                                                  : node.output_count(node.instance);
    std::vector<PortDescriptor> ports;
    if (count == 0) {
        return ports;
    }
    // For such a count reserve would throw std::length_error; checking first turns it into a
    // HostError.
    if (count > ports.max_size()) {
        throw HostError(ErrorId::port_count_too_large);
    }
    ports.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t index = 0; index < count; ++index) {
        // Ascending order makes a port's position in the vector equal to its plugin index.
        ports.push_back(query_port(node, direction, index));
    }
    return ports;
}

}  // namespace varnok::host
