/* Plain-C helpers for plugin authors: the entry points, outgoing records with every size set, port descriptions, texts, flat parameters. */
#ifndef VARNOK_PLUGIN_HELPERS_H
#define VARNOK_PLUGIN_HELPERS_H

/*
 * Nothing here is part of the ABI: every helper is a static inline function
 * over the records of varnok_plugin_abi.h, so a plugin needs no library to
 * link. Compiles as C11 and as C++17.
 *
 * The parameter readers look at the top-level members of the parameters
 * object, such as {"samples": 1024, "gain": 0.5, "mode": "adopt"}; nested
 * objects and arrays are stepped over but not read. They are enough for
 * the flat parameters most nodes take; a node with structured parameters
 * wants a JSON library.
 */

#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"

#ifdef __cplusplus
#define VARNOK_HELPERS_CAST(type, value) (static_cast<type>(value))
#define VARNOK_HELPERS_NULL nullptr
extern "C" {
#else
#define VARNOK_HELPERS_CAST(type, value) ((type)(value))
#define VARNOK_HELPERS_NULL NULL
#endif

/* ---------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------ */

/* The statuses the examples and the C++ layer use; any other non-zero value works too. */
#define VARNOK_STATUS_FAILED VARNOK_ABI_CONST(plugin_status, -1)
#define VARNOK_STATUS_OUT_OF_MEMORY VARNOK_ABI_CONST(plugin_status, -12)
#define VARNOK_STATUS_INVALID_ARGUMENT VARNOK_ABI_CONST(plugin_status, -22)

#ifdef __cplusplus
#define VARNOK_PLUGIN_C_LINKAGE extern "C"
#else
#define VARNOK_PLUGIN_C_LINKAGE
#endif

/* Defines the three exported entry points around `create`, a function of the
 * plugin's own:
 *
 *   static plugin_status create(const char* node_type, const char* parameters_json,
 *                               plugin_node_v2* node);
 *
 * It fills `node` for a node type it knows and returns PLUGIN_STATUS_OK, or
 * returns a non-zero status (VARNOK_STATUS_INVALID_ARGUMENT for a node type it
 * does not know). The ABI cannot carry a reason out of create, so a node whose
 * parameters are wrong is better made anyway, with open, process and flush
 * failing with the reason as its last_error text (examples/plugins/signal_nodes.c).
 * A call for another ABI version, or with a null type or table, is refused before
 * `create` runs. Use once, at file scope, in one source file of the plugin:
 *
 *   VARNOK_PLUGIN_C_ENTRY_POINTS(create)
 */
#define VARNOK_PLUGIN_C_ENTRY_POINTS(create)                                                                        \
    VARNOK_PLUGIN_C_LINKAGE VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) {                      \
        return PLUGIN_ABI_VERSION_V2;                                                                               \
    }                                                                                                               \
    VARNOK_PLUGIN_C_LINKAGE VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) {                         \
        return PLUGIN_REQUIRED_FEATURES_V2;                                                                         \
    }                                                                                                               \
    VARNOK_PLUGIN_C_LINKAGE VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t abi_version,        \
                                                                                       const char* node_type,       \
                                                                                       const char* parameters_json, \
                                                                                       plugin_node_v2* node) {      \
        if (abi_version != PLUGIN_ABI_VERSION_V2 || !node_type || !node) {                                          \
            return VARNOK_STATUS_INVALID_ARGUMENT;                                                                  \
        }                                                                                                           \
        return create(node_type, parameters_json, node);                                                            \
    }

/* ---------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/* Points `text` at `length` bytes of `data` (null data for an empty text).
 * The bytes must outlive the emit call. */
static inline void varnok_set_text(plugin_string_v2* text, const char* data, size_t length) {
    text->struct_size = PLUGIN_STRING_V2_SIZE;
    text->data = length == 0 ? VARNOK_HELPERS_NULL : data;
    text->length = length;
}

/* Points `text` at a NUL-terminated string, the terminator not counted. */
static inline void varnok_set_cstring(plugin_string_v2* text, const char* data) {
    varnok_set_text(text, data, data == VARNOK_HELPERS_NULL ? 0 : strlen(data));
}

