/* Benchmark plugin in plain C11: multi-port passthrough, a CPU-bound node and a flushing source. */

/*
 * Node types and their parameters (a flat JSON object; absent keys take the default):
 *
 *   passthrough  inputs "in0".."in<N-1>", outputs "out0".."out<N-1>" (type "bytes", any memory).
 *     ports   N, 1 to 8 (default 1)
 *     mode    "adopt" (default): input i is passed on to output i in a record the node fills
 *             itself, its payload trio the input's, so the host adopts its own pinned input buffer
 *             and no byte is copied;
 *             "copy": the same with null retain and release, so the host copies the bytes.
 *
 *   cpu_bound    input "in", output "out" (type "bytes", any memory).
 *     rounds  steps of a dependent multiply-xorshift chain per call (default 200000), seeded
 *             from the payload's first bytes; the 8-byte result is emitted as a copied payload
 *             with the input's sequence, timestamp and correlation. All of the work runs inside
 *             process, where the host has released the interpreter lock.
 *
 *   source       no inputs; output "out" (type "bytes", cpu).
 *     size    payload bytes per message (default 64, 1 to 1 GiB)
 *   Every flush (and every process) emits one message: sequence and timestamp_ns count the
 *   messages, the correlation texts are fixed ("bench", "run-1", "bench-source", "stream-0",
 *   trace id 42 as a numeric text, "span-0"), and the payload is one block the node allocates
 *   at creation and the host adopts; the block has its own reference count and outlives the
 *   node while the host holds views of it.
 */

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

#define STATUS_INVALID_ARGUMENT ((plugin_status)-22)
#define STATUS_OUT_OF_MEMORY ((plugin_status)-12)
#define MAX_PORTS 8

/* ---------------------------------------------------------------------------
 * Parameters and ports, on the kit's C helpers
 * ------------------------------------------------------------------------ */

/* The number under `key`, or `fallback` when absent; clears `*valid` when it holds no number. */
static double param_number(const char* json, const char* key, double fallback, int* valid) {
    double number = fallback;
    int found = varnok_param_number(json, key, &number);
    if (found == VARNOK_PARAM_INVALID) {
        *valid = 0;
    }
    return found == VARNOK_PARAM_FOUND ? number : fallback;
}

/* Whether the string under `key` is `expected`; an absent key counts as `absent_means`. */
static int param_text_is(const char* json, const char* key, const char* expected, int absent_means) {
    char text[16];
    size_t length = 0;
    int found = varnok_param_text(json, key, text, sizeof text, &length);
    if (found == VARNOK_PARAM_ABSENT) {
        return absent_means;
    }
    return found == VARNOK_PARAM_FOUND && length < sizeof text && strcmp(text, expected) == 0;
}

/* Every port here carries raw bytes in any memory domain. */
static void describe_port(plugin_port_desc_v2* desc, const char* name) {
    varnok_describe_port(desc, name, "bytes", NULL, 0);
}

static const char* const input_names[MAX_PORTS] = {"in0", "in1", "in2", "in3", "in4", "in5", "in6", "in7"};
static const char* const output_names[MAX_PORTS] = {"out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7"};

/* ---------------------------------------------------------------------------
 * What every node here shares
 * ------------------------------------------------------------------------ */

typedef struct bench_node {
    uint64_t inputs;
    uint64_t outputs;
    uint8_t source;
    const char* error;
} bench_node;

static uint64_t node_input_count(void* instance) { return ((bench_node*)instance)->inputs; }

static uint64_t node_output_count(void* instance) { return ((bench_node*)instance)->outputs; }

static uint8_t node_is_source(void* instance) { return ((bench_node*)instance)->source; }

static plugin_status node_open(void* instance, const plugin_open_context_v2* context) {
    (void)instance;
    (void)context;
    return PLUGIN_STATUS_OK;
}

static plugin_status node_close(void* instance) {
    (void)instance;
    return PLUGIN_STATUS_OK;
}

static plugin_status node_no_flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    (void)instance;
    (void)emit;
    (void)emit_context;
    return PLUGIN_STATUS_OK;
}

static const char* node_last_error(void* instance) { return ((bench_node*)instance)->error; }

static void node_destroy(void* instance) { free(instance); }

/* Ports named after their index; the single-port nodes use "in" and "out". */
static plugin_status indexed_input_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    bench_node* self = (bench_node*)instance;
    if (index >= self->inputs) {
        self->error = "input port index out of range";
        return STATUS_INVALID_ARGUMENT;
    }
    describe_port(desc, input_names[index]);
    return PLUGIN_STATUS_OK;
}

static plugin_status indexed_output_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    bench_node* self = (bench_node*)instance;
    if (index >= self->outputs) {
        self->error = "output port index out of range";
        return STATUS_INVALID_ARGUMENT;
    }
    describe_port(desc, output_names[index]);
    return PLUGIN_STATUS_OK;
}

static plugin_status single_input_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)instance;
    (void)index;
    describe_port(desc, "in");
    return PLUGIN_STATUS_OK;
}

