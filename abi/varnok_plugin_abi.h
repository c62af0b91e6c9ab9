/* Public contract of the Varnok Plugin C ABI 2.0: entry points, node table and every record that crosses it. */
#ifndef VARNOK_PLUGIN_ABI_H
#define VARNOK_PLUGIN_ABI_H

/*
 * A plugin is a dynamic library that exports the three entry points below and
 * compiles against this header alone. Everything here is plain C for 64-bit
 * little-endian targets: fixed-width integers, 8-byte pointers, every record
 * starting with a 32-bit `struct_size`. The layouts are frozen by the static
 * assertions at the end of this file.
 *
 * Version policy: the `_v2` suffix names the ABI generation. Within it, a
 * record may only grow at its end. The host writes exact sizes into records it
 * builds, and accepts any `struct_size` at least as large as its own in records
 * that a plugin fills or emits, reading nothing beyond the size it knows.
 *
 * Thread tags used below:
 *   [host-thread]  called on the Python thread that called into the host
 *   [lock-held]    the interpreter lock is held during the call
 *   [lock-free]    the interpreter lock is released during the call
 *   [any-thread]   may be called on any thread, with or without the lock
 */

#include <stddef.h>
#include <stdint.h>

/* The constants below carry their exact type. In C++ a constant is a braced
 * initialisation and a conversion a static_cast, so a plugin built with
 * -Wold-style-cast or -Wuseless-cast stays warning-free. */
#ifdef __cplusplus
#define VARNOK_ABI_CONST(type, value) (type{value})
#define VARNOK_ABI_CAST(type, value) (static_cast<type>(value))
#else
#define VARNOK_ABI_CONST(type, value) ((type)(value))
#define VARNOK_ABI_CAST(type, value) ((type)(value))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Status, version and features
 * ------------------------------------------------------------------------ */

/* Result of every fallible call: 0 is success, any other value is failure.
 * The host gives no meaning to particular non-zero values; it reports them in
 * signed decimal. */
typedef int32_t plugin_status;

#define PLUGIN_STATUS_OK VARNOK_ABI_CONST(plugin_status, 0)

/* Version 2.0. The version entry point must return it, the host passes it to
 * the create entry point, and the plugin writes it into `abi_version`. */
#define PLUGIN_ABI_VERSION_V2 VARNOK_ABI_CONST(uint32_t, 0x00020000u)

/* The stable features of 2.0, one bit each. A plugin declares each one it
 * implements; the host requires all four and examines only the lowest eight
 * bits. Bit 2 and the bits above 4 are ignored. */
#define PLUGIN_FEATURE_NODE_TABLE_V2 VARNOK_ABI_CONST(uint32_t, 0x01u)       /* bit 0: the node function table */
#define PLUGIN_FEATURE_MESSAGE_RECORDS_V2 VARNOK_ABI_CONST(uint32_t, 0x02u)  /* bit 1: message and string records */
#define PLUGIN_FEATURE_CORRELATION_V2 VARNOK_ABI_CONST(uint32_t, 0x08u)      /* bit 3: correlation records */
#define PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 VARNOK_ABI_CONST(uint32_t, 0x10u) /* bit 4: buffers with retain/release */

/* Bits 0, 1, 3 and 4: the feature entry point must report all four. */
#define PLUGIN_REQUIRED_FEATURES_V2                                                               \
    VARNOK_ABI_CONST(uint32_t, PLUGIN_FEATURE_NODE_TABLE_V2 | PLUGIN_FEATURE_MESSAGE_RECORDS_V2 | \
                                   PLUGIN_FEATURE_CORRELATION_V2 | PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2)

/* Bit 0 of `plugin_port_desc_v2.optional`: the port is optional. */
#define PLUGIN_PORT_OPTIONAL VARNOK_ABI_CONST(uint8_t, 0x01u)

/* Bit 0 of `plugin_correlation_v2.flags`: `trace_id` is the decimal form of
 * an integer. */
