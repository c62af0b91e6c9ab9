// marshal_inputs: the process argument turned into one message record per input port.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "binding/payload_pin.hpp"
#include "binding/port_views.hpp"
#include "binding/py_ref.hpp"
#include "core/correlation_fields.hpp"
#include "core/emit.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// Everything one input's record points to. Slots never move while the plugin runs.
struct InputSlot {
    PinRef pin;  // empty for an absent optional input
    // Per correlation text (indexed by CorrelationText), whichever holds the bytes the record
    // points at: the exact str itself, whose UTF-8 form lives as long as it does, or a copy of a
    // str subclass that __str__ returned; a one-digit integer trace id's decimal form, NUL-ended.
    PyRef text[correlation_text_count];
    std::unique_ptr<std::string[]> copied;  // made at the first copy, indexed by CorrelationText
    char digits[24];
    // The input's sequence, timestamp_ns and trace id when each is an exact int, for outputs of
    // equal value.
    PyRef sequence;
    PyRef timestamp_ns;
    PyRef trace_number;
};

// The marshalled inputs of one process call, made in place (never moved: the records point into
// the slots). Up to `inline_ports` inputs live inside the object itself, so a call on a small node
// allocates nothing here; more take one allocation each for the slots and the records. Released in
// this order: the slots from first to last (dropping the host's pins), then the template message.
class MarshalledInputs {
public:
    static constexpr std::size_t inline_ports = 8;

    MarshalledInputs() = default;
    MarshalledInputs(const MarshalledInputs&) = delete;
    MarshalledInputs& operator=(const MarshalledInputs&) = delete;
    ~MarshalledInputs();

    // Builds the records for `inputs` (a dict keyed by input port name). Throws HostError (a
    // TypeError one when `inputs` is not a dict), or PythonErrorAlreadySet where an interpreter
    // error passes through, leaving nothing pinned. Called once. Interpreter lock held.
    void marshal(const PortList& input_ports, PyObject* inputs);

    // Contiguous, stride 320; null with no ports.
    const plugin_message_v2* records() const noexcept { return count_ == 0 ? nullptr : records_; }
    std::size_t count() const noexcept { return count_; }
    PyObject* template_message() const noexcept { return template_message_.get(); }

    // For the emitted outputs' texts (CallInputs): the records, their count and the template's index.
    CallInputs call_inputs() const noexcept { return CallInputs{records(), count_, template_index_}; }

    // An object an output of this call may carry instead of a new one of equal value: the exact
    // str held for correlation text `text` of input `input` (whose record's bytes an output's text
    // refers to: PendingOutput::text_input), or the exact int whose value is the output's sequence
    // or timestamp, the input on the output's own port index asked first, then the template.
    // Borrowed, or null. Interpreter lock held.
    PyObject* held_text(std::size_t input, std::size_t text) const noexcept {
        return input < count_ ? slots_[input].text[text].get() : nullptr;
    }
    // The exact int trace id of input `input`, whose decimal form is that input's trace id text;
    // borrowed, or null.
    PyObject* held_trace_number(std::size_t input) const noexcept {
        return input < count_ ? slots_[input].trace_number.get() : nullptr;
    }
    PyObject* same_sequence(std::size_t port, std::uint64_t value) const noexcept;
    PyObject* same_timestamp(std::size_t port, std::int64_t value) const noexcept;

private:
    template <typename Value>
    PyObject* same_number(std::size_t port, PyRef InputSlot::* held, Value plugin_message_v2::* field,
                          Value value) const noexcept;

    PyRef template_message_;  // first present input, or empty
    std::size_t template_index_ = 0;
    std::size_t count_ = 0;
    InputSlot* slots_ = nullptr;
    plugin_message_v2* records_ = nullptr;
    std::unique_ptr<InputSlot[]> heap_slots_;
    std::unique_ptr<plugin_message_v2[]> heap_records_;
    // Raw room for the inline slots: only the `count_` in use are constructed (and destroyed).
    alignas(InputSlot) unsigned char inline_slots_[inline_ports * sizeof(InputSlot)];
    plugin_message_v2 inline_records_[inline_ports];
};

// The reads of these attributes (message_attribute) are in fast_paths.hpp.

}  // namespace varnok::host
