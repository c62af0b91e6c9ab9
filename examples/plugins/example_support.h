/* Small helpers shared by the example plugins: flat parameter lookup, message records and texts. */
#ifndef VARNOK_EXAMPLE_SUPPORT_H
#define VARNOK_EXAMPLE_SUPPORT_H

/*
 * Nothing here belongs to the ABI: it is what a plugin author would keep beside
 * their nodes. It compiles as C11 and as C++17 and uses only the public header.
 *
 * The parameter lookup understands the flat objects the examples take, such as
 * {"samples": 1024, "gain": 0.5, "mode": "adopt"}: top-level keys with number
 * or string values, strings without escapes. A real plugin would use a JSON
 * library; the examples stay free of dependencies.
 */

#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Points just past the ':' that follows the key `key`, or null when absent. */
static inline const char* example_param_value(const char* json, const char* key) {
    size_t key_length = strlen(key);
    const char* at = json;
    while (json != NULL && (at = strchr(at, '"')) != NULL) {
        const char* after = at + 1 + key_length;
        if (strncmp(at + 1, key, key_length) == 0 && *after == '"') {
            after += 1;
            while (*after == ' ' || *after == '\t' || *after == '\n' || *after == '\r') {
                ++after;
            }
            if (*after == ':') {
                return after + 1;
            }
        }
        at += 1;
    }
    return NULL;
}

/* The number stored under `key`, or `fallback` when the key is absent. Sets
 * `*valid` to 0 when the key is present but holds no number. */
static inline double example_param_number(const char* json, const char* key, double fallback,
                                          int* valid) {
    const char* value = example_param_value(json, key);
    char* end = NULL;
    double number;
    if (value == NULL) {
        return fallback;
    }
    number = strtod(value, &end);
    if (end == value) {
        *valid = 0;
        return fallback;
    }
    return number;
}

/* Copies the string stored under `key` into `out` (NUL-terminated, at most
 * `capacity` - 1 bytes), or `fallback` when the key is absent. Sets `*valid` to
 * 0 when the value is not a string or does not fit. */
static inline void example_param_text(const char* json, const char* key, const char* fallback,
                                      char* out, size_t capacity, int* valid) {
    const char* value = example_param_value(json, key);
    const char* end;
    size_t length;
    if (value == NULL) {
        value = fallback;
        end = fallback + strlen(fallback);
    } else {
        while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r') {
            ++value;
        }
        if (*value != '"' || (end = strchr(value + 1, '"')) == NULL) {
            *valid = 0;
            out[0] = '\0';
            return;
        }
        value += 1;
    }
    length = (size_t)(end - value);
    if (length >= capacity) {
        *valid = 0;
        length = 0;
    }
    memcpy(out, value, length);
    out[length] = '\0';
}

/* Points `text` at `length` bytes of `data`; the bytes must outlive the emit. */
static inline void example_set_text(plugin_string_v2* text, const char* data, size_t length) {
    text->struct_size = PLUGIN_STRING_V2_SIZE;
    text->data = length == 0 ? NULL : data;
    text->length = length;
}

/* An empty outgoing message: every size written, no texts, no payload. */
static inline void example_init_message(plugin_message_v2* message) {
    memset(message, 0, sizeof *message);
    message->struct_size = PLUGIN_MESSAGE_V2_SIZE;
    message->correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    message->correlation.pipeline_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->correlation.run_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->correlation.source_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->correlation.stream_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->correlation.trace_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->correlation.span_id.struct_size = PLUGIN_STRING_V2_SIZE;
    message->payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
    message->payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
    message->payload.memory.flags = PLUGIN_MEMORY_HOST_VISIBLE;
}

/* Fills a port descriptor; `memory` null means the port takes any domain. */
static inline void example_describe_port(plugin_port_desc_v2* desc, const char* name,
                                         const char* type_name, const char* memory) {
    desc->name = name;
    desc->type_name = type_name;
    desc->memory = memory;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNOK_EXAMPLE_SUPPORT_H */