/* An empty outgoing message: every record's size written, empty texts, no
 * payload, host-visible memory in domain 0. */
static inline void varnok_init_message(plugin_message_v2* message) {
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

/* Sets the payload to bytes the host copies during the emit call. */
static inline void varnok_set_copied_payload(plugin_message_v2* message, const void* data, size_t size) {
    message->payload.data = size == 0 ? VARNOK_HELPERS_NULL : data;
    message->payload.size = size;
    message->payload.owner = VARNOK_HELPERS_NULL;
    message->payload.retain = VARNOK_HELPERS_NULL;
    message->payload.release = VARNOK_HELPERS_NULL;
}

/* Sets the payload to bytes the host adopts: it calls retain(owner) once
 * during the emit call and release(owner) once when its last view goes. */
static inline void varnok_set_adopted_payload(plugin_message_v2* message, const void* data, size_t size, void* owner,
                                              plugin_retain_fn retain, plugin_release_fn release) {
    message->payload.data = size == 0 ? VARNOK_HELPERS_NULL : data;
    message->payload.size = size;
    message->payload.owner = owner;
    message->payload.retain = retain;
    message->payload.release = release;
}

/* Fills a port descriptor. `memory` null means any domain; the texts must
 * stay valid until the query returns. */
static inline void varnok_describe_port(plugin_port_desc_v2* desc, const char* name, const char* type_name,
                                        const char* memory, int optional) {
    desc->name = name;
    desc->type_name = type_name;
    desc->memory = memory;
    desc->optional = optional ? PLUGIN_PORT_OPTIONAL : VARNOK_HELPERS_CAST(uint8_t, 0u);
}

/* ---------------------------------------------------------------------------
 * Flat parameters
 * ------------------------------------------------------------------------ */

/* Results of the parameter readers. */
#define VARNOK_PARAM_FOUND 1
#define VARNOK_PARAM_ABSENT 0
#define VARNOK_PARAM_INVALID (-1)

static inline const char* varnok_json_skip_space_(const char* at) {
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r') {
        ++at;
    }
    return at;
}

/* Past the string token that starts at `at` (a '"'), or null if unterminated. */
static inline const char* varnok_json_skip_string_(const char* at) {
    for (++at; *at != '\0'; ++at) {
        if (*at == '\\') {
            if (*++at == '\0') {
                return VARNOK_HELPERS_NULL;
            }
        } else if (*at == '"') {
            return at + 1;
        }
    }
    return VARNOK_HELPERS_NULL;
}

/* Past the value that starts at `at`, nested objects and arrays included,
 * or null when it is cut short. */
static inline const char* varnok_json_skip_value_(const char* at) {
    size_t depth = 0;
    do {
        at = varnok_json_skip_space_(at);
        if (*at == '"') {
            at = varnok_json_skip_string_(at);
            if (at == VARNOK_HELPERS_NULL) {
                return VARNOK_HELPERS_NULL;
            }
        } else if (*at == '{' || *at == '[') {
            ++depth;
            ++at;
        } else if (*at == '}' || *at == ']') {
            if (depth == 0) {
                return VARNOK_HELPERS_NULL;
            }
            --depth;
            ++at;
        } else if (*at == '\0') {
            return VARNOK_HELPERS_NULL;
        } else if (depth > 0 && (*at == ',' || *at == ':')) {
            ++at;
        } else {
            /* A number, true, false or null: runs to the next delimiter. */
            while (*at != '\0' && *at != ',' && *at != '}' && *at != ']' && *at != ' ' && *at != '\t' && *at != '\n' &&
                   *at != '\r' && *at != '"' && *at != ':') {
                ++at;
            }
        }
    } while (depth > 0);
    return at;
}

/* Finds the top-level member `key` of the object `json`: VARNOK_PARAM_FOUND
 * with `*value` at its first byte and `*end` just past it, VARNOK_PARAM_ABSENT
 * when there is no such member, VARNOK_PARAM_INVALID when `json` is not an
 * object the scan can walk. Keys are compared byte for byte, escapes and all.
 * When a key repeats, the last one counts, as in most JSON readers. */