#define PLUGIN_CORRELATION_TRACE_ID_NUMERIC VARNOK_ABI_CONST(uint32_t, 0x01u)

/* Bit 0 of `plugin_memory_v2.flags`: the bytes are addressable by the host
 * processor at the buffer's `data`. */
#define PLUGIN_MEMORY_HOST_VISIBLE VARNOK_ABI_CONST(uint64_t, 0x01u)
/* The value the host writes into `plugin_memory_v2.flags` of every record it
 * builds (bits 0 and 1); bit 1 is never read. */
#define PLUGIN_MEMORY_FLAGS_HOST_WRITTEN VARNOK_ABI_CONST(uint64_t, 0x03u)

/* Valid memory-domain codes are 0 to PLUGIN_MEMORY_DOMAIN_MAX_CODE and
 * PLUGIN_MEMORY_DOMAIN_OTHER; their meaning is left to plugins. */
#define PLUGIN_MEMORY_DOMAIN_MAX_CODE VARNOK_ABI_CONST(uint32_t, 10u)
#define PLUGIN_MEMORY_DOMAIN_OTHER VARNOK_ABI_CONST(uint32_t, 255u)

/* Record sizes written by the host. */
#define PLUGIN_NODE_V2_SIZE VARNOK_ABI_CONST(uint32_t, 112u)
#define PLUGIN_OPEN_CONTEXT_V2_SIZE VARNOK_ABI_CONST(uint32_t, 56u)
#define PLUGIN_PORT_DESC_V2_SIZE VARNOK_ABI_CONST(uint32_t, 40u)
#define PLUGIN_STRING_V2_SIZE VARNOK_ABI_CONST(uint32_t, 24u)
#define PLUGIN_CORRELATION_V2_SIZE VARNOK_ABI_CONST(uint32_t, 152u)
#define PLUGIN_MEMORY_V2_SIZE VARNOK_ABI_CONST(uint32_t, 72u)
#define PLUGIN_BUFFER_V2_SIZE VARNOK_ABI_CONST(uint32_t, 120u)
#define PLUGIN_MESSAGE_V2_SIZE VARNOK_ABI_CONST(uint32_t, 320u)

/* ---------------------------------------------------------------------------
 * Texts
 * ------------------------------------------------------------------------ */

/* A text inside a message: a pointer and a byte count, UTF-8 by convention and
 * never NUL-terminated by contract. The host stores one NUL after every
 * non-empty text it writes (not counted in `length`) and writes null `data`
 * for an empty text. A text may contain NUL bytes of its own. */
typedef struct plugin_string_v2 {
    uint32_t struct_size; /* 24 */
    uint32_t reserved_padding; /* not cleared by the host; ignored */
    /* First byte of the text. Read exactly `length` bytes. Not read when
     * `length` is 0 (then it may be anything, null included). */
    const char* data;
    uint64_t length; /* byte count, no terminator counted */
} plugin_string_v2;

/* ---------------------------------------------------------------------------
 * Memory and buffers
 * ------------------------------------------------------------------------ */

/* Adds or drops one reference to a payload. Both take the `owner` of the
 * buffer that carried them. The host's own functions do nothing when given a
 * null owner. [any-thread] */
typedef void (*plugin_retain_fn)(void* owner);
typedef void (*plugin_release_fn)(void* owner);

/* Where a payload lives. On emit only `struct_size`, `domain` and bit 0 of
 * `flags` are read; the ownership trio that counts is the buffer's. */
typedef struct plugin_memory_v2 {
    uint32_t struct_size; /* 72 */
    uint32_t domain; /* 0..10 or 255; the host writes 0 */
    uint64_t reserved0; /* host writes 0, never reads */
    uint64_t reserved1; /* host writes 0, never reads */
    uint64_t reserved2; /* host writes 0, never reads */
    uint64_t size; /* host writes the payload size; not read on emit */
    uint64_t flags; /* bit 0 host_visible; the host writes 3 */
    void* owner; /* host writes the buffer's `owner`; not read on emit */
    plugin_retain_fn retain; /* host writes the buffer's `retain` */
    plugin_release_fn release; /* host writes the buffer's `release` */
} plugin_memory_v2;

