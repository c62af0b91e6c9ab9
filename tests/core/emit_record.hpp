// A complete, valid emitted record with its own texts and payload bytes, and a plugin owner whose
// retain and release count their calls.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "varnok_plugin_abi.h"

namespace coretest {

struct CountingOwner {
    std::atomic<int> retains{0};
    std::atomic<int> releases{0};
};

inline void counting_retain(void* owner) { ++static_cast<CountingOwner*>(owner)->retains; }
inline void counting_release(void* owner) { ++static_cast<CountingOwner*>(owner)->releases; }

// Texts longer than any small-string buffer, so copying them allocates.
inline const char* const record_texts[6] = {
    "pipeline-0123456789abcdef", "run-0123456789abcdef-run", "source-0123456789abcdef",
    "stream-0123456789abcdef-s", "12345678901234567890123",  "span-0123456789abcdef-sp",
};

// Every check passes; the payload is adopted (both retain and release set).
struct EmitRecord {
    plugin_message_v2 message;
    char texts[6][32];
    unsigned char bytes[100];
    CountingOwner owner;

    EmitRecord() {
        std::memset(&message, 0, sizeof message);
        message.struct_size = PLUGIN_MESSAGE_V2_SIZE;
        message.type_id = 0x1122334455667788u;
        message.sequence = 42;
        message.timestamp_ns = -5;
        message.monotonic_ns = 77;
        plugin_correlation_v2& correlation = message.correlation;
        correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
        correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
        plugin_string_v2* strings[6] = {&correlation.pipeline_id, &correlation.run_id,   &correlation.source_id,
                                        &correlation.stream_id,   &correlation.trace_id, &correlation.span_id};
        for (int i = 0; i < 6; ++i) {
            std::memset(texts[i], 0, sizeof texts[i]);
            std::strcpy(texts[i], record_texts[i]);
            strings[i]->struct_size = PLUGIN_STRING_V2_SIZE;
            strings[i]->data = texts[i];
            strings[i]->length = std::strlen(texts[i]);
        }
        for (unsigned i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        plugin_buffer_v2& payload = message.payload;
        payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
        payload.data = bytes;
        payload.size = sizeof bytes;
        payload.owner = &owner;
        payload.retain = counting_retain;
        payload.release = counting_release;
        payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
        payload.memory.domain = 0;
        payload.memory.flags = PLUGIN_MEMORY_HOST_VISIBLE;
    }
    EmitRecord(const EmitRecord&) = delete;
    EmitRecord& operator=(const EmitRecord&) = delete;

    // The payload is copied: no retain/release pair.
    EmitRecord& copied() {
        message.payload.retain = nullptr;
        message.payload.release = nullptr;
        return *this;
    }
};

}  // namespace coretest
