// convert_outputs: pending outputs turned into a dict of new Message objects keyed by port name.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "core/emit.hpp"
#include "binding/port_views.hpp"

namespace varnok::host {

// Builds {port name: Message(...)} in emission order, a later output replacing an earlier one on
// the same port. `template_message` (may be null) supplies the shared metadata and created_ns.
// Returns a new dict, or null with the interpreter's error set, its type and text unchanged; no
// partial dict. An Exception raised while building one output gets a note naming `call` (the
// method), `node_type`, the emission, its port and the Message call made. Interpreter lock held.
PyObject* convert_outputs(const PortList& output_ports, const std::vector<PendingOutput>& pending,
                          PyObject* message_class, PyObject* template_message, const char* call,
                          const std::string& node_type);

}  // namespace varnok::host
