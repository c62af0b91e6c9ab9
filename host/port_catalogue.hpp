// PortInfo and the port lists: discovery from the node table and the Python views of them.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "module/py_ref.hpp"
#include "varnok_plugin_abi.h"

namespace varnok {

struct PortInfo {
    std::string name;       // UTF-8 by convention, not validated
    std::string type_name;  // message type carried on the port
    std::string memory;     // one of the accepted memory-domain names
    bool optional = false;  // bit 0 of the descriptor's optional byte
    // The name and type as Python strings, made once at discovery so every call does not decode
    // them again; empty when the text is not valid UTF-8.
    PyRef name_key;
    PyRef type_text;
};

// Built, read and freed with the interpreter lock held (PortInfo owns interpreter references).
using PortList = std::vector<PortInfo>;

enum class PortDirection { input, output };
enum class PortField { type_name, memory };

// Asks the node for its ports of one direction, once, in index order. Throws HostError with the
// status text, "Plugin C ABI 2.0 returned an invalid port" or "... unknown memory domain".
// Interpreter lock held.
PortList discover_ports(const plugin_node_v2& node, PortDirection direction);

// New dict: port name -> selected field, later duplicates replacing earlier values. Returns null
// with the interpreter's error set (for example a name that is not valid UTF-8).
PyObject* ports_to_dict(const PortList& ports, PortField field);

// New tuple of the names of the optional ports, in port order; null with the error set.
PyObject* optional_port_names(const PortList& ports);

}  // namespace varnok
