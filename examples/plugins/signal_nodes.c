/* Example plugin in plain C11: a "pattern_source" node emitting float32 blocks and a "gain" node. */

/*
 * Node types and their parameters (a flat JSON object; absent keys take the default):
 *
 *   pattern_source  no inputs; output "out" ("audio/f32", cpu).
 *     samples      float32 samples per block (default 1024, at least 1)
 *     messages     blocks to emit before the node goes quiet (default 5000)
 *     rate         samples per second, for timestamps (default 48000)
 *     trace_base   trace id of block 0; block k carries trace_base + k (default 1000)
 *     pipeline_id, stream_id, run_id   correlation texts (defaults "example", "pattern-0", "")
 *   Every process or flush call emits one block while blocks remain. Sample n
 *   (counted over all blocks) is ((n * 7919) mod 2001 - 1000) / 1000 in float32,
 *   block k has sequence k and timestamp_ns k * samples * 1e9 / rate, and its
 *   source_id is the node name given to open. The block is plugin memory with its
 *   own reference count that the host adopts without copying.
 *
 *   gain  input "in" ("audio/f32", cpu); output "out" ("audio/f32", cpu).
 *     gain         factor applied to every sample (default 1.0)
 *   Multiplies the samples into a fresh buffer and emits it without retain and
 *   release, so the host copies it; sequence, timestamp and correlation pass
 *   through unchanged.
 */

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

#define STATUS_INVALID_ARGUMENT ((plugin_status)-22)
#define STATUS_OUT_OF_MEMORY ((plugin_status)-12)

#define TEXT_CAPACITY 128

/* ---------------------------------------------------------------------------
 * Parameters: absent keys take the fallback, a wrong value clears *valid
 * ------------------------------------------------------------------------ */

static double param_number(const char* json, const char* key, double fallback, int* valid) {
    double value = fallback;
    if (varnok_param_number(json, key, &value) == VARNOK_PARAM_INVALID) {
        *valid = 0;
    }
    return value;
}

/* Copies the string under `key` (or `fallback`) into `out`, NUL-terminated;
 * a value that is not a string or does not fit clears *valid. */
static void param_text(const char* json, const char* key, const char* fallback, char* out, size_t capacity,
                       int* valid) {
    size_t length = 0;
    int found = varnok_param_text(json, key, out, capacity, &length);
    if (found == VARNOK_PARAM_ABSENT) {
        snprintf(out, capacity, "%s", fallback);
    } else if (found == VARNOK_PARAM_INVALID || length >= capacity) {
        *valid = 0;
        out[0] = '\0';
    }
}

/* ---------------------------------------------------------------------------
 * Sample blocks: one allocation holding its reference count and the samples
 * ------------------------------------------------------------------------ */

typedef struct sample_block {
    atomic_uint refs;
    uint64_t count;
    float samples[];
} sample_block;

static sample_block* sample_block_new(uint64_t count) {
    sample_block* block = (sample_block*)malloc(sizeof(sample_block) + count * sizeof(float));
    if (block != NULL) {
        atomic_init(&block->refs, 1u);
        block->count = count;
    }
    return block;
}

/* [any-thread] Relaxed is enough: the caller already holds a reference. */
static void sample_block_retain(void* owner) {
    atomic_fetch_add_explicit(&((sample_block*)owner)->refs, 1u, memory_order_relaxed);
}

/* [any-thread] The host may call this long after the node is gone, on any
 * thread. acq_rel orders every holder's reads before the free. */
static void sample_block_release(void* owner) {
    sample_block* block = (sample_block*)owner;
    if (atomic_fetch_sub_explicit(&block->refs, 1u, memory_order_acq_rel) == 1u) {
        free(block);
    }
}

/* ---------------------------------------------------------------------------
 * pattern_source
 * ------------------------------------------------------------------------ */

typedef struct pattern_source {
    uint64_t samples;
    uint64_t messages;
    uint64_t rate;
    uint64_t trace_base;
    /* Claimed with fetch_add so that overlapping calls never emit one block twice. */
    atomic_uint_fast64_t next_sequence;
    char pipeline_id[TEXT_CAPACITY];
    char stream_id[TEXT_CAPACITY];
    char run_id[TEXT_CAPACITY];
    /* Written by open; callers must not overlap open with process or flush. */
    char source_id[TEXT_CAPACITY];
    const char* error;
} pattern_source;

static float pattern_sample(uint64_t n) {
    return (float)((int64_t)((n * 7919u) % 2001u) - 1000) / 1000.0f;
}

static uint64_t source_input_count(void* instance) {
    (void)instance;
    return 0;
}

static uint64_t one_port(void* instance) {
    (void)instance;
    return 1;
}

static plugin_status no_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    (void)desc;
    ((pattern_source*)instance)->error = "pattern_source has no input ports";
    return STATUS_INVALID_ARGUMENT;
}