/* A payload and its ownership trio.
 *
 * Input records (host to plugin): `data` and `size` are valid and read-only
 * during the plugin's `process` call. To keep the bytes afterwards, call
 * `retain(owner)` before returning and later `release(owner)` exactly once per
 * `retain`, from any thread, with or without the interpreter lock. A thread
 * that holds the interpreter lock must not wait for a thread that is about to
 * drop the last reference.
 *
 * Emitted records (plugin to host): `struct_size`, `memory.struct_size` and
 * `memory.domain` are always checked; then `size` 0 means no payload and
 * nothing else here is looked at. Otherwise `data` must be non-null, and
 * `size` at most the largest signed 64-bit value. With both `retain` and
 * `release` non-null the host adopts the bytes: it calls `retain(owner)` once
 * during the emit call and `release(owner)` once when its last reference goes,
 * possibly long after the node was destroyed and on any thread; the bytes must
 * stay valid and unchanged until then. With either function null the host
 * copies the bytes during the emit call. */
typedef struct plugin_buffer_v2 {
    uint32_t struct_size; /* 120 */
    uint32_t reserved_padding; /* host writes 0 */
    const void* data; /* first payload byte; the receiver only reads */
    uint64_t size; /* payload byte count */
    void* owner; /* meaningful only to the side that wrote it */
    plugin_retain_fn retain; /* [any-thread] adds one reference */
    plugin_release_fn release; /* [any-thread] drops one reference */
    plugin_memory_v2 memory;
} plugin_buffer_v2;

/* ---------------------------------------------------------------------------
 * Messages and correlation
 * ------------------------------------------------------------------------ */

/* Six texts tying a message to its pipeline, run, source, stream, trace and
 * span, always walked in this order. */
typedef struct plugin_correlation_v2 {
    uint32_t struct_size; /* 152 */
    uint32_t flags; /* bit 0 trace_id_numeric; other bits: host writes 0 */
    plugin_string_v2 pipeline_id;
    plugin_string_v2 run_id;
    plugin_string_v2 source_id;
    plugin_string_v2 stream_id;
    plugin_string_v2 trace_id;
    plugin_string_v2 span_id;
} plugin_correlation_v2;

/* One message, in both directions. Input arrays have a stride of 320 bytes and
 * hold one record per input port, in port order. */
typedef struct plugin_message_v2 {
    uint32_t struct_size; /* 320 */
    uint32_t reserved_padding; /* host writes 0 */
    uint64_t type_id; /* type_id_hash of the type text; not read on emit */
    uint64_t sequence;
    int64_t timestamp_ns; /* passed through unchanged */
    int64_t monotonic_ns; /* host steady clock when the record was filled */
    plugin_correlation_v2 correlation;
    uint8_t reserved_flag; /* host writes 0 */
    /* Host writes 1 for a present input, 0 for an absent optional input. Not
     * read on emit: the buffer's `size` alone says whether a payload exists. */
    uint8_t has_payload;
    uint8_t reserved_bytes[6]; /* host writes 0 */
    plugin_buffer_v2 payload;
} plugin_message_v2;

/* The host's emit function. Call it during `process` or `flush` only, passing
 * back the `emit_context` received with that call, never from two threads at
 * once, and have every call return before `process` or `flush` returns (a
 * plugin thread may emit if the plugin joins it first). `port_index` indexes
 * the output ports. `message` and what it points to need to live only until
 * the call returns, except adopted payload bytes. A rejected record makes the
 * whole `process` or `flush` fail after the plugin returns; nothing is
 * reported to the plugin. [lock-free] */
typedef void (*plugin_emit_v2)(void* emit_context, uint32_t port_index, const plugin_message_v2* message);

/* ---------------------------------------------------------------------------
 * Ports and the open context
 * ------------------------------------------------------------------------ */

