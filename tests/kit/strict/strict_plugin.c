/* Every constant, record and helper of the C headers and the C entry-point macro, compiled under a strict author's flags (as C and as C++). */
#include <string.h>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

typedef struct {
    char mode[16];
    double gain;
    int on;
} strict_node;

/* The one instance behind each table that create fills: it is static, so destroy has nothing to
   free, and a later open writes over the values of an earlier one. */
static strict_node the_node;

static uint64_t one_port(void* self) {
    (void)self;
    return 1;
}
static uint8_t not_a_source(void* self) {
    (void)self;
    return 0;
}
static plugin_status ok(void* self) {
    (void)self;
    return PLUGIN_STATUS_OK;
}
/* Adjacent literals join at compile time, so this builds only while the three macros expand to
   string literals. The text is the same whatever failed, and its static storage keeps the pointer
   valid. */
static const char* last_error(void* self) {
    (void)self;
    return VARNOK_PLUGIN_ABI_VERSION_SYMBOL " " VARNOK_PLUGIN_FEATURES_SYMBOL " " VARNOK_PLUGIN_CREATE_SYMBOL;
}
static void destroy(void* self) { (void)self; }
/* Serves as both input_port and output_port, so index 0 is named "in" on either side. The status
   comes from reading back the optional field the helper was asked to set. */
static plugin_status describe(void* self, uint64_t index, plugin_port_desc_v2* desc) {
    (void)self;
    varnok_describe_port(desc, index == 0 ? "in" : "other", "bytes", "cpu", 1);
    return desc->optional == PLUGIN_PORT_OPTIONAL ? PLUGIN_STATUS_OK : VARNOK_STATUS_FAILED;
}
static plugin_status open_node(void* self, const plugin_open_context_v2* context) {
    size_t length = 0;
    strict_node* node = &the_node;
    (void)self;
    /* Only VARNOK_PARAM_INVALID is refused here; other results go on to the length check at the
       end, which is why length starts at 0. */
    if (varnok_param_text(context->parameters_json, "mode", node->mode, sizeof node->mode, &length) ==
        VARNOK_PARAM_INVALID) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    if (varnok_param_number(context->parameters_json, "gain", &node->gain) == VARNOK_PARAM_INVALID ||
        varnok_param_bool(context->parameters_json, "on", &node->on) == VARNOK_PARAM_INVALID) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    /* The size counts the terminator: a mode of 15 characters fits the 16 bytes, while a length of
       16 or more fails. */
    return length < sizeof node->mode ? PLUGIN_STATUS_OK : VARNOK_STATUS_OUT_OF_MEMORY;
}
static plugin_status process(void* self, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                             void* emit_context) {
    plugin_message_v2 message;
    uint64_t flags = PLUGIN_MEMORY_HOST_VISIBLE | PLUGIN_MEMORY_FLAGS_HOST_WRITTEN;
    (void)self;
    varnok_init_message(&message);
    /* The count is tested first because inputs[0] may only be read when there is at least one
       input. */
    if (count == 0 || inputs[0].has_payload == 0) {
        return PLUGIN_STATUS_OK;
    }
    message.sequence = inputs[0].sequence;
    /* The XORs put both hash constants to use, so the result is not the plain hash of "bytes". */
    message.type_id = type_id_hash("bytes", 5) ^ PLUGIN_TYPE_ID_HASH_BASIS ^ PLUGIN_TYPE_ID_HASH_PRIME;
    message.correlation.flags = inputs[0].correlation.flags & PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    message.payload.memory.flags = flags & PLUGIN_MEMORY_HOST_VISIBLE;
    /* Domain codes up to the maximum all become 0; only larger ones become
       PLUGIN_MEMORY_DOMAIN_OTHER. */
    message.payload.memory.domain = inputs[0].payload.memory.domain <= PLUGIN_MEMORY_DOMAIN_MAX_CODE
                                        ? 0
                                        : PLUGIN_MEMORY_DOMAIN_OTHER;
    varnok_set_cstring(&message.correlation.trace_id, "7");
    varnok_set_text(&message.correlation.span_id, "span", 4);
    /* Sharing the input's bytes needs both callbacks, since a receiver must be able to keep and to
       drop them; if either is missing, the payload goes through the copying helper. */
    if (inputs[0].payload.retain != NULL && inputs[0].payload.release != NULL) {
        varnok_set_adopted_payload(&message, inputs[0].payload.data, inputs[0].payload.size, inputs[0].payload.owner,
                                   inputs[0].payload.retain, inputs[0].payload.release);
    } else {
        varnok_set_copied_payload(&message, inputs[0].payload.data, inputs[0].payload.size);
    }
    emit(emit_context, 0, &message);
    return PLUGIN_STATUS_OK;
}
static plugin_status flush(void* self, plugin_emit_v2 emit, void* emit_context) {
    (void)self;
    (void)emit;
    (void)emit_context;
    return PLUGIN_STATUS_OK;
}

static plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    const char* value = NULL;
    const char* end = NULL;
    uint32_t sizes = PLUGIN_NODE_V2_SIZE + PLUGIN_OPEN_CONTEXT_V2_SIZE + PLUGIN_PORT_DESC_V2_SIZE +
                     PLUGIN_STRING_V2_SIZE + PLUGIN_CORRELATION_V2_SIZE + PLUGIN_MEMORY_V2_SIZE +
                     PLUGIN_BUFFER_V2_SIZE + PLUGIN_MESSAGE_V2_SIZE;
    /* These flags must add up to exactly the required set, so a flag added to
       PLUGIN_REQUIRED_FEATURES_V2 alone makes create refuse even "strict". */
    uint32_t features = PLUGIN_FEATURE_NODE_TABLE_V2 | PLUGIN_FEATURE_MESSAGE_RECORDS_V2 |
                        PLUGIN_FEATURE_CORRELATION_V2 | PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2;
    /* The type is compared first, so the parameters of an unknown type are never parsed. Only the
       lookup's status matters; value and end are not used afterwards. */
    if (strcmp(node_type, "strict") != 0 || features != PLUGIN_REQUIRED_FEATURES_V2 || sizes == 0 ||
        varnok_param_find(parameters_json, "", &value, &end) == VARNOK_PARAM_INVALID) {
        return VARNOK_STATUS_INVALID_ARGUMENT;
    }
    /* Filled in only after the checks, so a refused create leaves the caller's table untouched. */
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->instance = &the_node;
    node->input_count = one_port;
    node->output_count = one_port;
    node->input_port = describe;
    node->output_port = describe;
    node->is_source = not_a_source;
    node->open = open_node;
    node->process = process;
    node->flush = flush;
    node->close = ok;
    node->last_error = last_error;
    node->destroy = destroy;
    return PLUGIN_STATUS_OK;
}

VARNOK_PLUGIN_C_ENTRY_POINTS(create)
