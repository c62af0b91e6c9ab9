// The pieces of an input record the host fills for a plugin: texts, the memory block and an absent input.
#pragma once

#include <cstddef>
#include <string>

#include "core/correlation_fields.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// A text record pointing at `size` bytes (null for an empty text), which must outlive the call.
inline void set_string(plugin_string_v2& field, const char* bytes, std::size_t size) noexcept {
    field.struct_size = PLUGIN_STRING_V2_SIZE;
    // A str's UTF-8 form and std::string both keep a NUL after the bytes, which length does not count.
    field.data = size == 0 ? nullptr : bytes;
    field.length = size;
}

inline void set_empty_string(plugin_string_v2& field) noexcept {
    field.struct_size = PLUGIN_STRING_V2_SIZE;
    field.data = nullptr;
    field.length = 0;
}

// The memory block of an input payload: host memory written by the host, with the buffer's owner.
inline void fill_memory(plugin_memory_v2& memory, const plugin_buffer_v2& buffer) noexcept {
    memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
    memory.domain = 0;
    memory.reserved0 = 0;
    memory.reserved1 = 0;
    memory.reserved2 = 0;
    memory.size = buffer.size;
    memory.flags = PLUGIN_MEMORY_FLAGS_HOST_WRITTEN;
    memory.owner = buffer.owner;
    memory.retain = buffer.retain;
    memory.release = buffer.release;
}

// The record of an absent optional input: no payload, empty texts, the port's type hash.
inline void fill_absent(plugin_message_v2& record, const std::string& type_name) noexcept {
    record.struct_size = PLUGIN_MESSAGE_V2_SIZE;
    record.type_id = type_id_hash(type_name.data(), type_name.size());
    record.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    for (const CorrelationField& field : correlation_fields) {
        set_empty_string(record.correlation.*field.field);
    }
    record.has_payload = 0;
    record.payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
    fill_memory(record.payload.memory, record.payload);
}

}  // namespace varnok::host