/* Filled by `input_port` or `output_port`. Before each query the host writes
 * `struct_size` 40 and zeroes bytes 8 to 39, so untouched `memory` and
 * `optional` mean "any" and a required port. The texts must stay valid until
 * the query returns; the host copies them. */
typedef struct plugin_port_desc_v2 {
    uint32_t struct_size; /* 40; must still be at least 40 afterwards */
    uint32_t reserved_padding; /* not written by the host; ignored */
    const char* name; /* required, NUL-terminated */
    const char* type_name; /* required, NUL-terminated message type */
    /* Memory-domain name or null for "any". Accepted names: any, cpu,
     * pinned_cpu, shared, dma_buf, cuda, rocm, vulkan, opencl, metal, npu,
     * dlpack, external (exact, lower case). */
    const char* memory;
    uint8_t optional; /* bit 0: optional port; other bits ignored */
    uint8_t reserved_bytes[7]; /* host writes 0; ignored */
} plugin_port_desc_v2;

/* Passed read-only to `open`; valid only during that call. */
typedef struct plugin_open_context_v2 {
    uint32_t struct_size; /* 56 */
    uint32_t reserved_padding; /* not written by the host; do not read */
    const char* name; /* node name, never null */
    const char* parameters_json; /* host's copy of the construction text */
    const char* run_dir; /* never null */
    const char* device; /* never null; "auto" when the caller gave none */
    uint64_t reserved[2]; /* both 0 */
} plugin_open_context_v2;

/* ---------------------------------------------------------------------------
 * The node table
 * ------------------------------------------------------------------------ */

/* Filled by the create entry point. Every function takes `instance` first and
 * is called on the host thread. Calling order: ports are queried once at
 * construction (inputs, then outputs, indices ascending); then `is_source`,
 * `open`, `process`, `flush` and `close` in any order the caller chooses;
 * `close` only while the node is open; `destroy` exactly once at the end.
 * The host takes no lock of its own: two Python threads may be inside two
 * calls of the same node at once. */
typedef struct plugin_node_v2 {
    uint32_t struct_size; /* host writes 112; must stay at least 112 */
    uint32_t abi_version; /* must be PLUGIN_ABI_VERSION_V2 after create */
    uint8_t reserved[8]; /* never read by the host */
    void* instance; /* must be non-null */

    /* [host-thread][lock-held] Number of ports per direction, asked once. */
    uint64_t (*input_count)(void* instance);
    uint64_t (*output_count)(void* instance);
    /* [host-thread][lock-held] Describe port `index` into `desc`. */
    plugin_status (*input_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc);
    plugin_status (*output_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc);
    /* [host-thread][lock-held] Non-zero (in the low 8 bits) for a source. */
    uint8_t (*is_source)(void* instance);
    /* [host-thread][lock-free] May be called again on an open node. */
    plugin_status (*open)(void* instance, const plugin_open_context_v2* context);
    /* [host-thread][lock-free] One record per input port; `inputs` is null and
     * `count` 0 for a node without inputs. Records and texts are valid only
     * during the call; payload bytes may be kept through retain. */
    plugin_status (*process)(void* instance, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                             void* emit_context);
    /* [host-thread][lock-free] Emit whatever the node still holds. */
    plugin_status (*flush)(void* instance, plugin_emit_v2 emit, void* emit_context);
    /* [host-thread][lock-free from close(), lock-held at destruction]
     * When the host object is destroyed while the node is open, `close` runs
     * with the interpreter lock HELD. It must then never wait for a thread of
     * the plugin that is releasing an input payload: that release needs the
     * lock to give the buffer back to Python, so the two would wait for each
     * other forever. Stop such threads without joining them here, or have them
     * release before `close` is reached. */
    plugin_status (*close)(void* instance);
    /* Optional (may be null). [host-thread][lock-held] Explains the last
     * failure; called at most once per reported failure, before any other
     * call. The text stays owned by the plugin and is never freed by the host;
     * it must stay valid until the host has copied it. */
    const char* (*last_error)(void* instance);
    /* [host-thread][lock-held] Frees the node. Called exactly once, also after
     * a failed construction when `instance` was set. It always runs with the
     * interpreter lock held, so the rule of `close` at destruction applies:
     * never wait here for a plugin thread that is releasing an input payload. */
    void (*destroy)(void* instance);
} plugin_node_v2;

