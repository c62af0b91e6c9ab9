// Output conversion: the Message call for each pending output, with keyword names made once.
#include "binding/output_conversion.hpp"

#include <string>
#include <utility>

#include "binding/buffer_view.hpp"
#include "binding/error_translation.hpp"
#include "binding/fast_paths.hpp"
#include "binding/input_marshalling.hpp"
#include "binding/lifetime_cache.hpp"
#include "binding/py_ref.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {
namespace {

enum SharedKeywords { none = 0, with_metadata = 1, with_created_ns = 2 };

// The output values' shortcuts, beside those in fast_paths.hpp (they read the call's inputs).

// The decoded text, sequence or timestamp of an output (PyUnicode_DecodeUTF8,
// PyLong_FromUnsignedLongLong, PyLong_FromLongLong), as a new reference or null with the error
// set. Relies on: an exact str or int never changes and runs no code when dropped, so an input's
// own object of equal value stands for a new one. Guard: for a text, one that refers to an equal
// input text (found at emission, PendingOutput::text_input) held as an exact str; for a number, a
// held exact int of an input of the same value, the output's own port asked first, then the
// template (MarshalledInputs::same_sequence and the like); anything else is made new.
inline PyObject* output_text(const MarshalledInputs* inputs, const PendingOutput& output, CorrelationText text) {
    const std::size_t index = index_of(text);
    if (inputs != nullptr && output.text_input[index] != PendingOutput::no_input) {
        if (PyObject* same = inputs->held_text(output.text_input[index], index)) {
            return Py_NewRef(same);
        }
    }
    const std::string_view bytes = output.text(index);
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
}

inline PyObject* output_sequence(const MarshalledInputs* inputs, const PendingOutput& output) {
    if (inputs != nullptr) {
        if (PyObject* same = inputs->same_sequence(static_cast<std::size_t>(output.port_index), output.sequence)) {
            return Py_NewRef(same);
        }
    }
    return PyLong_FromUnsignedLongLong(output.sequence);
}

inline PyObject* output_timestamp(const MarshalledInputs* inputs, const PendingOutput& output) {
    if (inputs != nullptr) {
        if (PyObject* same = inputs->same_timestamp(static_cast<std::size_t>(output.port_index), output.timestamp_ns)) {
            return Py_NewRef(same);
        }
    }
    return PyLong_FromLongLong(output.timestamp_ns);
}

// The numeric trace id of an output: int(text), the text "0" standing in for an empty one, as a
// new reference or null with the error set. Relies on: an input's exact int trace id is marshalled
// as int's own decimal form, which the parser turns back into an equal int, and an exact int never
// changes. Guard: the output's text refers to an input's equal text (PendingOutput::text_input)
// whose trace id was an exact int; then that int stands for the parsed one.
inline PyObject* output_trace_number(const MarshalledInputs* inputs, const PendingOutput& output) {
    const std::size_t index = index_of(CorrelationText::trace_id);
    if (inputs != nullptr && output.text_input[index] != PendingOutput::no_input) {
        if (PyObject* same = inputs->held_trace_number(output.text_input[index])) {
            return Py_NewRef(same);
        }
    }
    const std::string_view text = output.text(index);
    return text.empty() ? PyLong_FromLong(0) : long_from_decimal(text);
}

// Keyword-name tuples in their fixed order, the shared metadata and created_ns last when present:
// one per combination of that pair, made on first use from the interned names and kept for the
// lifetime (LifetimeCache), borrowed here. Interpreter lock held.
VARNOK_COLD PyObject* made_keyword_tuple(PyObject** tuples, int shared) {
    const InternedNames& names = interned_names();
    PyObject* keywords[max_keyword_count] = {names.sequence,
                                             names.timestamp_ns,
                                             names.trace_id,
                                             names.correlation[index_of(CorrelationText::pipeline_id)],
                                             names.correlation[index_of(CorrelationText::run_id)],
                                             names.correlation[index_of(CorrelationText::source_id)],
                                             names.correlation[index_of(CorrelationText::stream_id)],
                                             names.correlation[index_of(CorrelationText::span_id)]};
    std::size_t count = fixed_keyword_count;
    if (shared & with_metadata) {
        keywords[count++] = names.metadata;
    }
    if (shared & with_created_ns) {
        keywords[count++] = names.created_ns;
    }
    PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(keywords[i]));
    }
    tuples[shared] = tuple.release();
    return tuples[shared];
}

PyObject* keyword_tuple(int shared) {
    PyObject** tuples = lifetime_cache().keyword_tuples;
    return tuples[shared] != nullptr ? tuples[shared] : made_keyword_tuple(tuples, shared);
}

PyObject* trace_id_value(const MarshalledInputs* inputs, const PendingOutput& output) {
    if (!output.trace_id_numeric) {
        return output_text(inputs, output, CorrelationText::trace_id);
    }
    return output_trace_number(inputs, output);
}

// An attribute of the template, or empty (with no error left behind) when an ordinary error keeps
// it from being read. Any other error stays pending and is thrown on (propagate_unless_ordinary).
PyRef optional_attribute(PyObject* object, MessageAttribute attribute, const AttributeReads& reads) {
    PyRef value = PyRef::steal(message_attribute(object, attribute, reads));
    if (!value) {
        propagate_unless_ordinary();
        PyErr_Clear();
    }
    return value;
}

