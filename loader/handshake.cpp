// The handshake steps in their fixed order, each with its failure text.
#include "loader/handshake.hpp"

#include <string>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {
namespace {

bool table_is_complete(const plugin_node_v2& node) {
    return node.struct_size >= PLUGIN_NODE_V2_SIZE && node.abi_version == PLUGIN_ABI_VERSION_V2 &&
           node.instance != nullptr && node.input_count != nullptr && node.output_count != nullptr &&
           node.input_port != nullptr && node.output_port != nullptr && node.is_source != nullptr &&
           node.open != nullptr && node.process != nullptr && node.flush != nullptr &&
           node.close != nullptr && node.destroy != nullptr;
}

}  // namespace

void run_handshake(DynamicLibrary& library, const char* path, const char* node_type,
                   const char* parameters_json, plugin_node_v2& node) {
    library.load(path);

    auto abi_version = reinterpret_cast<varnok_plugin_abi_version_v2_fn>(
        library.require_symbol(VARNOK_PLUGIN_ABI_VERSION_SYMBOL));
    if (abi_version() != PLUGIN_ABI_VERSION_V2) {
        throw HostError(texts::version_mismatch);
    }

    auto features = reinterpret_cast<varnok_plugin_features_v2_fn>(
        library.require_symbol(VARNOK_PLUGIN_FEATURES_SYMBOL));
    // Only the lowest eight bits carry the stable feature set.
    if ((features() & PLUGIN_REQUIRED_FEATURES_V2) != PLUGIN_REQUIRED_FEATURES_V2) {
        throw HostError(texts::missing_features);
    }

    // From here on the plugin's code may be referenced by nodes and payloads: never unload it.
    library.keep_loaded();

    auto create = reinterpret_cast<varnok_plugin_create_v2_fn>(
        library.require_symbol(VARNOK_PLUGIN_CREATE_SYMBOL));
    node.struct_size = PLUGIN_NODE_V2_SIZE;
    const plugin_status status = create(PLUGIN_ABI_VERSION_V2, node_type, parameters_json, &node);
    if (status != PLUGIN_STATUS_OK) {
        throw HostError(texts::create_refused + std::to_string(status));
    }
    if (!table_is_complete(node)) {
        throw HostError(texts::bad_table);
    }
}

}  // namespace varnok
