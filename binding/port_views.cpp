// The host's port lists with their Python strings, and the dict and tuple built from them.
#include "binding/port_views.hpp"

#include <cstring>
#include <string>

#include "binding/error_translation.hpp"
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

PyObject* port_text(const PortInfo& port, PortDirection direction, std::size_t index, PortField field) {
    const std::string& text = field == PortField::name        ? port.name
                              : field == PortField::type_name ? port.type_name
                                                              : port.memory;
    // The name as far as its first NUL, the other texts whole.
    const Py_ssize_t size = static_cast<Py_ssize_t>(field == PortField::name ? std::strlen(text.c_str()) : text.size());
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), size, "strict");
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // The decoding error stays what it is; which port and field it came from goes beside it.
        add_note_to_pending_error(
            undecodable_port_note(direction, index, field, text.substr(0, static_cast<std::size_t>(size))));
    }
    return value;
}

std::string undecodable_port_note(PortDirection direction, std::size_t index, PortField field,
                                  const std::string& text) {
    const char* field_name = field == PortField::name ? "name" : field == PortField::type_name ? "type_name" : "memory";
    return std::string(direction_name(direction)) + " port " + std::to_string(index) + ": " + field_name + " '" + text +
           "' is not UTF-8";
}

PyRef ports_to_dict(const PortList& ports, PortDirection direction, PortField field) {
    PyRef dict = PyRef::checked(PyDict_New());
    for (std::size_t index = 0; index < ports.size(); ++index) {
        const PortInfo& port = ports[index];
        PyRef value = PyRef::checked(port_text(port, direction, index, field));
        PyRef key = PyRef::checked(port_text(port, direction, index, PortField::name));
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            throw PythonErrorAlreadySet{};
        }
    }
    return dict;
}

PyRef optional_port_names(const PortList& ports) {
    Py_ssize_t count = 0;
    for (const PortInfo& port : ports) {
        count += port.optional ? 1 : 0;
    }
    PyRef tuple = PyRef::checked(PyTuple_New(count));
    Py_ssize_t slot = 0;
    for (std::size_t index = 0; index < ports.size(); ++index) {
        if (ports[index].optional) {
            PyTuple_SET_ITEM(
                tuple.get(), slot++,
                PyRef::checked(port_text(ports[index], PortDirection::input, index, PortField::name)).release());
        }
    }
    return tuple;
}

}  // namespace varnok::host