static plugin_status single_output_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)instance;
    (void)index;
    describe_port(desc, "out");
    return PLUGIN_STATUS_OK;
}

static plugin_status no_input_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    (void)desc;
    ((bench_node*)instance)->error = "the source has no input ports";
    return STATUS_INVALID_ARGUMENT;
}

static void fill_common(plugin_node_v2* table, bench_node* self) {
    table->abi_version = PLUGIN_ABI_VERSION_V2;
    table->instance = self;
    table->input_count = node_input_count;
    table->output_count = node_output_count;
    table->is_source = node_is_source;
    table->open = node_open;
    table->flush = node_no_flush;
    table->close = node_close;
    table->last_error = node_last_error;
    table->destroy = node_destroy;
}

/* ---------------------------------------------------------------------------
 * passthrough
 * ------------------------------------------------------------------------ */

typedef struct passthrough_node {
    bench_node base;
    int adopt;
} passthrough_node;

static plugin_status passthrough_process(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                         plugin_emit_v2 emit, void* emit_context) {
    passthrough_node* self = (passthrough_node*)instance;
    uint64_t i;
    for (i = 0; i < count; ++i) {
        /* A record of its own, filled field by field from the input as a real node fills its
         * outputs: the numbers and the six texts passed on, the payload trio the input's pin
         * (the host retains it and adopts the caller's own bytes) or, to be copied, without
         * retain and release. */
        const plugin_message_v2* input = &inputs[i];
        plugin_message_v2 message;
        varnok_init_message(&message);
        message.type_id = input->type_id;
        message.sequence = input->sequence;
        message.timestamp_ns = input->timestamp_ns;
        message.monotonic_ns = input->monotonic_ns;
        message.correlation.flags = input->correlation.flags;
        message.correlation.pipeline_id = input->correlation.pipeline_id;
        message.correlation.run_id = input->correlation.run_id;
        message.correlation.source_id = input->correlation.source_id;
        message.correlation.stream_id = input->correlation.stream_id;
        message.correlation.trace_id = input->correlation.trace_id;
        message.correlation.span_id = input->correlation.span_id;
        message.has_payload = 1;
        if (self->adopt) {
            varnok_set_adopted_payload(&message, input->payload.data, (size_t)input->payload.size, input->payload.owner,
                                       input->payload.retain, input->payload.release);
        } else {
            varnok_set_copied_payload(&message, input->payload.data, (size_t)input->payload.size);
        }
        emit(emit_context, (uint32_t)i, &message);
    }
    return PLUGIN_STATUS_OK;
}

static plugin_status create_passthrough(const char* parameters_json, plugin_node_v2* table) {
    int valid = 1;
    double ports = param_number(parameters_json, "ports", 1, &valid);
    int adopt = param_text_is(parameters_json, "mode", "adopt", 1);
    int copy = param_text_is(parameters_json, "mode", "copy", 0);
    passthrough_node* self;

    if (!valid || ports < 1 || ports > MAX_PORTS || ports != (double)(uint64_t)ports || (!adopt && !copy)) {
        return STATUS_INVALID_ARGUMENT;
    }
    self = (passthrough_node*)calloc(1, sizeof *self);
    if (self == NULL) {
        return STATUS_OUT_OF_MEMORY;
    }
    self->base.inputs = (uint64_t)ports;
    self->base.outputs = (uint64_t)ports;
    self->adopt = adopt;
    fill_common(table, &self->base);
    table->input_port = indexed_input_port;
    table->output_port = indexed_output_port;
    table->process = passthrough_process;
    return PLUGIN_STATUS_OK;
}

/* ---------------------------------------------------------------------------
 * cpu_bound
 * ------------------------------------------------------------------------ */

typedef struct cpu_node {
    bench_node base;
    uint64_t rounds;
} cpu_node;

static plugin_status cpu_process(void* instance, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                                 void* emit_context) {
    cpu_node* self = (cpu_node*)instance;
    const plugin_message_v2* input = &inputs[0];
    uint64_t state = 0x9E3779B97F4A7C15u;
    uint64_t i;
    unsigned char result[8];
    plugin_message_v2 message;

    (void)count; /* always 1: the node has one required input */
    if (input->payload.size != 0) {
        memcpy(&state, input->payload.data,
               input->payload.size < sizeof state ? (size_t)input->payload.size : sizeof state);
    }
    state |= 1u;
    /* Each step depends on the one before, so the chain can be neither vectorised nor skipped. */
    for (i = 0; i < self->rounds; ++i) {
        state ^= state >> 29;
        state *= 0xBF58476D1CE4E5B9u;
        state ^= state >> 32;
    }
    memcpy(result, &state, sizeof result);

    varnok_init_message(&message);
    message.sequence = input->sequence;
    message.timestamp_ns = input->timestamp_ns;
    message.correlation = input->correlation;
    message.payload.data = result;
    message.payload.size = sizeof result;
    /* Null retain and release: the host copies the 8 bytes during emit. */
    emit(emit_context, 0, &message);
    return PLUGIN_STATUS_OK;
}

