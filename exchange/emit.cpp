// host_emit: the checks in their fixed order, text copies, payload adoption or copy, first-failure recording.
#include "exchange/emit.hpp"

#include <new>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {
namespace {

// Ties one field's name for error texts to its place in the plugin's record and in PendingOutput,
// so one loop in accept can check and copy them all.
struct CorrelationField {
    const char* name;
    plugin_string_v2 plugin_correlation_v2::*field;
    std::string PendingOutput::*copy;
};

// Table order is check order: if both run_id and span_id are broken, the failure names run_id.
constexpr CorrelationField correlation_fields[] = {
    {"pipeline_id", &plugin_correlation_v2::pipeline_id, &PendingOutput::pipeline_id},
    {"run_id", &plugin_correlation_v2::run_id, &PendingOutput::run_id},
    {"source_id", &plugin_correlation_v2::source_id, &PendingOutput::source_id},
    {"stream_id", &plugin_correlation_v2::stream_id, &PendingOutput::stream_id},
    {"trace_id", &plugin_correlation_v2::trace_id, &PendingOutput::trace_id},
    {"span_id", &plugin_correlation_v2::span_id, &PendingOutput::span_id},
};

// Accepts the contiguous codes from 0 up to the maximum, plus the separate OTHER code.
bool valid_domain(std::uint32_t domain) {
    return domain <= PLUGIN_MEMORY_DOMAIN_MAX_CODE || domain == PLUGIN_MEMORY_DOMAIN_OTHER;
}

// Calls the plugin's release if taking the payload over fails after its retain.
struct RetainGuard {
    void* owner;
    plugin_release_fn release;
    ~RetainGuard() {
        if (release != nullptr) {
            release(owner);
        }
    }
};

// Builds the output in a local and only reads the context, so a throw at any check leaves the
// pending list as it was.
PendingOutput accept(const EmitContext& context, std::uint32_t port_index, const plugin_message_v2* message) {
    // struct_size is a minimum: a larger record passes, a shorter one is refused before its other
    // fields are read.
    if (message == nullptr || message->struct_size < PLUGIN_MESSAGE_V2_SIZE) {
        throw HostError(texts::emit_invalid_message);
    }
    // With two ports, indexes 0 and 1 pass and 2 is refused; with none, every index is refused.
    if (port_index >= context.output_port_count) {
        throw HostError(texts::emit_invalid_port);
    }
    PendingOutput output;
    output.port_index = port_index;
    output.type_id = message->type_id;
    output.sequence = message->sequence;
    output.timestamp_ns = message->timestamp_ns;
    output.monotonic_ns = message->monotonic_ns;

    const plugin_correlation_v2& correlation = message->correlation;
    if (correlation.struct_size < PLUGIN_CORRELATION_V2_SIZE) {
        throw HostError(texts::emit_invalid_correlation);
    }
    for (const CorrelationField& field : correlation_fields) {
        const plugin_string_v2& text = correlation.*field.field;
        if (text.struct_size < PLUGIN_STRING_V2_SIZE) {
            throw HostError(texts::emit_undersized_field + std::string(field.name));
        }
        // A zero length is accepted even with null data, and the copy stays empty.
        if (text.length == 0) {
            continue;
        }
        if (text.data == nullptr) {
            throw HostError(texts::emit_null_field + std::string(field.name));
        }
        (output.*field.copy).assign(text.data, static_cast<std::size_t>(text.length));
    }
    output.trace_id_numeric = (correlation.flags & PLUGIN_CORRELATION_TRACE_ID_NUMERIC) != 0;

    const plugin_buffer_v2& buffer = message->payload;
    if (buffer.struct_size < PLUGIN_BUFFER_V2_SIZE || buffer.memory.struct_size < PLUGIN_MEMORY_V2_SIZE ||
        !valid_domain(buffer.memory.domain)) {
        throw HostError(texts::emit_invalid_buffer);
    }
    // Returns before data, retain or release is looked at, so an empty payload may have null data
    // and is never retained.
    if (buffer.size == 0) {
        return output;
    }
    if (buffer.data == nullptr) {
        throw HostError((buffer.memory.flags & PLUGIN_MEMORY_HOST_VISIBLE) != 0 ? texts::emit_visible_without_data
                                                                               : texts::emit_device_only);
    }
    // Adoption needs both callbacks. With only one of them, the bytes are copied and neither is
    // called.
    if (buffer.retain != nullptr && buffer.release != nullptr) {
        buffer.retain(buffer.owner);
        // adopt allocates and can throw; the guard then calls release, so the retain above does
        // not stay unanswered.
        RetainGuard guard{buffer.owner, buffer.release};
        output.payload =
            PayloadBlockRef::adopt(buffer.data, buffer.size, buffer.owner, buffer.release, context.library_ref);
        guard.release = nullptr;  // the block's deleter answers the retain from now on
    } else {
        output.payload = PayloadBlockRef::copy_of(buffer.data, buffer.size);
    }
    return output;
}

}  // namespace

// Overwrites whatever text is there; the first failure survives because host_emit returns early
// once failed_ is set. The flag is set before the copy, which may throw.
void EmitContext::record_failure(const char* text) noexcept {
    failed_ = true;
    try {
        first_error = text;
    } catch (...) {
        first_error.clear();  // reported as "bad allocation"
    }
}

EmitContext::~EmitContext() {
    // Adopted blocks hold their own library references, so dropping this one first still leaves
    // the library referenced while their release functions run.
    library_ref.reset();
    first_error.clear();
    first_error.shrink_to_fit();
    for (PendingOutput& output : pending) {
        output.payload.reset();
    }
    pending.clear();
}

const std::string& EmitContext::error_text() const noexcept {
    static const std::string out_of_memory(texts::bad_allocation);
    return first_error.empty() ? out_of_memory : first_error;
}

extern "C" void host_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message) {
    // Without a context there is nowhere to record a failure, so the call is ignored.
    if (emit_context == nullptr) {
        return;
    }
    EmitContext& context = *static_cast<EmitContext*>(emit_context);
    if (context.failed()) {
        return;
    }
    try {
        PendingOutput output = accept(context, port_index, message);
        // On failure here the output, and with it a payload just taken, is released again.
        context.pending.push_back(std::move(output));
    } catch (const HostError& error) {
        context.record_failure(error.text().c_str());
    } catch (const std::bad_alloc&) {
        // Covers text copies, the blocks made by adopt and growth of the pending list.
        context.record_failure(texts::bad_allocation);
    } catch (...) {
        // Reached, for example, by the std::length_error that assign throws for a text length
        // beyond the string's maximum size.
        context.record_failure(texts::emit_unknown_error);
    }
}

}  // namespace varnok