static plugin_status source_output_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)instance;
    (void)index;
    varnok_describe_port(desc, "out", "audio/f32", "cpu", 0);
    return PLUGIN_STATUS_OK;
}

static uint8_t source_is_source(void* instance) {
    (void)instance;
    return 1;
}

static plugin_status source_open(void* instance, const plugin_open_context_v2* context) {
    pattern_source* self = (pattern_source*)instance;
    snprintf(self->source_id, sizeof self->source_id, "%s", context->name);
    return PLUGIN_STATUS_OK;
}

/* Emits the next block, if any remain. Shared by process and flush. */
static plugin_status source_emit_block(pattern_source* self, plugin_emit_v2 emit, void* emit_context) {
    uint64_t sequence = atomic_fetch_add_explicit(&self->next_sequence, 1u, memory_order_relaxed);
    uint64_t first = sequence * self->samples;
    uint64_t i;
    char trace_id[24];
    sample_block* block;
    plugin_message_v2 message;

    if (sequence >= self->messages) {
        return PLUGIN_STATUS_OK;
    }
    block = sample_block_new(self->samples);
    if (block == NULL) {
        self->error = "pattern_source could not allocate a sample block";
        return STATUS_OUT_OF_MEMORY;
    }
    for (i = 0; i < self->samples; ++i) {
        block->samples[i] = pattern_sample(first + i);
    }
    snprintf(trace_id, sizeof trace_id, "%llu", (unsigned long long)(self->trace_base + sequence));

    varnok_init_message(&message);
    message.sequence = sequence;
    message.timestamp_ns = (int64_t)(first * 1000000000u / self->rate);
    message.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    varnok_set_text(&message.correlation.pipeline_id, self->pipeline_id, strlen(self->pipeline_id));
    varnok_set_text(&message.correlation.run_id, self->run_id, strlen(self->run_id));
    varnok_set_text(&message.correlation.source_id, self->source_id, strlen(self->source_id));
    varnok_set_text(&message.correlation.stream_id, self->stream_id, strlen(self->stream_id));
    varnok_set_text(&message.correlation.trace_id, trace_id, strlen(trace_id));
    message.payload.data = block->samples;
    message.payload.size = block->count * sizeof(float);
    message.payload.owner = block;
    message.payload.retain = sample_block_retain;
    message.payload.release = sample_block_release;

    /* The host retains the block during emit; dropping ours afterwards leaves
     * the host the only holder, so the block lives exactly as long as its views. */
    emit(emit_context, 0, &message);
    sample_block_release(block);
    return PLUGIN_STATUS_OK;
}

static plugin_status source_process(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                    plugin_emit_v2 emit, void* emit_context) {
    (void)inputs;
    (void)count;
    return source_emit_block((pattern_source*)instance, emit, emit_context);
}

static plugin_status source_flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    return source_emit_block((pattern_source*)instance, emit, emit_context);
}

static plugin_status source_close(void* instance) {
    (void)instance;
    return PLUGIN_STATUS_OK;
}

static const char* source_last_error(void* instance) {
    return ((pattern_source*)instance)->error;
}

static void source_destroy(void* instance) {
    free(instance);
}

static plugin_status create_pattern_source(const char* parameters_json, plugin_node_v2* node) {
    int valid = 1;
    double samples = param_number(parameters_json, "samples", 1024, &valid);
    double messages = param_number(parameters_json, "messages", 5000, &valid);
    double rate = param_number(parameters_json, "rate", 48000, &valid);
    double trace_base = param_number(parameters_json, "trace_base", 1000, &valid);
    pattern_source* self;

    /* Bounds keep sample indices, timestamps and block sizes far from overflow. */
    if (!valid || samples < 1 || samples > 1e8 || messages < 0 || messages > 1e9 || rate < 1
        || trace_base < 0 || trace_base > 1e15) {
        return STATUS_INVALID_ARGUMENT;
    }
    self = (pattern_source*)calloc(1, sizeof *self);
    if (self == NULL) {
        return STATUS_OUT_OF_MEMORY;
    }
    self->samples = (uint64_t)samples;
    self->messages = (uint64_t)messages;
    self->rate = (uint64_t)rate;
    self->trace_base = (uint64_t)trace_base;
    atomic_init(&self->next_sequence, 0u);
    param_text(parameters_json, "pipeline_id", "example", self->pipeline_id, TEXT_CAPACITY, &valid);
    param_text(parameters_json, "stream_id", "pattern-0", self->stream_id, TEXT_CAPACITY, &valid);
    param_text(parameters_json, "run_id", "", self->run_id, TEXT_CAPACITY, &valid);
    snprintf(self->source_id, sizeof self->source_id, "pattern_source");

    node->instance = self;
    node->destroy = source_destroy;
    if (!valid) {
        return STATUS_INVALID_ARGUMENT;
    }
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->input_count = source_input_count;
    node->output_count = one_port;
    node->input_port = no_port;
    node->output_port = source_output_port;
    node->is_source = source_is_source;
    node->open = source_open;
    node->process = source_process;
    node->flush = source_flush;
    node->close = source_close;
    node->last_error = source_last_error;
    return PLUGIN_STATUS_OK;
}

