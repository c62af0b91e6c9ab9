/* A node in plain C to start from: "invert" emits each input's bytes XOR 0xFF, with the input's sequence, timestamp and correlation. */
#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

typedef struct invert_node {
    char type_name[64]; /* both ports' message type, parameter "type" */
    const char* problem; /* why the parameters are unusable, or NULL */
    const char* error; /* the last failure's text, for last_error */
    unsigned char* scratch; /* the output bytes of the current call; the host copies them */
    size_t capacity;
} invert_node;

static uint64_t one_port(void* self) {
    (void)self;
    return 1;
}
static uint8_t not_a_source(void* self) {
    (void)self;
    return 0;
}
static const char* last_error(void* self) { return ((invert_node*)self)->error; }
static void destroy(void* self) {
    invert_node* node = (invert_node*)self;
    free(node->scratch);
    free(node);
}

static plugin_status input_port(void* self, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    varnok_describe_port(desc, "in", ((invert_node*)self)->type_name, "cpu", 0);
    return PLUGIN_STATUS_OK;
}
static plugin_status output_port(void* self, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    varnok_describe_port(desc, "out", ((invert_node*)self)->type_name, "cpu", 0);
    return PLUGIN_STATUS_OK;
}

/* A node made with unusable parameters fails its calls with the reason as last_error. */
static plugin_status usable(invert_node* node) {
    if (node->problem == NULL) {
        return PLUGIN_STATUS_OK;
    }
    node->error = node->problem;
    return VARNOK_STATUS_INVALID_ARGUMENT;
}
static plugin_status open_node(void* self, const plugin_open_context_v2* context) {
    (void)context;
    return usable((invert_node*)self);
}
static plugin_status close_node(void* self) {
    (void)self;
    return PLUGIN_STATUS_OK;
}

static plugin_status process(void* self, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                             void* emit_context) {
    invert_node* node = (invert_node*)self;
    const unsigned char* in = (const unsigned char*)inputs[0].payload.data;
    size_t size = (size_t)inputs[0].payload.size;
    plugin_message_v2 message;
    size_t i;
    (void)count;
    if (usable(node) != PLUGIN_STATUS_OK) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    if (size > node->capacity) {
        unsigned char* grown = (unsigned char*)realloc(node->scratch, size);
        if (grown == NULL) {
            node->error = "out of memory";
            return VARNOK_STATUS_OUT_OF_MEMORY;
        }
        node->scratch = grown;
        node->capacity = size;
    }
    for (i = 0; i < size; ++i) {
        node->scratch[i] = (unsigned char)(in[i] ^ 0xFFu);
    }
    varnok_init_message(&message);
    message.sequence = inputs[0].sequence;
    message.timestamp_ns = inputs[0].timestamp_ns;
    message.correlation = inputs[0].correlation; /* the input's texts: valid until process returns */
    varnok_set_copied_payload(&message, node->scratch, size);
    emit(emit_context, 0, &message);
    return PLUGIN_STATUS_OK;
}
static plugin_status flush(void* self, plugin_emit_v2 emit, void* emit_context) {
    (void)emit;
    (void)emit_context;
    return usable((invert_node*)self);
}

static plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    invert_node* self;
    size_t length = 0;
    if (strcmp(node_type, "invert") != 0) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    self = (invert_node*)calloc(1, sizeof *self);
    if (self == NULL) {
        return VARNOK_STATUS_OUT_OF_MEMORY;
    }
    switch (varnok_param_text(parameters_json, "type", self->type_name, sizeof self->type_name, &length)) {
        case VARNOK_PARAM_FOUND:
            if (length == 0 || length >= sizeof self->type_name) {
                self->problem = "parameter \"type\" must be a text of 1 to 63 bytes";
            }
            break;
        case VARNOK_PARAM_ABSENT: break;
        default: self->problem = "parameter \"type\" must be a text of 1 to 63 bytes"; break;
    }
    if (self->problem != NULL || length == 0) {
        strcpy(self->type_name, "bytes");
    }
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->instance = self;
    node->input_count = one_port;
    node->output_count = one_port;
    node->input_port = input_port;
    node->output_port = output_port;
    node->is_source = not_a_source;
    node->open = open_node;
    node->process = process;
    node->flush = flush;
    node->close = close_node;
    node->last_error = last_error;
    node->destroy = destroy;
    return PLUGIN_STATUS_OK;
}

VARNOK_PLUGIN_C_ENTRY_POINTS(create)
