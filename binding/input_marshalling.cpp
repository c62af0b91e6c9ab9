// Input marshalling: attribute reads, texts held, payload pins and the records built from them.
#include "binding/input_marshalling.hpp"

#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "binding/buffer_view.hpp"
#include "binding/error_translation.hpp"
#include "binding/fast_paths.hpp"
#include "binding/lifetime_cache.hpp"
#include "core/input_records.hpp"
#include "core/steady_clock.hpp"
#include "core/compiler_hints.hpp"
#include "core/error_texts.hpp"
#include "core/error.hpp"

namespace varnok::host {
namespace {

constexpr MessageAttribute correlation_attribute(std::size_t text) {
    return static_cast<MessageAttribute>(index_of(MessageAttribute::correlation) + text);
}

// str(value) for a text field, a new reference or the value itself. Throws HostError.
PyRef str_of(PyObject* value, const AttributeReads& reads) {
    PyRef text = object_str(value, reads);
    if (!text) {
        propagate_unless_ordinary();
        throw HostError(ErrorId::field_not_text);
    }
    return text;
}

// The UTF-8 bytes of a str, which live as long as it does. Throws HostError.
std::string_view utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = str_utf8(text, &size);
    if (bytes == nullptr) {
        propagate_unless_ordinary();
        throw HostError(ErrorId::field_not_utf8);
    }
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

// Points `field` at the UTF-8 form of `text` (a str, or a subclass that __str__ returned) and
// keeps whatever holds those bytes in the slot. Throws HostError.
void hold_utf8(InputSlot& slot, std::size_t index, plugin_string_v2& field, PyRef text) {
    const std::string_view bytes = utf8_of(text.get());
    if (PyUnicode_CheckExact(text.get())) {
        // An exact str never changes and runs no code when dropped: the reference keeps its bytes.
        set_string(field, bytes.data(), bytes.size());
        slot.text[index] = std::move(text);
        return;
    }
    // A subclass may notice when it goes (__del__, weak references): copied, and dropped now.
    if (!slot.copied) {
        slot.copied = std::make_unique<std::string[]>(correlation_text_count);  // rare: made when first needed
    }
    std::string& copy = slot.copied[index];
    copy.assign(bytes.data(), bytes.size());
    set_string(field, copy.data(), copy.size());
}

// The trace id's text, held in the slot: an integer's decimal form (subclasses and bool
// included, so the text always agrees with the numeric flag), str(value) for anything else.
// Throws HostError.
void hold_trace_id_text(const AttributeReads& reads, InputSlot& slot, plugin_string_v2& field, PyObject* value) {
    const std::size_t index = index_of(CorrelationText::trace_id);
    if (!PyLong_Check(value)) {
        hold_utf8(slot, index, field, str_of(value, reads));
        return;
    }
    if (PyLong_CheckExact(value)) {
        slot.trace_number = PyRef::borrow(value);  // unseen: an exact int runs no code when dropped
    }
    std::size_t length = 0;
    if (compact_decimal(value, slot.digits, length)) {
        set_string(field, slot.digits, length);
        return;
    }
    // int's own formatting, never a subclass's __str__: the plugin is told the text is the
    // decimal form of an integer.
    reads.code_may_have_run = true;
    PyRef text = PyRef::steal(PyNumber_ToBase(value, 10));
    if (!text) {
        propagate_unless_ordinary();
        throw HostError(ErrorId::field_not_text);
    }
    hold_utf8(slot, index, field, std::move(text));
}

// The named correlation text, held in the slot; an optional one that cannot be fetched is the
// empty text. `value` keeps what was read, for the detail of a failed conversion.
void hold_attribute_text(const AttributeReads& reads, InputSlot& slot, std::size_t index, plugin_string_v2& field,
                         PyObject* message, PyObject* name, bool optional, PyRef& value) {
    value = PyRef::steal(message_attribute(message, correlation_attribute(index), reads));
    if (!value) {
        propagate_unless_ordinary();
        if (optional) {
            PyErr_Clear();
            set_string(field, nullptr, 0);
            return;
        }
        throw HostError::with_value(ErrorId::missing_field, PyUnicode_AsUTF8(name));
    }
    hold_utf8(slot, index, field, str_of(value.get(), reads));
}

// The hash of the type attribute's text, taken where the bytes lie: the record carries the hash
// alone. `value` keeps what was read, for the detail of a failed conversion. Throws HostError.
std::uint64_t type_text_hash(const AttributeReads& reads, PyObject* message, PyObject* name, PyRef& value) {
    value = PyRef::steal(message_attribute(message, MessageAttribute::type, reads));
    if (!value) {
        propagate_unless_ordinary();
        throw HostError::with_value(ErrorId::missing_field, PyUnicode_AsUTF8(name));
    }
    PyRef text = str_of(value.get(), reads);
    const std::string_view bytes = utf8_of(text.get());
    return type_id_hash(bytes.data(), bytes.size());
}

// The UTF-8 bytes of a str for a failure's detail, anything it cannot encode escaped; empty (and
// no error left pending) when `text` is null or the encoding fails.
VARNOK_COLD std::string detail_text(PyRef text) {
    PyRef bytes = PyRef::steal(text ? PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace") : nullptr);
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// " (type: repr)" of a value that failed to convert, for a failure's detail: the type's qualified
// name and the value's repr cut to a few dozen characters (a long str is cut before its repr is
// made). Best effort: what cannot be made is left out, and the pending error is kept as it was;
// but what the value's own repr raised beyond an ordinary error (KeyboardInterrupt, SystemExit,
// MemoryError) is thrown as it was raised, the pending error as its context.
VARNOK_COLD std::string value_description(PyObject* value) {
    if (value == nullptr) {
        return std::string();
    }
    constexpr Py_ssize_t shown = 60;
    PyRef pending = PyRef::steal(PyErr_GetRaisedException());
    std::string description = " (" + detail_text(PyRef::steal(PyType_GetFullyQualifiedName(Py_TYPE(value))));
    const bool long_text = PyUnicode_Check(value) && PyUnicode_GetLength(value) > shown;
    PyRef repr;
    if (long_text) {
        PyRef cut = PyRef::steal(PyUnicode_Substring(value, 0, shown));
        repr = PyRef::steal(cut ? PyObject_Repr(cut.get()) : nullptr);
    } else {
        repr = PyRef::steal(PyObject_Repr(value));
    }
    if (!repr) {
        PyRef raised = PyRef::steal(PyErr_GetRaisedException());
        if (raised && !ordinary_error(raised.get())) {
            if (pending) {
                PyException_SetContext(raised.get(), pending.release());  // steals the reference
            }
            PyErr_SetRaisedException(raised.release());
            throw PythonErrorAlreadySet{};
        }
    }
    if (repr && (long_text || PyUnicode_GetLength(repr.get()) > shown)) {
        repr = PyRef::steal(PyUnicode_FromFormat("%.*U...", static_cast<int>(shown), repr.get()));
    }
    if (repr) {
        description += ": " + detail_text(std::move(repr));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
    return description + ")";
}

// One attribute a failure may be about: listed when `failed`; `value` is what was read for it, if
// anything.
struct AttributeFault {
    const char* name;
    bool failed;
    PyObject* value = nullptr;
};

// Names the attributes that failed, for a failure's detail, each with its value where one was read:
// "attribute 'a' (int: -1)" or "attributes 'a', 'b'".
VARNOK_COLD std::string attribute_list(std::initializer_list<AttributeFault> attributes) {
    std::string names;
    std::size_t count = 0;
    for (const AttributeFault& attribute : attributes) {
        if (attribute.failed) {
            names += (count++ == 0 ? "'" : ", '") + std::string(attribute.name) + "'" +
                     value_description(attribute.value);
        }
    }
    return (count == 1 ? "attribute " : "attributes ") + names;
}

// Reads the fields of one present input, and keeps what a failure to convert them is about, for
// the refusal's detail: the first interpreter error of the reads that may fail together (the
// refusal's cause), the attributes that failed, and the step under way with what it read. A read
// or conversion that fails ordinarily is remembered and its error cleared, so no later interpreter
// call runs with an error pending; any other failure is thrown on as it is. Interpreter lock held.
class FieldReader {
public:
    FieldReader(const AttributeReads& reads, PyObject* message) noexcept : reads(reads), message(message) {}
    FieldReader(const FieldReader&) = delete;
    FieldReader& operator=(const FieldReader&) = delete;

    const AttributeReads& reads;
    PyObject* const message;  // borrowed: the caller holds it for the whole read

    // The attribute, as PyObject_GetAttr reads it; empty when the read failed.
    PyRef read(MessageAttribute attribute) {
        PyRef value = PyRef::steal(message_attribute(message, attribute, reads));
        if (!value) {
            keep_first_error();
        }
        return value;
    }

    // The sequence and the timestamp as PyLong_AsUnsignedLongLong and PyLong_AsLongLong read
    // them: false when the conversion failed.
    bool convert(PyObject* value, unsigned long long& result) {
        if (!unsigned_long_long_of(value, result)) {
            keep_first_error();
            return false;
        }
        return true;
    }
    bool convert(PyObject* value, long long& result) {
        if (!long_long_of(value, result)) {
            keep_first_error();
            return false;
        }
        return true;
    }

    // Begins the step that reads or converts attribute `name`: what it reads goes into the
    // returned reference, for the detail of its failure.
    PyRef& step(const char* name) noexcept {
        step_ = name;
        return value_;
    }
    // The step's value is no longer needed (the step went well).
    void forget_value() noexcept { value_.reset(); }

    // Refuses the input with `id` for the attributes marked failed; the first error kept is set
    // again, for the translator to keep as the cause. Throws HostError.
    [[noreturn]] void refuse(ErrorId id, std::initializer_list<AttributeFault> attributes) {
        about_ = attribute_list(attributes);
        PyErr_SetRaisedException(cause_.release());
        throw HostError(id);
    }

    // What the failure under way is about: the attributes a refusal named, else the step's.
    std::string about() {
        if (about_.empty() && step_ != nullptr) {
            return attribute_list({{step_, true, value_.get()}});
        }
        return std::move(about_);
    }

private:
    // Clears the pending interpreter error, keeping it unless an earlier one is kept: the first
    // failure is the one a refusal shows as its cause. An error that is not ordinary stays pending
    // and is thrown on (propagate_unless_ordinary).
    void keep_first_error() {
        propagate_unless_ordinary();
        PyRef raised = PyRef::steal(PyErr_GetRaisedException());
        if (!cause_) {
            cause_ = std::move(raised);
        }
    }

    PyRef cause_;
    const char* step_ = nullptr;
    PyRef value_;
    std::string about_;
};

// Fills the record of a present input: reads its fields, converts them (the texts held in the
// slot, the payload pinned) and fills the record. A failure that follows a failed interpreter
// call throws with that call's error pending (the first one, where several failed), for the
// translator to keep as the cause; `fields` says what it is about.
void fill_present(FieldReader& fields, InputSlot& slot, plugin_message_v2& record) {
    const AttributeReads& reads = fields.reads;
    PyObject* message = fields.message;
    const InternedNames& names = *reads.names;

    // Read. In this order, all four before any is checked; one loop, so the read is laid down once.
    static constexpr MessageAttribute leading[4] = {MessageAttribute::sequence, MessageAttribute::timestamp_ns,
                                                    correlation_attribute(index_of(CorrelationText::trace_id)),
                                                    MessageAttribute::payload};
    PyRef fetched[4];
    for (std::size_t i = 0; i < 4; ++i) {
        fetched[i] = fields.read(leading[i]);
    }
    PyRef& sequence = fetched[0];
    PyRef& timestamp_ns = fetched[1];
    PyRef& trace_id = fetched[2];
    PyRef& payload = fetched[3];
    if (!sequence || !timestamp_ns || !trace_id || !payload) {
        fields.refuse(ErrorId::invalid_message, {{"sequence", !sequence},
                                                 {"timestamp_ns", !timestamp_ns},
                                                 {"trace_id", !trace_id},
                                                 {"payload", !payload}});
    }

    // Convert.
    const std::uint64_t type_id = type_text_hash(reads, message, names.type, fields.step("type"));
    // In field order; the trace id was fetched above, and only the span id may be absent.
    plugin_correlation_v2& correlation = record.correlation;
    for (std::size_t i = 0; i < correlation_text_count; ++i) {
        PyRef& value = fields.step(correlation_fields[i].name);
        plugin_string_v2& field = correlation.*correlation_fields[i].field;
        if (i == index_of(CorrelationText::trace_id)) {
            value = PyRef::borrow(trace_id.get());
            hold_trace_id_text(reads, slot, field, trace_id.get());
        } else {
            hold_attribute_text(reads, slot, i, field, message, names.correlation[i],
                                i == index_of(CorrelationText::span_id), value);
        }
    }

    fields.step("payload") = PyRef::borrow(payload.get());
    reads.code_may_have_run = true;  // a __buffer__ of the payload's class
    // An empty view, a node's output without payload, is an input of 0 bytes as b"" is.
    slot.pin = is_empty_buffer_view(payload.get()) ? pin_without_bytes(payload.get()) : pin_payload(payload.get());
    PayloadPin* pin = slot.pin.get();
    fields.forget_value();

    // Each conversion runs with no error pending; any failure is reported once, afterwards.
    unsigned long long sequence_value = 0;
    long long timestamp_value = 0;
    const bool sequence_read = fields.convert(sequence.get(), sequence_value);
    const bool timestamp_read = fields.convert(timestamp_ns.get(), timestamp_value);
    if (!sequence_read || !timestamp_read) {
        fields.refuse(ErrorId::fields_not_convertible, {{"sequence", !sequence_read, sequence.get()},
                                                        {"timestamp_ns", !timestamp_read, timestamp_ns.get()}});
    }

    // Fill. Exact ints run no code when dropped, so holding them to the end of the call is unseen.
    if (PyLong_CheckExact(sequence.get())) {
        slot.sequence = std::move(sequence);
    }
    if (PyLong_CheckExact(timestamp_ns.get())) {
        slot.timestamp_ns = std::move(timestamp_ns);
    }

    record.struct_size = PLUGIN_MESSAGE_V2_SIZE;
    record.type_id = type_id;
    record.sequence = sequence_value;
    record.timestamp_ns = timestamp_value;
    record.monotonic_ns = steady_clock_ns();
    correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    correlation.flags = PyLong_Check(trace_id.get()) ? PLUGIN_CORRELATION_TRACE_ID_NUMERIC : 0;
    record.has_payload = 1;
    plugin_buffer_v2& buffer = record.payload;
    buffer.struct_size = PLUGIN_BUFFER_V2_SIZE;
    buffer.data = pin->view.buf;
    buffer.size = static_cast<std::uint64_t>(pin->view.len);
    buffer.owner = pin;
    buffer.retain = pin_retain;
    buffer.release = pin_release;
    fill_memory(buffer.memory, buffer);
}

}  // namespace

VARNOK_HOT MarshalledInputs::~MarshalledInputs() {
    for (std::size_t i = 0; i < count_; ++i) {
        slots_[i].pin.reset();
    }
    if (heap_slots_) {
        heap_slots_.reset();
    } else {
        for (std::size_t i = 0; i < count_; ++i) {
            slots_[i].~InputSlot();
        }
    }
    template_message_.reset();
}

template <typename Value>
PyObject* MarshalledInputs::same_number(std::size_t port, PyRef InputSlot::* held, Value plugin_message_v2::* field,
                                        Value value) const noexcept {
    if (!template_message_) {
        return nullptr;
    }
    const std::size_t candidates[2] = {port, template_index_};
    for (std::size_t index : candidates) {
        if (index < count_ && slots_[index].*held && records_[index].*field == value) {
            return (slots_[index].*held).get();
        }
    }
    return nullptr;
}

PyObject* MarshalledInputs::same_sequence(std::size_t port, std::uint64_t value) const noexcept {
    return same_number(port, &InputSlot::sequence, &plugin_message_v2::sequence, value);
}

PyObject* MarshalledInputs::same_timestamp(std::size_t port, std::int64_t value) const noexcept {
    return same_number(port, &InputSlot::timestamp_ns, &plugin_message_v2::timestamp_ns, value);
}

VARNOK_HOT void MarshalledInputs::marshal(const PortList& input_ports, PyObject* inputs) {
    if (!PyDict_Check(inputs)) {
        throw HostError(ErrorId::inputs_not_dict);
    }
    const std::size_t count = input_ports.size();
    if (count == 0) {
        return;
    }
    const AttributeReads reads;
    if (count <= inline_ports) {
        InputSlot* slots = reinterpret_cast<InputSlot*>(inline_slots_);
        for (std::size_t i = 0; i < count; ++i) {
            new (&slots[i]) InputSlot();
        }
        slots_ = slots;
        records_ = inline_records_;
    } else {
        heap_slots_ = std::make_unique<InputSlot[]>(count);
        heap_records_ = std::make_unique<plugin_message_v2[]>(count);
        slots_ = heap_slots_.get();
        records_ = heap_records_.get();
    }
    count_ = count;

    for (std::size_t i = 0; i < count; ++i) {
        const PortInfo& port = input_ports[i];
        plugin_message_v2& record = records_[i];
        record = plugin_message_v2{};
        // Borrowed. A name that is not valid UTF-8 has no key and counts as absent, as do ordinary
        // lookup errors (a key whose comparison raises).
        PyObject* message = nullptr;
        if (port.name_key) {
            reads.code_may_have_run = true;  // the lookup may compare keys of other types
            message = PyDict_GetItemWithError(inputs, port.name_key.get());
            if (message == nullptr && PyErr_Occurred()) {
                propagate_unless_ordinary();
                PyErr_Clear();
            }
        }
        if (message == nullptr) {
            if (!port.optional) {
                // A name that is not UTF-8 cannot be put into the text either: the decoding error
                // that building it raises gets the port's note.
                throw HostError::with_value(ErrorId::missing_input, port.name,
                                            port.name_key ? std::string()
                                                          : undecodable_port_note(PortDirection::input, i,
                                                                                  PortField::name, port.name));
            }
            fill_absent(record, port.type_name);
        } else {
            // Held for the whole read: attribute code may drop the dictionary's own reference.
            PyRef held = PyRef::borrow(message);
            if (!template_message_) {
                template_message_ = PyRef::borrow(message);
                template_index_ = i;
            }
            FieldReader fields(reads, held.get());
            try {
                fill_present(fields, slots_[i], record);
            } catch (const HostError& error) {
                // The text stays as it is; which input, which attribute and what value go beside it.
                throw error.with_detail("input port " + std::to_string(i) + " '" + port.name + "', " + fields.about());
            }
        }
    }
}

}  // namespace varnok::host
