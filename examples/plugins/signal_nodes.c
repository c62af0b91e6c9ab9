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
 *
 * Create refuses only a node type it does not know. A parameter that is wrong
 * still makes a node, whose open, process and flush fail with status -22 and
 * the reason as last_error text: the host can show that reason, while a refused
 * create can only be reported by its status.
 */

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

#define TEXT_CAPACITY 128
#define PROBLEM_CAPACITY 160

/* ---------------------------------------------------------------------------
 * Parameters: absent keys take the default; the first wrong one is kept as
 * the node's problem, which open, process and flush report
 * ------------------------------------------------------------------------ */

typedef struct parameters {
    const char* json;
    char problem[PROBLEM_CAPACITY]; /* empty while every parameter read was good */
} parameters;

static void parameters_start(parameters* p, const char* json) {
    const char* value;
    const char* end;
    p->json = json;
    p->problem[0] = '\0';
    /* No key is looked for: the walk fails only when the text is not an object. */
    if (varnok_param_find(json, "", &value, &end) == VARNOK_PARAM_INVALID) {
        snprintf(p->problem, sizeof p->problem, "the parameters are not a JSON object");
    }
}

static int parameters_good(const parameters* p) { return p->problem[0] == '\0'; }

/* The number under `key` within [low, high], or `fallback`. */
static double param_number(parameters* p, const char* key, double fallback, double low, double high) {
    double value = fallback;
    if (!parameters_good(p)) {
        return fallback;
    }
    if (varnok_param_number(p->json, key, &value) == VARNOK_PARAM_INVALID) {
        snprintf(p->problem, sizeof p->problem, "parameter \"%s\" must be a number", key);
        return fallback;
    }
    if (!(value >= low && value <= high)) {
        snprintf(p->problem, sizeof p->problem, "parameter \"%s\" must be from %g to %g", key, low, high);
        return fallback;
    }
    return value;
}

/* Copies the string under `key` (or `fallback`) into `out`, NUL-terminated. */
static void param_text(parameters* p, const char* key, const char* fallback, char* out, size_t capacity) {
    size_t length = 0;
    int found = parameters_good(p) ? varnok_param_text(p->json, key, out, capacity, &length) : VARNOK_PARAM_ABSENT;
    if (found == VARNOK_PARAM_FOUND && length < capacity) {
        return;
    }
    if (found != VARNOK_PARAM_ABSENT) {
        snprintf(p->problem, sizeof p->problem, "parameter \"%s\" must be a text of at most %u bytes", key,
                 (unsigned)(capacity - 1));
    }
    snprintf(out, capacity, "%s", fallback);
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
    char problem[PROBLEM_CAPACITY]; /* a wrong parameter, reported by open, process and flush */
    const char* error;
} pattern_source;

static float pattern_sample(uint64_t n) { return (float)((int64_t)((n * 7919u) % 2001u) - 1000) / 1000.0f; }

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
    return VARNOK_STATUS_INVALID_ARGUMENT;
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

/* A node made with a wrong parameter fails every call that would use it, with the reason. */
static plugin_status source_refuses(pattern_source* self) {
    if (self->problem[0] == '\0') {
        return PLUGIN_STATUS_OK;
    }
    self->error = self->problem;
    return VARNOK_STATUS_INVALID_ARGUMENT;
}

static plugin_status source_open(void* instance, const plugin_open_context_v2* context) {
    pattern_source* self = (pattern_source*)instance;
    if (source_refuses(self) != PLUGIN_STATUS_OK) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    snprintf(self->source_id, sizeof self->source_id, "%s", context->name);
    return PLUGIN_STATUS_OK;
}

