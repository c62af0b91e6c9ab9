// Port discovery with its checks in order, and the dict and tuple built from the port lists.
#include "host/port_catalogue.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"
#include "host/status_error.hpp"
#include "module/py_ref.hpp"

namespace varnok {
namespace {

// Names are compared exactly, including case: "cpu" is accepted and "CPU" is not. A name added
// here is accepted by discovery with no other change.
constexpr std::string_view memory_domain_names[] = {
    "any",    "cpu",  "pinned_cpu", "shared", "dma_buf", "cuda",    "rocm",
    "vulkan", "opencl", "metal",    "npu",    "dlpack",  "external",
};

// The accepted name equal in length and bytes to `memory` (null meaning "any"), or null.
const std::string_view* match_memory_domain(const char* memory) {
    // A string_view must not be built from a null pointer, so null is replaced first. The result
    // points into the static table and does not depend on the plugin's memory.
    const std::string_view text = memory == nullptr ? std::string_view("any") : std::string_view(memory);
    for (const std::string_view& name : memory_domain_names) {
        if (name == text) {
            return &name;
        }
    }
    return nullptr;
}

// A Python string of `text`, or empty (with no error left behind) when it is not valid UTF-8.
PyRef cached_string(const std::string& text) {
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (value == nullptr) {
        // A bad name does not fail discovery, so the decode error must not stay pending behind a
        // successful return. It shows up later, when a property decodes the same text again.
        PyErr_Clear();
    }
    return PyRef::steal(value);
}

// Unlike cached_string, leaves the decode error set for the caller to pass on.
PyObject* decode_utf8(const std::string& text, bool up_to_nul) {
    const Py_ssize_t size = static_cast<Py_ssize_t>(up_to_nul ? std::strlen(text.c_str()) : text.size());
    return PyUnicode_DecodeUTF8(text.data(), size, "strict");
}

}  // namespace

PortList discover_ports(const plugin_node_v2& node, PortDirection direction) {
    const bool inputs = direction == PortDirection::input;
    const std::uint64_t count = inputs ? node.input_count(node.instance) : node.output_count(node.instance);
    PortList ports;
    if (count == 0) {
        return ports;
    }
    // Checked before the narrowing cast below, which could otherwise shorten a 64-bit count where
    // size_t is smaller. The exception reaches Python as a RuntimeError with this text.
    if (count > ports.max_size()) {
        throw std::length_error("port count exceeds what the host can hold");
    }
    ports.reserve(static_cast<std::size_t>(count));

    for (std::uint64_t index = 0; index < count; ++index) {
        // A fresh descriptor per query: nothing carries over from the previous index, and the
        // four bytes after struct_size are left unwritten.
        plugin_port_desc_v2 desc;
        desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE;
        std::memset(reinterpret_cast<unsigned char*>(&desc) + offsetof(plugin_port_desc_v2, name), 0,
                    sizeof(desc) - offsetof(plugin_port_desc_v2, name));

        // The plugin fills desc in place. If it reports an error, the descriptor is not read and
        // the ports gathered so far are freed as the exception unwinds.
        const plugin_status status =
            inputs ? node.input_port(node.instance, index, &desc) : node.output_port(node.instance, index, &desc);
        if (status != PLUGIN_STATUS_OK) {
            throw HostError(status_error_text(node, status));
        }
        // struct_size is read back after the call, so a plugin that writes a smaller size is
        // rejected. A null memory is allowed and means "any".
        if (desc.struct_size < PLUGIN_PORT_DESC_V2_SIZE || desc.name == nullptr || desc.type_name == nullptr) {
            throw HostError(texts::invalid_port);
        }
        const std::string_view* memory = match_memory_domain(desc.memory);
        if (memory == nullptr) {
            throw HostError(texts::unknown_memory_domain);
        }
        PortInfo& port = ports.emplace_back();
        // The strings are copied, so the plugin's pointers need to stay valid only until this
        // iteration ends.
        port.name = desc.name;
        port.type_name = desc.type_name;
        port.memory = std::string(*memory);
        // Only the flag bit matters: a byte of 3 marks the port optional, a byte of 2 does not.
        port.optional = (desc.optional & PLUGIN_PORT_OPTIONAL) != 0;
        port.name_key = cached_string(port.name);
        port.type_text = cached_string(port.type_name);
    }
    return ports;
}

PyObject* ports_to_dict(const PortList& ports, PortField field) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (const PortInfo& port : ports) {
        PyRef value = PyRef::steal(decode_utf8(field == PortField::type_name ? port.type_name : port.memory, false));
        if (!value) {
            return nullptr;
        }
        PyRef key = PyRef::steal(decode_utf8(port.name, true));
        // PyDict_SetItem takes its own references, so key and value may drop theirs at the end of
        // each pass. Ports a:X, b:Y, a:Z give {a: Z, b: Y}, with the repeated name keeping its
        // first position.
        if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* optional_port_names(const PortList& ports) {
    Py_ssize_t count = 0;
    for (const PortInfo& port : ports) {
        // A tuple's size is fixed when it is created, so the optional ports are counted first. The
        // second loop tests the same flag and therefore fills every slot.
        count += port.optional ? 1 : 0;
    }
    PyRef tuple = PyRef::steal(PyTuple_New(count));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t slot = 0;
    for (const PortInfo& port : ports) {
        if (!port.optional) {
            continue;
        }
        PyObject* name = decode_utf8(port.name, true);
        if (name == nullptr) {
            // Slots not yet filled are null, which tuple deallocation accepts, so the partly built
            // tuple can simply be dropped.
            return nullptr;
        }
        // Takes over the reference to name, so name must not be released here as well.
        PyTuple_SET_ITEM(tuple.get(), slot++, name);
    }
    return tuple.release();
}

}  // namespace varnok
