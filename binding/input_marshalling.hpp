// marshal_inputs: the process argument turned into one message record per input port.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "binding/payload_pin.hpp"
#include "binding/port_views.hpp"
#include "binding/py_ref.hpp"
#include "core/correlation_fields.hpp"
#include "varnok_plugin_abi.h"

namespace varnok {

// Everything one input's record points to. Slots never move while the plugin runs.
struct InputSlot {
    plugin_message_v2 record{};
    PinRef pin;  // empty for an absent optional input
    std::string correlation[correlation_text_count];  // indexed by CorrelationText
};

// The marshalled inputs of one process call. Released in this order: records, then the slots
// from first to last (dropping the host's pins), then the template message.
struct MarshalledInputs {
    MarshalledInputs() = default;
    MarshalledInputs(MarshalledInputs&&) = default;
    MarshalledInputs& operator=(MarshalledInputs&&) = default;
    ~MarshalledInputs();

    PyRef template_message;                   // first present input, or empty
    std::unique_ptr<InputSlot[]> input_slots;  // one per input port, allocated once
    std::unique_ptr<plugin_message_v2[]> input_records;  // contiguous, stride 320; null with no ports
    std::size_t count = 0;
};

// Builds the records for `inputs` (a dict keyed by input port name). Sets TypeError and throws
// PythonErrorAlreadySet when `inputs` is not a dict; throws HostError for every other failure,
// leaving nothing pinned. Interpreter lock held.
MarshalledInputs marshal_inputs(const PortList& input_ports, PyObject* inputs);

// str(value) as UTF-8 bytes. Throws HostError.
std::string object_text(PyObject* value);

// The trace id's text: an integer's decimal form (subclasses and bool included, so the text
// always agrees with the numeric flag), str(value) for anything else. Throws HostError.
std::string trace_id_text(PyObject* value);

}  // namespace varnok
