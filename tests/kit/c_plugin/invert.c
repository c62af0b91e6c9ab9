/* Kit test plugin in plain C: an "invert" node that emits every input byte XOR 0xFF, copied by the host. */
#include <stdlib.h>
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

/* Inverts each byte of its one input and emits the result on its one output. create checks the
   node type and the "type" parameter, allocates the instance and fills in the function table
   through which the node is then driven. The instance holds just the port type text, which both
   port functions report. process keeps nothing between calls, so flush has nothing left to emit. */
typedef struct invert_node {
    char type_name[64];
} invert_node;

static uint64_t one(void* instance) {
    (void)instance;
    return 1;
}

static plugin_status input_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    varnok_describe_port(desc, "in", ((invert_node*)instance)->type_name, "cpu", 0);
    return PLUGIN_STATUS_OK;
}

static plugin_status output_port(void* instance, uint64_t index, plugin_port_desc_v2* desc) {
    (void)index;
    varnok_describe_port(desc, "out", ((invert_node*)instance)->type_name, NULL, 0);
    return PLUGIN_STATUS_OK;
}

static uint8_t not_source(void* instance) {
    (void)instance;
    return 0;
}

static plugin_status nothing(void* instance) {
    (void)instance;
    return PLUGIN_STATUS_OK;
}

static plugin_status open_node(void* instance, const plugin_open_context_v2* context) {
    (void)instance;
    (void)context;
    return PLUGIN_STATUS_OK;
}

static plugin_status process(void* instance, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                             void* emit_context) {
    const unsigned char* in = (const unsigned char*)inputs[0].payload.data;
    size_t size = (size_t)inputs[0].payload.size;
    /* The extra byte keeps the request above zero: malloc(0) may return NULL, which the check
       below would take for a lack of memory. */
    unsigned char* out = (unsigned char*)malloc(size + 1);
    plugin_message_v2 message;
    size_t i;
    (void)instance;
    (void)count;
    if (out == NULL) {
        return -12;
    }
    for (i = 0; i < size; ++i) {
        /* For example 0x0F becomes 0xF0 and 0x00 becomes 0xFF; the cast brings the promoted result
           back to one byte. */
        out[i] = (unsigned char)(in[i] ^ 0xFFu);
    }
    /* Must come before the fields are set, since it resets the whole record. */
    varnok_init_message(&message);
    message.sequence = inputs[0].sequence + 1;
    varnok_set_cstring(&message.correlation.trace_id, "inverted");
    varnok_set_copied_payload(&message, out, size);
    emit(emit_context, 0, &message);
    free(out);
    return PLUGIN_STATUS_OK;
}

static plugin_status flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    (void)instance;
    (void)emit;
    (void)emit_context;
    return PLUGIN_STATUS_OK;
}

static void destroy(void* instance) { free(instance); }

static plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    invert_node* self;
    size_t length = 0;
    if (strcmp(node_type, "invert") != 0) {
        return -22;
    }
    /* The zeroed buffer also ends any type text shorter than 64 bytes with a NUL. */
    self = (invert_node*)calloc(1, sizeof *self);
    if (self == NULL) {
        return -12;
    }
    /* Set before the parameter is read, because the error returns below do not free self; the node
       record already holds the instance and the function that frees it. */
    node->instance = self;
    node->destroy = destroy;
    switch (varnok_param_text(parameters_json, "type", self->type_name, sizeof self->type_name, &length)) {
        case VARNOK_PARAM_ABSENT: strcpy(self->type_name, "bytes"); break;
        case VARNOK_PARAM_FOUND:
            /* length is that of the full text even if it was cut to fit, so 63 bytes pass and 64
               are refused, which keeps room for the NUL. */
            if (length < sizeof self->type_name) {
                break;
            }
            return -22;
        default: return -22;
    }
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->input_count = one;
    node->output_count = one;
    node->input_port = input_port;
    node->output_port = output_port;
    node->is_source = not_source;
    node->open = open_node;
    node->process = process;
    node->flush = flush;
    node->close = nothing;
    node->destroy = destroy;
    return PLUGIN_STATUS_OK;
}

VARNOK_PLUGIN_C_ENTRY_POINTS(create)
