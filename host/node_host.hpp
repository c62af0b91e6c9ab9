// The NativeNodeHost object: its fields, its type object and the state checks other files use.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/port_catalogue.hpp"
#include "loader/dynamic_library.hpp"
#include "varnok_plugin_abi.h"

namespace varnok {

// All-zero is the empty host. The owning members are constructed in place by the allocation
// slot (their null state has all-zero bytes) and destroyed by the deallocation slot.
struct NativeNodeHostObject {
    PyObject_HEAD
    std::unique_ptr<LibraryRef> library_ref;
    plugin_node_v2 node;
    std::unique_ptr<PortList> input_ports;
    std::unique_ptr<PortList> output_ports;
    std::unique_ptr<std::string> parameters_json;
    std::int32_t opened;
};

extern PyTypeObject NativeNodeHostType;

// Fills in the type object; called once by module initialisation before PyType_Ready.
void prepare_native_node_host_type();

// The host's validated node table. Throws HostError when construction never completed, so no
// caller ever calls through a null table.
const plugin_node_v2& constructed_node(const NativeNodeHostObject* host);

// Defined with process and flush.
PyObject* native_node_host_process(PyObject* self, PyObject* inputs);
PyObject* native_node_host_flush(PyObject* self, PyObject* unused);

}  // namespace varnok