/* ---------------------------------------------------------------------------
 * gain
 * ------------------------------------------------------------------------ */

typedef struct gain_node {
    float gain;
    const char* error;
} gain_node;

static plugin_status gain_input_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)instance;
    (void)index;
    varnok_describe_port(desc, "in", "audio/f32", "cpu", 0);
    return PLUGIN_STATUS_OK;
}

static plugin_status gain_output_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)instance;
    (void)index;
    varnok_describe_port(desc, "out", "audio/f32", "cpu", 0);
    return PLUGIN_STATUS_OK;
}

static uint8_t gain_is_source(void* instance) {
    (void)instance;
    return 0;
}

static plugin_status gain_open(void* instance, const plugin_open_context_v2* context) {
    (void)instance;
    (void)context;
    return PLUGIN_STATUS_OK;
}

static plugin_status gain_process(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                  plugin_emit_v2 emit, void* emit_context) {
    gain_node* self = (gain_node*)instance;
    const plugin_message_v2* input = &inputs[0];
    uint64_t size = input->payload.size;
    uint64_t i;
    unsigned char* scaled = NULL;
    plugin_message_v2 message;

    (void)count; /* always 1: the node has one required input */
    if (size % sizeof(float) != 0) {
        self->error = "gain input is not a whole number of float32 samples";
        return STATUS_INVALID_ARGUMENT;
    }
    if (size != 0) {
        const unsigned char* source = (const unsigned char*)input->payload.data;
        scaled = (unsigned char*)malloc(size);
        if (scaled == NULL) {
            self->error = "gain could not allocate its output";
            return STATUS_OUT_OF_MEMORY;
        }
        /* memcpy per sample: an input payload need not be aligned for float. */
        for (i = 0; i < size; i += sizeof(float)) {
            float sample;
            memcpy(&sample, source + i, sizeof sample);
            sample *= self->gain;
            memcpy(scaled + i, &sample, sizeof sample);
        }
    }

    /* Numbers and correlation texts pass through; the input's texts stay valid
     * for this whole call, which is as long as emit needs them. */
    varnok_init_message(&message);
    message.sequence = input->sequence;
    message.timestamp_ns = input->timestamp_ns;
    message.correlation = input->correlation;
    message.payload.data = scaled;
    message.payload.size = size;
    /* Null retain and release: the host copies the bytes during emit. */
    emit(emit_context, 0, &message);
    free(scaled);
    return PLUGIN_STATUS_OK;
}

static plugin_status gain_flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    (void)instance;
    (void)emit;
    (void)emit_context;
    return PLUGIN_STATUS_OK;
}

static plugin_status gain_close(void* instance) {
    (void)instance;
    return PLUGIN_STATUS_OK;
}

static const char* gain_last_error(void* instance) {
    return ((gain_node*)instance)->error;
}

static void gain_destroy(void* instance) {
    free(instance);
}

static plugin_status create_gain(const char* parameters_json, plugin_node_v2* node) {
    int valid = 1;
    double gain = param_number(parameters_json, "gain", 1.0, &valid);
    gain_node* self;

    if (!valid) {
        return STATUS_INVALID_ARGUMENT;
    }
    self = (gain_node*)calloc(1, sizeof *self);
    if (self == NULL) {
        return STATUS_OUT_OF_MEMORY;
    }
    self->gain = (float)gain;
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->instance = self;
    node->input_count = one_port;
    node->output_count = one_port;
    node->input_port = gain_input_port;
    node->output_port = gain_output_port;
    node->is_source = gain_is_source;
    node->open = gain_open;
    node->process = gain_process;
    node->flush = gain_flush;
    node->close = gain_close;
    node->last_error = gain_last_error;
    node->destroy = gain_destroy;
    return PLUGIN_STATUS_OK;
}

/* ---------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------ */

VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) {
    return PLUGIN_ABI_VERSION_V2;
}

VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) {
    return PLUGIN_REQUIRED_FEATURES_V2;
}

VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t abi_version, const char* node_type,
                                                           const char* parameters_json,
                                                           plugin_node_v2* node) {
    if (abi_version != PLUGIN_ABI_VERSION_V2) {
        return STATUS_INVALID_ARGUMENT;
    }
    if (strcmp(node_type, "pattern_source") == 0) {
        return create_pattern_source(parameters_json, node);
    }
    if (strcmp(node_type, "gain") == 0) {
        return create_gain(parameters_json, node);
    }
    return STATUS_INVALID_ARGUMENT;
}
