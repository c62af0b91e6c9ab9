// PortInfo and the port lists the host keeps, and the Python views of them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "binding/py_ref.hpp"
#include "core/port_discovery.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// A discovered port with its name and type as Python strings, made once at discovery so no call
// decodes them again; each is empty when its text is not valid UTF-8.
struct PortInfo : PortDescriptor {
    PyRef name_key;
    PyRef type_text;
};

// Built, read and freed with the interpreter lock held (PortInfo owns interpreter references).
using PortList = std::vector<PortInfo>;

enum class PortField { name, type_name, memory };

// New Python string of one text of the port at `index` of `direction`, strict UTF-8 (the name up
// to its first NUL). Null with the interpreter's error set when it cannot be made; a text that is
// not valid UTF-8 raises the decoding error as it is, with a note naming the direction, index and
// field.
PyObject* port_text(const PortInfo& port, PortDirection direction, std::size_t index, PortField field);

// That note: "input port 0: name '<text>' is not UTF-8", the bytes shown escaped in Python.
std::string undecodable_port_note(PortDirection direction, std::size_t index, PortField field, const std::string& text);

// discover_ports with the Python strings added. Throws HostError. Interpreter lock held.
PortList build_port_list(const plugin_node_v2& node, PortDirection direction);

// New dict: port name -> selected field, later duplicates replacing earlier values. Throws
// PythonErrorAlreadySet when it cannot be made (for example a name that is not valid UTF-8).
PyRef ports_to_dict(const PortList& ports, PortDirection direction, PortField field);

// New tuple of the names of the optional ports, in port order. Throws PythonErrorAlreadySet.
PyRef optional_port_names(const PortList& ports);

}  // namespace varnok::host