/* Emits the next block, if any remain. Shared by process and flush. */
static plugin_status source_emit_block(pattern_source* self, plugin_emit_v2 emit, void* emit_context) {
    uint64_t sequence;
    uint64_t first;
    uint64_t i;
    char trace_id[24];
    sample_block* block;
    plugin_message_v2 message;

    if (source_refuses(self) != PLUGIN_STATUS_OK) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    sequence = atomic_fetch_add_explicit(&self->next_sequence, 1u, memory_order_relaxed);
    first = sequence * self->samples;
    if (sequence >= self->messages) {
        return PLUGIN_STATUS_OK;
    }
    block = sample_block_new(self->samples);
    if (block == NULL) {
        self->error = "pattern_source could not allocate a sample block";
        return VARNOK_STATUS_OUT_OF_MEMORY;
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

static const char* source_last_error(void* instance) { return ((pattern_source*)instance)->error; }

static void source_destroy(void* instance) { free(instance); }

static plugin_status create_pattern_source(const char* parameters_json, plugin_node_v2* node) {
    pattern_source* self = (pattern_source*)calloc(1, sizeof *self);
    parameters p;

    if (self == NULL) {
        return VARNOK_STATUS_OUT_OF_MEMORY;
    }
    /* Bounds keep sample indices, timestamps and block sizes far from overflow. */
    parameters_start(&p, parameters_json);
    self->samples = (uint64_t)param_number(&p, "samples", 1024, 1, 1e8);
    self->messages = (uint64_t)param_number(&p, "messages", 5000, 0, 1e9);
    self->rate = (uint64_t)param_number(&p, "rate", 48000, 1, 1e12);
    self->trace_base = (uint64_t)param_number(&p, "trace_base", 1000, 0, 1e15);
    atomic_init(&self->next_sequence, 0u);
    param_text(&p, "pipeline_id", "example", self->pipeline_id, TEXT_CAPACITY);
    param_text(&p, "stream_id", "pattern-0", self->stream_id, TEXT_CAPACITY);
    param_text(&p, "run_id", "", self->run_id, TEXT_CAPACITY);
    snprintf(self->source_id, sizeof self->source_id, "pattern_source");
    if (!parameters_good(&p)) {
        snprintf(self->problem, sizeof self->problem, "%s", p.problem);
    }

    node->instance = self;
    node->destroy = source_destroy;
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
    char problem[PROBLEM_CAPACITY]; /* a wrong parameter, reported by open, process and flush */
    const char* error;
} gain_node;

static plugin_status gain_refuses(gain_node* self) {
    if (self->problem[0] == '\0') {
        return PLUGIN_STATUS_OK;
    }
    self->error = self->problem;
    return VARNOK_STATUS_INVALID_ARGUMENT;
}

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
    (void)context;
    return gain_refuses((gain_node*)instance);
}

static plugin_status gain_process(void* instance, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                                  void* emit_context) {
    gain_node* self = (gain_node*)instance;
    const plugin_message_v2* input = &inputs[0];
    uint64_t size = input->payload.size;
    uint64_t i;
    unsigned char* scaled = NULL;
    plugin_message_v2 message;

    (void)count; /* always 1: the node has one required input */
    if (gain_refuses(self) != PLUGIN_STATUS_OK) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    if (size % sizeof(float) != 0) {
        self->error = "gain input is not a whole number of float32 samples";
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    if (size != 0) {
        const unsigned char* source = (const unsigned char*)input->payload.data;
        scaled = (unsigned char*)malloc(size);
        if (scaled == NULL) {
            self->error = "gain could not allocate its output";
            return VARNOK_STATUS_OUT_OF_MEMORY;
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
    (void)emit;
    (void)emit_context;
    return gain_refuses((gain_node*)instance);
}

static plugin_status gain_close(void* instance) {
    (void)instance;
    return PLUGIN_STATUS_OK;
}

static const char* gain_last_error(void* instance) { return ((gain_node*)instance)->error; }

static void gain_destroy(void* instance) { free(instance); }

static plugin_status create_gain(const char* parameters_json, plugin_node_v2* node) {
    gain_node* self = (gain_node*)calloc(1, sizeof *self);
    parameters p;

    if (self == NULL) {
        return VARNOK_STATUS_OUT_OF_MEMORY;
    }
    parameters_start(&p, parameters_json);
    self->gain = (float)param_number(&p, "gain", 1.0, -1e30, 1e30);
    if (!parameters_good(&p)) {
        snprintf(self->problem, sizeof self->problem, "%s", p.problem);
    }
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

/* Only an unknown node type is refused here (see the top of this file). */
static plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    if (strcmp(node_type, "pattern_source") == 0) {
        return create_pattern_source(parameters_json, node);
    }
    if (strcmp(node_type, "gain") == 0) {
        return create_gain(parameters_json, node);
    }
    return VARNOK_STATUS_INVALID_ARGUMENT;
}

VARNOK_PLUGIN_C_ENTRY_POINTS(create)
