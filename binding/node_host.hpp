// The NativeNodeHost object, the HostState it owns, and the type object.
#pragma once

#include <Python.h>

#include <string>

#include "binding/port_views.hpp"
#include "core/dynamic_library.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// The plugin's node: the validated table and whether it is open. Destruction closes it when
// open (status ignored: destruction reports nothing) and destroys it when the plugin filled
// instance and destroy. Interpreter lock held.
struct NodeInstance {
    NodeInstance() = default;
    NodeInstance(const NodeInstance&) = delete;
    NodeInstance& operator=(const NodeInstance&) = delete;
    ~NodeInstance();

    plugin_node_v2 table{};
    bool opened = false;
};

// Everything one constructed host owns, each member its own owner. Members go in reverse order
// of declaration: the node (closed if open, then destroyed), the parameters, the port lists,
// and last the library reference, so the plugin's code stays loaded while destroy runs. A
// constructor that throws part-way releases what it built the same way. Interpreter lock held.
struct HostState {
    HostState(const char* library, const char* node_type, const char* parameters_json);

    LibraryRef library_ref;
    PortList input_ports;
    PortList output_ports;
    std::string parameters_json;
    std::string node_type;     // for the detail of failures and the repr
    std::string library_name;  // the library path's last component, for the repr
    NodeInstance node;
};

// All-zero is the empty host: no state, and every method but close() refuses.
struct NativeNodeHostObject {
    PyObject_HEAD
    HostState* state;
    bool constructing;  // __init__ is under way (an audit hook may run Python code in it)
};

extern PyTypeObject NativeNodeHostType;

// Fills in the type object; called once by module initialisation before PyType_Ready.
void prepare_native_node_host_type();

// The host's state. Throws HostError when construction never completed, so no caller ever calls
// through a null table.
HostState& constructed_state(PyObject* self);

// The methods, defined side by side with the plugin calls they make.
PyObject* native_node_host_open(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* native_node_host_close(PyObject* self, PyObject* unused);
PyObject* native_node_host_process(PyObject* self, PyObject* inputs);
PyObject* native_node_host_flush(PyObject* self, PyObject* unused);

}  // namespace varnok::host