/* ---------------------------------------------------------------------------
 * Entry points, exported under exactly these undecorated names
 * ------------------------------------------------------------------------ */

#if defined(_WIN32)
#define VARNOK_PLUGIN_EXPORT __declspec(dllexport)
#else
#define VARNOK_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* [host-thread][lock-held] Must return PLUGIN_ABI_VERSION_V2. */
typedef uint32_t (*varnok_plugin_abi_version_v2_fn)(void);
/* [host-thread][lock-held] Must report every bit of PLUGIN_REQUIRED_FEATURES_V2. */
typedef uint32_t (*varnok_plugin_features_v2_fn)(void);
/* [host-thread][lock-held] Create a node of `node_type` into `node`, whose
 * `struct_size` is 112 and other bytes 0 on entry. The texts are never null
 * and valid only during the call; `parameters_json` is passed unparsed. A
 * non-zero result refuses; if `instance` and `destroy` were set anyway, the
 * host calls `destroy`. */
typedef plugin_status (*varnok_plugin_create_v2_fn)(uint32_t abi_version, const char* node_type,
                                                    const char* parameters_json, plugin_node_v2* node);

#define VARNOK_PLUGIN_ABI_VERSION_SYMBOL "varnok_plugin_abi_version_v2"
#define VARNOK_PLUGIN_FEATURES_SYMBOL "varnok_plugin_features_v2"
#define VARNOK_PLUGIN_CREATE_SYMBOL "varnok_plugin_create_v2"

/* ---------------------------------------------------------------------------
 * Type hash
 * ------------------------------------------------------------------------ */

#define PLUGIN_TYPE_ID_HASH_BASIS VARNOK_ABI_CONST(uint64_t, 0x14650fb0739d0383ull)
#define PLUGIN_TYPE_ID_HASH_PRIME VARNOK_ABI_CONST(uint64_t, 0x100000001b3ull)

/* 64-bit hash of a message type text, stored in `type_id`. FNV-1a style with
 * a basis of its own (not the standard one). No terminator or length is
 * hashed: "" gives 0x14650fb0739d0383, "abc" gives 0xe16801510db89efd. */
static inline uint64_t type_id_hash(const char* text, size_t length) {
    uint64_t h = PLUGIN_TYPE_ID_HASH_BASIS;
    size_t i;
    for (i = 0; i < length; ++i) {
        h ^= VARNOK_ABI_CAST(uint64_t, VARNOK_ABI_CAST(unsigned char, text[i]));
        h *= PLUGIN_TYPE_ID_HASH_PRIME;
    }
    return h;
}