static inline int varnok_param_find(const char* json, const char* key, const char** value, const char** end) {
    size_t key_length = strlen(key);
    int result = VARNOK_PARAM_ABSENT;
    const char* at;
    if (json == VARNOK_HELPERS_NULL) {
        return VARNOK_PARAM_ABSENT;
    }
    at = varnok_json_skip_space_(json);
    if (*at != '{') {
        return VARNOK_PARAM_INVALID;
    }
    at = varnok_json_skip_space_(at + 1);
    if (*at == '}') {
        return VARNOK_PARAM_ABSENT;
    }
    for (;;) {
        const char* name = at;
        const char* after_name;
        const char* member_value;
        const char* member_end;
        if (*name != '"' || (after_name = varnok_json_skip_string_(name)) == VARNOK_HELPERS_NULL) {
            return VARNOK_PARAM_INVALID;
        }
        at = varnok_json_skip_space_(after_name);
        if (*at != ':') {
            return VARNOK_PARAM_INVALID;
        }
        member_value = varnok_json_skip_space_(at + 1);
        member_end = varnok_json_skip_value_(member_value);
        if (member_end == VARNOK_HELPERS_NULL || member_end == member_value) {
            return VARNOK_PARAM_INVALID;
        }
        if (VARNOK_HELPERS_CAST(size_t, after_name - name) == key_length + 2 &&
            memcmp(name + 1, key, key_length) == 0) {
            *value = member_value;
            *end = member_end;
            result = VARNOK_PARAM_FOUND;
        }
        at = varnok_json_skip_space_(member_end);
        if (*at == '}') {
            return result;
        }
        if (*at != ',') {
            return VARNOK_PARAM_INVALID;
        }
        at = varnok_json_skip_space_(at + 1);
    }
}

/* The number under `key` into `*out`. VARNOK_PARAM_INVALID when the member
 * holds anything but a number (or the object is malformed); `*out` is left
 * alone unless the result is VARNOK_PARAM_FOUND. */
static inline int varnok_param_number(const char* json, const char* key, double* out) {
    const char* value = VARNOK_HELPERS_NULL;
    const char* end = VARNOK_HELPERS_NULL;
    char* parsed = VARNOK_HELPERS_NULL;
    double number;
    int found = varnok_param_find(json, key, &value, &end);
    if (found != VARNOK_PARAM_FOUND) {
        return found;
    }
    if (!(*value == '-' || (*value >= '0' && *value <= '9')) ||
        strspn(value, "0123456789+-.eE") != VARNOK_HELPERS_CAST(size_t, end - value)) {
        return VARNOK_PARAM_INVALID;
    }
    number = strtod(value, &parsed);
    if (parsed != end) {
        return VARNOK_PARAM_INVALID;
    }
    *out = number;
    return VARNOK_PARAM_FOUND;
}

/* The boolean under `key` into `*out` (1 for true, 0 for false). */
static inline int varnok_param_bool(const char* json, const char* key, int* out) {
    const char* value = VARNOK_HELPERS_NULL;
    const char* end = VARNOK_HELPERS_NULL;
    int found = varnok_param_find(json, key, &value, &end);
    if (found != VARNOK_PARAM_FOUND) {
        return found;
    }
    if (end - value == 4 && memcmp(value, "true", 4) == 0) {
        *out = 1;
    } else if (end - value == 5 && memcmp(value, "false", 5) == 0) {
        *out = 0;
    } else {
        return VARNOK_PARAM_INVALID;
    }
    return VARNOK_PARAM_FOUND;
}

/* Decodes the string under `key`: up to `capacity` bytes go to `out` and
 * `*length` receives the full decoded length, so a first call with capacity 0
 * measures. Escapes are decoded, \uXXXX (surrogate pairs too) into UTF-8.
 * When found and `*length` < `capacity`, `out[*length]` is a NUL. */
