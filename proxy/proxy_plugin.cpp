// The proxy's Plugin C ABI 2.0 entry points and node table: each node function forwards to its ProxyNode.
#include <new>
#include <string>

#include "proxy/proxy_node.hpp"
#include "proxy/proxy_texts.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::isolation {
namespace {

ProxyNode* node_of(void* instance) { return static_cast<ProxyNode*>(instance); }

// Nothing the host calls may throw: a failure to allocate here is a failed call.
template <typename Call>
plugin_status guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return status_process_lost;
    }
}

extern "C" std::uint64_t proxy_input_count(void* instance) noexcept {
    try {
        return node_of(instance)->count(true);
    } catch (...) {
        return 0;
    }
}

extern "C" std::uint64_t proxy_output_count(void* instance) noexcept {
    try {
        return node_of(instance)->count(false);
    } catch (...) {
        return 0;
    }
}

extern "C" plugin_status proxy_input_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) noexcept {
    return guarded([&] { return node_of(instance)->port(true, index, desc); });
}

extern "C" plugin_status proxy_output_port(void* instance, std::uint64_t index, plugin_port_desc_v2* desc) noexcept {
    return guarded([&] { return node_of(instance)->port(false, index, desc); });
}

extern "C" std::uint8_t proxy_is_source(void* instance) noexcept {
    try {
        return node_of(instance)->is_source();
    } catch (...) {
        return 0;
    }
}

extern "C" plugin_status proxy_open(void* instance, const plugin_open_context_v2* context) noexcept {
    return guarded([&] { return node_of(instance)->open(context); });
}

extern "C" plugin_status proxy_process(void* instance, const plugin_message_v2* inputs, std::uint64_t count,
                                       plugin_emit_v2 emit, void* emit_context) noexcept {
    return guarded([&] { return node_of(instance)->process(inputs, count, Emitter{emit, emit_context}); });
}

extern "C" plugin_status proxy_flush(void* instance, plugin_emit_v2 emit, void* emit_context) noexcept {
    return guarded([&] { return node_of(instance)->flush(Emitter{emit, emit_context}); });
}

extern "C" plugin_status proxy_close(void* instance) noexcept {
    return guarded([&] { return node_of(instance)->close(); });
}

extern "C" const char* proxy_last_error(void* instance) noexcept { return node_of(instance)->last_error(); }

extern "C" void proxy_destroy(void* instance) noexcept {
    ProxyNode* node = node_of(instance);
    try {
        node->destroy();
    } catch (...) {
    }
    delete node;
}

}  // namespace
}  // namespace varnok::isolation

using namespace varnok::isolation;

extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) { return PLUGIN_ABI_VERSION_V2; }

extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) { return PLUGIN_REQUIRED_FEATURES_V2; }

// The node type is the real one (unless the parameters name another); the parameters name the
// real library and how to run it. A node
// whose runner cannot serve it is still made, so that its first port query can say why.
extern "C" VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t abi_version, const char* node_type,
                                                                      const char* parameters_json,
                                                                      plugin_node_v2* node) {
    if (abi_version != PLUGIN_ABI_VERSION_V2 || node == nullptr || node_type == nullptr) {
        return -22;
    }
    try {
        ProxyParameters parameters;
        parameters.node_type = node_type;  // the real node type, unless the parameters name another
        std::string error;
        const bool valid = parse_proxy_parameters(parameters_json, parameters, error);
        auto* proxy = new ProxyNode(std::move(parameters));
        plugin_status status = PLUGIN_STATUS_OK;
        if (valid) {
            status = proxy->create();
        } else {
            proxy->fail_start(texts::bad_parameters + error);
        }
        if (status != PLUGIN_STATUS_OK) {
            delete proxy;
            return status;
        }
        node->abi_version = PLUGIN_ABI_VERSION_V2;
        node->instance = proxy;
        node->input_count = proxy_input_count;
        node->output_count = proxy_output_count;
        node->input_port = proxy_input_port;
        node->output_port = proxy_output_port;
        node->is_source = proxy_is_source;
        node->open = proxy_open;
        node->process = proxy_process;
        node->flush = proxy_flush;
        node->close = proxy_close;
        node->last_error = proxy_last_error;
        node->destroy = proxy_destroy;
        return PLUGIN_STATUS_OK;
    } catch (...) {
        return -12;
    }
}
