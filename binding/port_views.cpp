// The host's port lists with their Python strings, and the dict and tuple built from them.
#include "binding/port_views.hpp"

#include <cstring>

#include "binding/py_ref.hpp"

namespace varnok::host {
namespace {

// A Python string of `text`, or empty (with no error left behind) when it is not valid UTF-8.
PyRef cached_string(const std::string& text) {
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (value == nullptr) {
        PyErr_Clear();
    }
    return PyRef::steal(value);
}

PyObject* decode_utf8(const std::string& text, bool up_to_nul) {
    const Py_ssize_t size = static_cast<Py_ssize_t>(up_to_nul ? std::strlen(text.c_str()) : text.size());
    return PyUnicode_DecodeUTF8(text.data(), size, "strict");
}

}  // namespace

PortList build_port_list(const plugin_node_v2& node, PortDirection direction) {
    std::vector<PortDescriptor> descriptors = discover_ports(node, direction);
    PortList ports;
    ports.reserve(descriptors.size());
    for (PortDescriptor& descriptor : descriptors) {
        PortInfo& port = ports.emplace_back();
        static_cast<PortDescriptor&>(port) = std::move(descriptor);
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
        if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

PyObject* optional_port_names(const PortList& ports) {
    Py_ssize_t count = 0;
    for (const PortInfo& port : ports) {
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
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), slot++, name);
    }
    return tuple.release();
}

}  // namespace varnok::host