static inline int varnok_param_text(const char* json, const char* key, char* out, size_t capacity, size_t* length) {
    const char* value = VARNOK_HELPERS_NULL;
    const char* end = VARNOK_HELPERS_NULL;
    const char* at;
    size_t written = 0;
    int found = varnok_param_find(json, key, &value, &end);
    if (found != VARNOK_PARAM_FOUND) {
        return found;
    }
    if (*value != '"') {
        return VARNOK_PARAM_INVALID;
    }
    for (at = value + 1; at < end - 1; ++at) {
        unsigned long code = VARNOK_HELPERS_CAST(unsigned char, *at);
        unsigned char bytes[4];
        size_t count = 1;
        size_t i;
        if (*at == '\\') {
            ++at;
            switch (*at) {
                case '"': code = '"'; break;
                case '\\': code = '\\'; break;
                case '/': code = '/'; break;
                case 'b': code = '\b'; break;
                case 'f': code = '\f'; break;
                case 'n': code = '\n'; break;
                case 'r': code = '\r'; break;
                case 't': code = '\t'; break;
                case 'u': {
                    char hex[5];
                    char* hex_end = VARNOK_HELPERS_NULL;
                    if (end - 1 - at < 5) {
                        return VARNOK_PARAM_INVALID;
                    }
                    memcpy(hex, at + 1, 4);
                    hex[4] = '\0';
                    code = strtoul(hex, &hex_end, 16);
                    if (hex_end != hex + 4) {
                        return VARNOK_PARAM_INVALID;
                    }
                    at += 4;
                    if (code >= 0xD800ul && code <= 0xDBFFul) {
                        unsigned long low;
                        if (end - 1 - at < 7 || at[1] != '\\' || at[2] != 'u') {
                            return VARNOK_PARAM_INVALID;
                        }
                        memcpy(hex, at + 3, 4);
                        low = strtoul(hex, &hex_end, 16);
                        if (hex_end != hex + 4 || low < 0xDC00ul || low > 0xDFFFul) {
                            return VARNOK_PARAM_INVALID;
                        }
                        code = 0x10000ul + ((code - 0xD800ul) << 10) + (low - 0xDC00ul);
                        at += 6;
                    } else if (code >= 0xDC00ul && code <= 0xDFFFul) {
                        return VARNOK_PARAM_INVALID;
                    }
                    break;
                }
                default: return VARNOK_PARAM_INVALID;
            }
            if (code < 0x80ul) {
                bytes[0] = VARNOK_HELPERS_CAST(unsigned char, code);
            } else if (code < 0x800ul) {
                bytes[0] = VARNOK_HELPERS_CAST(unsigned char, 0xC0ul | (code >> 6));
                bytes[1] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | (code & 0x3Ful));
                count = 2;
            } else if (code < 0x10000ul) {
                bytes[0] = VARNOK_HELPERS_CAST(unsigned char, 0xE0ul | (code >> 12));
                bytes[1] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | ((code >> 6) & 0x3Ful));
                bytes[2] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | (code & 0x3Ful));
                count = 3;
            } else {
                bytes[0] = VARNOK_HELPERS_CAST(unsigned char, 0xF0ul | (code >> 18));
                bytes[1] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | ((code >> 12) & 0x3Ful));
                bytes[2] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | ((code >> 6) & 0x3Ful));
                bytes[3] = VARNOK_HELPERS_CAST(unsigned char, 0x80ul | (code & 0x3Ful));
                count = 4;
            }
        } else {
            bytes[0] = VARNOK_HELPERS_CAST(unsigned char, code);
        }
        for (i = 0; i < count; ++i, ++written) {
            if (written < capacity) {
                out[written] = VARNOK_HELPERS_CAST(char, bytes[i]);
            }
        }
    }
    *length = written;
    if (written < capacity) {
        out[written] = '\0';
    }
    return VARNOK_PARAM_FOUND;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#undef VARNOK_HELPERS_CAST
#undef VARNOK_HELPERS_NULL

#endif /* VARNOK_PLUGIN_HELPERS_H */