// The detail of a failure to build emission `emit` (counted from 1) of a call: the method, the
// node, the output port, and the call the host makes with the keyword names it passes. Added only
// to an Exception: anything else (KeyboardInterrupt, SystemExit) passes as it was raised.
VARNOK_COLD void note_failed_output(const char* call, const std::string& node_type, std::size_t emit,
                                    const PendingOutput& output, const PortInfo& port, int shared,
                                    const std::string& cause) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    std::string detail = std::string("NativeNodeHost.") + call + " of node type '" + node_type + "', emit " +
                         std::to_string(emit) + " of the call, output port " + std::to_string(output.port_index) +
                         " '" + port.name +
                         "': varnok.messages.Message(type, payload, *, sequence, timestamp_ns, "
                         "trace_id, pipeline_id, run_id, source_id, stream_id, span_id";
    if (shared & with_metadata) {
        detail += ", metadata";
    }
    if (shared & with_created_ns) {
        detail += ", created_ns";
    }
    add_note_to_pending_error(detail + ")" + cause);
}

// For a decoding error raised while the text at argument slot `argument` of the Message call was
// made, the field that failed: ": span_id '...' is not UTF-8"; else empty.
VARNOK_COLD std::string undecodable_text(const PendingOutput& output, std::size_t argument) {
    // The texts' slots, after type, payload, sequence and timestamp_ns.
    constexpr CorrelationText slots[] = {CorrelationText::trace_id,  CorrelationText::pipeline_id,
                                         CorrelationText::run_id,    CorrelationText::source_id,
                                         CorrelationText::stream_id, CorrelationText::span_id};
    constexpr std::size_t first_text = 4;
    if (argument < first_text || argument >= first_text + correlation_text_count ||
        !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        return std::string();
    }
    const std::size_t text = index_of(slots[argument - first_text]);
    return std::string(": ") + correlation_fields[text].name + " '" + std::string(output.text(text)) + "' is not UTF-8";
}

}  // namespace

VARNOK_HOT PyRef convert_outputs(const PortList& output_ports, std::vector<PendingOutput>& pending,
                                 PyObject* message_class, const MarshalledInputs* inputs, const char* call,
                                 const std::string& node_type) {
    PyObject* const template_message = inputs != nullptr ? inputs->template_message() : nullptr;
    PyRef result = PyRef::checked(PyDict_New());
    PyRef metadata;
    PyRef created_ns;
    if (template_message != nullptr) {
        const AttributeReads reads;
        metadata = optional_attribute(template_message, MessageAttribute::metadata, reads);
        created_ns = optional_attribute(template_message, MessageAttribute::created_ns, reads);
    } else {
        metadata = PyRef::checked(PyDict_New());
        created_ns = PyRef::checked(PyLong_FromLong(0));
    }
    const int shared = (metadata ? with_metadata : none) | (created_ns ? with_created_ns : none);
    PyObject* keywords = keyword_tuple(shared);
    const MessageCallShape call_shape = message_call_shape();

    std::size_t emit = 0;
    for (PendingOutput& output : pending) {
        ++emit;
        const std::size_t port_index = static_cast<std::size_t>(output.port_index);
        const PortInfo& port = output_ports[port_index];
        PyRef view = PyRef::checked(new_buffer_view(std::move(output.payload)));
        // Owned argument slots, each checked as it is made, so no interpreter call runs with an
        // error pending.
        PyRef values[max_argument_count];
        PyObject* arguments[max_argument_count];
        std::size_t n = 0;
        auto push = [&](PyRef value) {
            arguments[n] = value.get();
            values[n++] = std::move(value);
        };
        PyRef message;
        try {
            push(port.type_text
                     ? PyRef::borrow(port.type_text.get())
                     : PyRef::checked(port_text(port, PortDirection::output, port_index, PortField::type_name)));
            push(std::move(view));
            push(PyRef::checked(output_sequence(inputs, output)));
            push(PyRef::checked(output_timestamp(inputs, output)));
            push(PyRef::checked(trace_id_value(inputs, output)));
            // In keyword order; one loop, so the conversion is laid down once.
            for (const CorrelationText text :
                 {CorrelationText::pipeline_id, CorrelationText::run_id, CorrelationText::source_id,
                  CorrelationText::stream_id, CorrelationText::span_id}) {
                push(PyRef::checked(output_text(inputs, output, text)));
            }
            if (metadata) {
                push(PyRef::borrow(metadata.get()));
            }
            if (created_ns) {
                push(PyRef::borrow(created_ns.get()));
            }
            message = new_message(call_shape, message_class, arguments, n, keywords);
        } catch (const PythonErrorAlreadySet&) {
            note_failed_output(call, node_type, emit, output, port, shared, undecodable_text(output, n));
            throw;
        }
        PyRef key = port.name_key ? PyRef::borrow(port.name_key.get())
                                  : PyRef::checked(port_text(port, PortDirection::output, port_index, PortField::name));
        if (PyDict_SetItem(result.get(), key.get(), message.get()) < 0) {
            throw PythonErrorAlreadySet{};
        }
    }
    return result;
}

}  // namespace varnok::host