static plugin_status create_cpu_bound(const char* parameters_json, plugin_node_v2* table) {
    int valid = 1;
    double rounds = param_number(parameters_json, "rounds", 200000, &valid);
    cpu_node* self;

    if (!valid || rounds < 0 || rounds > 1e12) {
        return STATUS_INVALID_ARGUMENT;
    }
    self = (cpu_node*)calloc(1, sizeof *self);
    if (self == NULL) {
        return STATUS_OUT_OF_MEMORY;
    }
    self->base.inputs = 1;
    self->base.outputs = 1;
    self->rounds = (uint64_t)rounds;
    fill_common(table, &self->base);
    table->input_port = single_input_port;
    table->output_port = single_output_port;
    table->process = cpu_process;
    return PLUGIN_STATUS_OK;
}

/* ---------------------------------------------------------------------------
 * source
 * ------------------------------------------------------------------------ */

/* One allocation: the reference count, then the payload bytes. */
typedef struct payload_block {
    atomic_uint refs;
    uint64_t size;
    unsigned char bytes[];
} payload_block;

/* [any-thread] Relaxed is enough: the caller already holds a reference. */
static void block_retain(void* owner) {
    atomic_fetch_add_explicit(&((payload_block*)owner)->refs, 1u, memory_order_relaxed);
}

/* [any-thread] May run after the node is gone; acq_rel orders every holder's reads before the free. */
static void block_release(void* owner) {
    payload_block* block = (payload_block*)owner;
    if (atomic_fetch_sub_explicit(&block->refs, 1u, memory_order_acq_rel) == 1u) {
        free(block);
    }
}

typedef struct source_node {
    bench_node base;
    payload_block* block;
    /* Claimed with fetch_add, so overlapping calls never emit one sequence twice. */
    atomic_uint_fast64_t next_sequence;
} source_node;

static plugin_status source_emit(source_node* self, plugin_emit_v2 emit, void* emit_context) {
    uint64_t sequence = atomic_fetch_add_explicit(&self->next_sequence, 1u, memory_order_relaxed);
    plugin_message_v2 message;

    varnok_init_message(&message);
    message.sequence = sequence;
    message.timestamp_ns = (int64_t)sequence;
    message.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    varnok_set_cstring(&message.correlation.pipeline_id, "bench");
    varnok_set_cstring(&message.correlation.run_id, "run-1");
    varnok_set_cstring(&message.correlation.source_id, "bench-source");
    varnok_set_cstring(&message.correlation.stream_id, "stream-0");
    varnok_set_cstring(&message.correlation.trace_id, "42");
    varnok_set_cstring(&message.correlation.span_id, "span-0");
    message.payload.data = self->block->bytes;
    message.payload.size = self->block->size;
    message.payload.owner = self->block;
    message.payload.retain = block_retain;
    message.payload.release = block_release;
    emit(emit_context, 0, &message);
    return PLUGIN_STATUS_OK;
}

static plugin_status source_process(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                    plugin_emit_v2 emit, void* emit_context) {
    (void)inputs;
    (void)count;
    return source_emit((source_node*)instance, emit, emit_context);
}

static plugin_status source_flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    return source_emit((source_node*)instance, emit, emit_context);
}

/* Drops the node's own reference; views the host still holds keep the block alive. */
static void source_destroy(void* instance) {
    source_node* self = (source_node*)instance;
    block_release(self->block);
    free(self);
}

static plugin_status create_source(const char* parameters_json, plugin_node_v2* table) {
    int valid = 1;
    double size = param_number(parameters_json, "size", 64, &valid);
    uint64_t i;
    source_node* self;
    payload_block* block;

    if (!valid || size < 1 || size > (double)(1u << 30)) {
        return STATUS_INVALID_ARGUMENT;
    }
    block = (payload_block*)malloc(sizeof *block + (size_t)size);
    self = (source_node*)calloc(1, sizeof *self);
    if (block == NULL || self == NULL) {
        free(block);
        free(self);
        return STATUS_OUT_OF_MEMORY;
    }
    atomic_init(&block->refs, 1u);
    block->size = (uint64_t)size;
    for (i = 0; i < block->size; ++i) {
        block->bytes[i] = (unsigned char)i;
    }
    self->base.inputs = 0;
    self->base.outputs = 1;
    self->base.source = 1;
    self->block = block;
    atomic_init(&self->next_sequence, 0u);
    fill_common(table, &self->base);
    table->input_port = no_input_port;
    table->output_port = single_output_port;
    table->process = source_process;
    table->flush = source_flush;
    table->destroy = source_destroy;
    return PLUGIN_STATUS_OK;
}

/* ---------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------ */

static plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    if (strcmp(node_type, "passthrough") == 0) {
        return create_passthrough(parameters_json, node);
    }
    if (strcmp(node_type, "cpu_bound") == 0) {
        return create_cpu_bound(parameters_json, node);
    }
    if (strcmp(node_type, "source") == 0) {
        return create_source(parameters_json, node);
    }
    return STATUS_INVALID_ARGUMENT;
}

VARNOK_PLUGIN_C_ENTRY_POINTS(create)
