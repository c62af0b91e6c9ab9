// convert_outputs: pending outputs turned into a dict of new Message objects keyed by port name.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "binding/input_marshalling.hpp"
#include "binding/py_ref.hpp"
#include "core/correlation_fields.hpp"
#include "core/emit.hpp"
#include "binding/port_views.hpp"

namespace varnok::host {

// Builds {port name: Message(...)} in emission order, a later output replacing an earlier one on
// the same port. `inputs` (null for flush) are the call's inputs: their template supplies the
// shared metadata and created_ns, and a text, sequence or timestamp equal to an input's is that
// input's own object (values are equal either way). Returns a new dict; a failure throws
// PythonErrorAlreadySet with the interpreter's error, its type and text unchanged, and leaves no
// partial dict. An Exception raised while building one output gets a note naming `call` (the
// method), `node_type`, the emission, its port and the Message call made. Each output's payload
// reference moves into its view. Interpreter lock held.
PyRef convert_outputs(const PortList& output_ports, std::vector<PendingOutput>& pending, PyObject* message_class,
                      const MarshalledInputs* inputs, const char* call, const std::string& node_type);

}  // namespace varnok::host