/* ---------------------------------------------------------------------------
 * Frozen layout
 * ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define VARNOK_ABI_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VARNOK_ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VARNOK_ABI_ASSERT(sizeof(void*) == 8, "Plugin C ABI 2.0 needs a 64-bit target");

VARNOK_ABI_ASSERT(sizeof(plugin_node_v2) == 112, "plugin_node_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, struct_size) == 0, "plugin_node_v2.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, abi_version) == 4, "plugin_node_v2.abi_version");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, reserved) == 8, "plugin_node_v2.reserved");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, instance) == 16, "plugin_node_v2.instance");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, input_count) == 24, "plugin_node_v2.input_count");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, output_count) == 32, "plugin_node_v2.output_count");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, input_port) == 40, "plugin_node_v2.input_port");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, output_port) == 48, "plugin_node_v2.output_port");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, is_source) == 56, "plugin_node_v2.is_source");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, open) == 64, "plugin_node_v2.open");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, process) == 72, "plugin_node_v2.process");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, flush) == 80, "plugin_node_v2.flush");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, close) == 88, "plugin_node_v2.close");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, last_error) == 96, "plugin_node_v2.last_error");
VARNOK_ABI_ASSERT(offsetof(plugin_node_v2, destroy) == 104, "plugin_node_v2.destroy");

VARNOK_ABI_ASSERT(sizeof(plugin_open_context_v2) == 56, "plugin_open_context_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, struct_size) == 0, "open_context.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, name) == 8, "open_context.name");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, parameters_json) == 16, "open_context.parameters_json");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, run_dir) == 24, "open_context.run_dir");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, device) == 32, "open_context.device");
VARNOK_ABI_ASSERT(offsetof(plugin_open_context_v2, reserved) == 40, "open_context.reserved");

VARNOK_ABI_ASSERT(sizeof(plugin_port_desc_v2) == 40, "plugin_port_desc_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, struct_size) == 0, "port_desc.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, name) == 8, "port_desc.name");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, type_name) == 16, "port_desc.type_name");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, memory) == 24, "port_desc.memory");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, optional) == 32, "port_desc.optional");
VARNOK_ABI_ASSERT(offsetof(plugin_port_desc_v2, reserved_bytes) == 33, "port_desc.reserved_bytes");

VARNOK_ABI_ASSERT(sizeof(plugin_string_v2) == 24, "plugin_string_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_string_v2, struct_size) == 0, "string.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_string_v2, data) == 8, "string.data");
VARNOK_ABI_ASSERT(offsetof(plugin_string_v2, length) == 16, "string.length");

VARNOK_ABI_ASSERT(sizeof(plugin_correlation_v2) == 152, "plugin_correlation_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, struct_size) == 0, "correlation.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, flags) == 4, "correlation.flags");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, pipeline_id) == 8, "correlation.pipeline_id");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, run_id) == 32, "correlation.run_id");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, source_id) == 56, "correlation.source_id");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, stream_id) == 80, "correlation.stream_id");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, trace_id) == 104, "correlation.trace_id");
VARNOK_ABI_ASSERT(offsetof(plugin_correlation_v2, span_id) == 128, "correlation.span_id");

VARNOK_ABI_ASSERT(sizeof(plugin_memory_v2) == 72, "plugin_memory_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, struct_size) == 0, "memory.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, domain) == 4, "memory.domain");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, reserved0) == 8, "memory.reserved0");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, reserved1) == 16, "memory.reserved1");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, reserved2) == 24, "memory.reserved2");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, size) == 32, "memory.size");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, flags) == 40, "memory.flags");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, owner) == 48, "memory.owner");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, retain) == 56, "memory.retain");
VARNOK_ABI_ASSERT(offsetof(plugin_memory_v2, release) == 64, "memory.release");

VARNOK_ABI_ASSERT(sizeof(plugin_buffer_v2) == 120, "plugin_buffer_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, struct_size) == 0, "buffer.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, data) == 8, "buffer.data");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, size) == 16, "buffer.size");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, owner) == 24, "buffer.owner");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, retain) == 32, "buffer.retain");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, release) == 40, "buffer.release");
VARNOK_ABI_ASSERT(offsetof(plugin_buffer_v2, memory) == 48, "buffer.memory");

VARNOK_ABI_ASSERT(sizeof(plugin_message_v2) == 320, "plugin_message_v2 size");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, struct_size) == 0, "message.struct_size");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, type_id) == 8, "message.type_id");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, sequence) == 16, "message.sequence");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, timestamp_ns) == 24, "message.timestamp_ns");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, monotonic_ns) == 32, "message.monotonic_ns");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, correlation) == 40, "message.correlation");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, reserved_flag) == 192, "message.reserved_flag");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, has_payload) == 193, "message.has_payload");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, reserved_bytes) == 194, "message.reserved_bytes");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, payload) == 200, "message.payload");
VARNOK_ABI_ASSERT(offsetof(plugin_message_v2, payload.memory) == 248, "message.payload.memory");

#undef VARNOK_ABI_ASSERT

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARNOK_PLUGIN_ABI_H */
