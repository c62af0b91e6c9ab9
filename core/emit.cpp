// host_emit: the checks in their fixed order, text copies, payload adoption or copy, first-failure recording.
#include "core/emit.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "core/compiler_hints.hpp"
#include "core/error.hpp"

namespace varnok::host {
namespace {

// Takes records emitted by a plugin into the call's EmitContext. host_emit appends an empty
// PendingOutput and has accept_into check the record and fill it in place; accept_emitted runs the
// same checks for a caller that wants the output returned. Checks throw HostError, which host_emit
// turns into the context's first failure, since nothing may be thrown into plugin code. Once a
// failure is recorded, later emissions return at once, while outputs accepted earlier stay queued.
bool valid_domain(std::uint32_t domain) {
    return domain <= PLUGIN_MEMORY_DOMAIN_MAX_CODE || domain == PLUGIN_MEMORY_DOMAIN_OTHER;
}

std::string size_detail(const char* record, std::uint32_t got, std::uint32_t expected) {
    return std::string(record) + ".struct_size is " + std::to_string(got) + ", expected at least " +
           std::to_string(expected);
}

// Calls the plugin's release if taking the payload over fails after its retain.
struct RetainGuard {
    void* owner;
    plugin_release_fn release;
    // A null release means the guard is disarmed: the payload block has taken over the duty to
    // release.
    ~RetainGuard() {
        if (release != nullptr) {
            release(owner);
        }
    }
};

}  // namespace

namespace {

// Whether text `index` of input `input` has these bytes: the same pointer (a plugin passing an
// input's text on) or equal bytes.
bool input_has_text(const CallInputs& inputs, std::uint64_t input, std::size_t index, const plugin_string_v2& text) {
    // Covers a call without input records (count 0) as well as an output port with no input of the
    // same number, such as port 3 of a node given two inputs.
    if (input >= inputs.count) {
        return false;
    }
    const plugin_string_v2& held = inputs.records[input].correlation.*correlation_fields[index].field;
    // Lengths are compared first, so memcmp reads no further than either text reaches, and an
    // identical pointer skips the byte comparison.
    return held.length == text.length &&
           (held.data == text.data || std::memcmp(held.data, text.data, static_cast<std::size_t>(text.length)) == 0);
}

// Text `index` of `output`: the bytes of an equal input text, or a copy. `text` is not empty.
void take_text(PendingOutput& output, const CallInputs& inputs, std::size_t index, const plugin_string_v2& text) {
    // The output's own port is tried before the template input: for port 2 and template 0, input 2
    // is looked at first, then input 0. This relies on accept_into having set port_index already.
    for (const std::uint64_t input : {output.port_index, inputs.template_index}) {
        if (input_has_text(inputs, input, index, text)) {
            const plugin_string_v2& held = inputs.records[input].correlation.*correlation_fields[index].field;
            output.input_text[index] = std::string_view(static_cast<const char*>(held.data),
                                                        static_cast<std::size_t>(held.length));
            output.text_input[index] = static_cast<std::uint32_t>(input);
            return;
        }
    }
    // An offset is stored, not a pointer, because a later append or a move of the output may
    // relocate the bytes. With nothing copied before, "abc" gets offset 0 and length 3, and a
    // following "de" gets offset 3 and length 2. text_input keeps no_input, which sends text() to
    // the copies.
    output.copy_offset[index] = output.copies.size();
    output.copy_length[index] = static_cast<std::size_t>(text.length);
    output.copies.append(text.data, static_cast<std::size_t>(text.length));
}

// accept_emitted, filling `output` (a fresh one) where it lies.
void accept_into(PendingOutput& output, std::uint64_t output_port_count, const LibraryRef& library,
                 std::uint32_t port_index, const plugin_message_v2* message, const CallInputs& inputs) {
    if (message == nullptr) {
        throw HostError(ErrorId::emit_invalid_message, "the message pointer is null");
    }
    // The size is checked before any other field is read, since a shorter record may not contain
    // them. A larger one passes, and its extra bytes are ignored.
    if (message->struct_size < PLUGIN_MESSAGE_V2_SIZE) {
        throw HostError(ErrorId::emit_invalid_message,
                        size_detail("message", message->struct_size, PLUGIN_MESSAGE_V2_SIZE));
    }
    // Ports count from zero: a node with two outputs accepts 0 and 1, and one without outputs
    // refuses every emission.
    if (port_index >= output_port_count) {
        throw HostError(ErrorId::emit_invalid_port, "port index " + std::to_string(port_index) + ", the node has " +
                                                        std::to_string(output_port_count) + " output ports");
    }
    output.port_index = port_index;
    output.type_id = message->type_id;
    output.sequence = message->sequence;
    output.timestamp_ns = message->timestamp_ns;
    output.monotonic_ns = message->monotonic_ns;

    const plugin_correlation_v2& correlation = message->correlation;
    if (correlation.struct_size < PLUGIN_CORRELATION_V2_SIZE) {
        throw HostError(ErrorId::emit_invalid_correlation,
                        size_detail("correlation", correlation.struct_size, PLUGIN_CORRELATION_V2_SIZE));
    }
    for (std::size_t i = 0; i < correlation_text_count; ++i) {
        const CorrelationField& field = correlation_fields[i];
        const plugin_string_v2& text = correlation.*field.field;
        if (text.struct_size < PLUGIN_STRING_V2_SIZE) {
            throw HostError::with_value(ErrorId::emit_undersized_field, field.name,
                                        size_detail((std::string("correlation.") + field.name).c_str(),
                                                    text.struct_size, PLUGIN_STRING_V2_SIZE));
        }
        // Comes before the null check, so an empty text may have a null pointer. The output's
        // defaults, offset 0 and length 0, already read back as empty.
        if (text.length == 0) {
            continue;
        }
        if (text.data == nullptr) {
            throw HostError::with_value(ErrorId::emit_null_field, field.name,
                                        "correlation." + std::string(field.name) + " has length " +
                                            std::to_string(text.length) + " and a null data pointer");
        }
        take_text(output, inputs, i, text);
    }
    output.trace_id_numeric = (correlation.flags & PLUGIN_CORRELATION_TRACE_ID_NUMERIC) != 0;

    const plugin_buffer_v2& buffer = message->payload;
    if (buffer.struct_size < PLUGIN_BUFFER_V2_SIZE) {
        throw HostError(ErrorId::emit_invalid_buffer,
                        size_detail("payload", buffer.struct_size, PLUGIN_BUFFER_V2_SIZE));
    }
    if (buffer.memory.struct_size < PLUGIN_MEMORY_V2_SIZE) {
        throw HostError(ErrorId::emit_invalid_buffer,
                        size_detail("payload.memory", buffer.memory.struct_size, PLUGIN_MEMORY_V2_SIZE));
    }
    if (!valid_domain(buffer.memory.domain)) {
        throw HostError(ErrorId::emit_invalid_buffer, "payload.memory.domain is " +
                                                          std::to_string(buffer.memory.domain) +
                                                          ", not a known domain code");
    }
    // An empty payload is accepted whatever its data pointer, and neither retain nor release is
    // called for it; the output's payload reference stays empty.
    if (buffer.size == 0) {
        return;
    }
    // Bytes are needed from here on, and the memory flags only decide which error names their
    // absence.
    if (buffer.data == nullptr) {
        throw HostError((buffer.memory.flags & PLUGIN_MEMORY_HOST_VISIBLE) != 0 ? ErrorId::emit_visible_without_data
                                                                                : ErrorId::emit_device_only,
                        "payload.size is " + std::to_string(buffer.size) + " and payload.data is null");
    }
    // No view can expose more bytes than a signed size holds; refused before any retain.
    if (buffer.size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        throw HostError(ErrorId::bad_allocation,
                        "payload.size " + std::to_string(buffer.size) + " exceeds the largest exposable size");
    }
    // Adoption needs both callbacks. With either one missing, the host could not hold the plugin's
    // buffer and let go of it later, so the bytes are copied during the call instead.
    if (buffer.retain != nullptr && buffer.release != nullptr) {
        buffer.retain(buffer.owner);
        // Armed only after the retain, so a release never runs without one, and before adopt,
        // which may throw.
        RetainGuard guard{buffer.owner, buffer.release};
        output.payload = PayloadBlockRef::adopt(buffer.data, buffer.size, buffer.owner, buffer.release, library);
        guard.release = nullptr;  // the block's deleter answers the retain from now on
    } else {
        output.payload = PayloadBlockRef::copy_of(buffer.data, buffer.size);
    }
}

}  // namespace

PendingOutput accept_emitted(std::uint64_t output_port_count, const LibraryRef& library, std::uint32_t port_index,
                             const plugin_message_v2* message, const CallInputs& inputs) {
    PendingOutput output;
    accept_into(output, output_port_count, library, port_index, message, inputs);
    return output;
}

void EmitContext::record_failure(ErrorId id, const char* text, const std::string& detail) noexcept {
    // Set before the strings are assigned, so that emission stops even when copying the text runs
    // out of memory.
    failed_ = true;
    try {
        first_id = id;
        first_error = text;
        first_detail = detail;
    } catch (...) {
        first_error.clear();  // reported as "bad allocation"
        first_detail.clear();
    }
}

const std::string& EmitContext::error_text() const noexcept {
    // Static because a reference is returned, which has to outlive this call.
    static const std::string out_of_memory(texts::bad_allocation);
    return first_error.empty() ? out_of_memory : first_error;
}

HostError EmitContext::failure(std::string detail) const {
    const ErrorId id = error_id();
    // with_value puts the fixed text in front again, so only what follows it, such as a field
    // name, is cut out of the stored text and passed on.
    return HostError::with_value(id, error_text().substr(std::strlen(host::error_text(id))), std::move(detail));
}

extern "C" VARNOK_HOT void host_emit(void* emit_context, std::uint32_t port_index,
                                     const plugin_message_v2* message) noexcept {
    if (emit_context == nullptr) {
        return;
    }
    EmitContext& context = *static_cast<EmitContext*>(emit_context);
    if (context.failed()) {
        return;
    }
    // Counted before the checks, so the number in a failure's detail is that of the refused
    // emission, starting at 1.
    const std::uint64_t call = ++context.emit_count;
    try {
        if (context.pending.capacity() == 0) {
            // Room for one output per port at the first emission, so the usual call (one emission
            // per port) allocates once instead of regrowing; more emissions still grow it.
            context.pending.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(context.output_port_count, 64)));
        }
        // Filled where it stays; a refused one, and with it a payload just taken, goes again.
        context.pending.emplace_back();
        try {
            accept_into(context.pending.back(), context.output_port_count, *context.library, port_index, message,
                        context.inputs);
        } catch (...) {
            // Removes the half-filled entry before the failure is recorded, so pending holds
            // accepted outputs only.
            context.pending.pop_back();
            throw;
        }
    } catch (const HostError& error) {
        std::string detail;
        // Building the detail allocates, and an exception leaving this noexcept function would end
        // the process. On failure, whatever was built so far is used. A third emission to port 5
        // of a two-port node gives "emit 3 of the call: port index 5, the node has 2 output
        // ports".
        try {
            detail = "emit " + std::to_string(call) + " of the call";
            if (!error.detail().empty()) {
                detail += ": " + error.detail();
            }
        } catch (...) {
        }
        context.record_failure(error.id(), error.text().c_str(), detail);
    } catch (const std::bad_alloc&) {
        // Passes a constant text and an empty detail, so nothing more has to be formatted once
        // memory has run out.
        context.record_failure(ErrorId::bad_allocation, texts::bad_allocation, std::string());
    } catch (...) {
        context.record_failure(ErrorId::emit_unknown_error, texts::emit_unknown_error, std::string());
    }
}

}  // namespace varnok::host
