// The handshake steps in their fixed order, each with its failure text and detail.
#include "core/handshake.hpp"

#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "core/error_texts.hpp"

namespace varnok::host {
namespace {

// Takes a plugin library from its path to a validated node table and stops at the first failing
// step with an exception. run_handshake resolves and calls the version, feature and create exports
// in that order, so no node is requested from a library that reports another ABI version or lacks
// a required feature. Two constant tables drive the diagnostics: one names missing feature bits,
// the other finds null function pointers. The helpers only return text and leave the throwing to
// run_handshake.
struct FeatureBit {
    std::uint32_t bit;
    const char* name;
};

// Used for wording alone; the decision itself uses PLUGIN_REQUIRED_FEATURES_V2. A bit added to
// that mask needs a row here too, or the error could list nothing as missing.
constexpr FeatureBit required_features[] = {
    {PLUGIN_FEATURE_NODE_TABLE_V2, "PLUGIN_FEATURE_NODE_TABLE_V2"},
    {PLUGIN_FEATURE_MESSAGE_RECORDS_V2, "PLUGIN_FEATURE_MESSAGE_RECORDS_V2"},
    {PLUGIN_FEATURE_CORRELATION_V2, "PLUGIN_FEATURE_CORRELATION_V2"},
    {PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2, "PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2"},
};

// The table's function pointers in declaration order, with their names.
struct TableFunction {
    const char* name;
    bool (*present)(const plugin_node_v2&);
};

// Turns the field into its message name and tests that same field, so name and check cannot
// differ. The lambda captures nothing, which lets it convert to the plain function pointer in
// TableFunction.
#define VARNOK_TABLE_FUNCTION(field) {#field, [](const plugin_node_v2& n) { return n.field != nullptr; }}
// last_error is not listed, so a table with that pointer null still passes.
const TableFunction table_functions[] = {
    VARNOK_TABLE_FUNCTION(input_count), VARNOK_TABLE_FUNCTION(output_count), VARNOK_TABLE_FUNCTION(input_port),
    VARNOK_TABLE_FUNCTION(output_port), VARNOK_TABLE_FUNCTION(is_source),    VARNOK_TABLE_FUNCTION(open),
    VARNOK_TABLE_FUNCTION(process),     VARNOK_TABLE_FUNCTION(flush),        VARNOK_TABLE_FUNCTION(close),
    VARNOK_TABLE_FUNCTION(destroy),
};
#undef VARNOK_TABLE_FUNCTION

}  // namespace

std::string hex_text(std::uint64_t value) {
    // The longest result is "0x", 16 digits and the terminating NUL, 19 bytes in all, so snprintf
    // never truncates.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string missing_feature_names(std::uint32_t features) {
    std::string names;
    for (const FeatureBit& feature : required_features) {
        if ((features & feature.bit) == 0) {
            names += names.empty() ? "" : ", ";
            names += feature.name;
            names += " (" + hex_text(feature.bit) + ")";
        }
    }
    return names;
}

std::string table_fault(const plugin_node_v2& node) {
    // The size comes first because a smaller table may not contain the fields read below. A larger
    // one is accepted.
    if (node.struct_size < PLUGIN_NODE_V2_SIZE) {
        return "struct_size is " + std::to_string(node.struct_size) + ", expected at least " +
               std::to_string(PLUGIN_NODE_V2_SIZE);
    }
    if (node.abi_version != PLUGIN_ABI_VERSION_V2) {
        return node.abi_version == 0
                   ? "abi_version is not set (expected " + hex_text(PLUGIN_ABI_VERSION_V2) + ")"
                   : "abi_version is " + hex_text(node.abi_version) + ", expected " + hex_text(PLUGIN_ABI_VERSION_V2);
    }
    if (node.instance == nullptr) {
        return "instance is null";
    }
    for (const TableFunction& function : table_functions) {
        if (!function.present(node)) {
            return std::string(function.name) + " is null";
        }
    }
    return std::string();
}

void run_handshake(DynamicLibrary& library, const char* path, const char* node_type, const char* parameters_json,
                   plugin_node_v2& node) {
    library.load(path);

    auto abi_version = reinterpret_cast<varnok_plugin_abi_version_v2_fn>(
        library.require_symbol(VARNOK_PLUGIN_ABI_VERSION_SYMBOL));
    const std::uint32_t version = abi_version();
    // Needs an exact match: a newer version is refused just like an older one.
    if (version != PLUGIN_ABI_VERSION_V2) {
        throw HostError(ErrorId::version_mismatch, "the library reports version " + hex_text(version) +
                                                       ", the host expects " + hex_text(PLUGIN_ABI_VERSION_V2));
    }

    auto features = reinterpret_cast<varnok_plugin_features_v2_fn>(
        library.require_symbol(VARNOK_PLUGIN_FEATURES_SYMBOL));
    // Every required bit lies in the lowest eight; the others are ignored.
    const std::uint32_t mask = features();
    if ((mask & PLUGIN_REQUIRED_FEATURES_V2) != PLUGIN_REQUIRED_FEATURES_V2) {
        throw HostError(ErrorId::missing_features,
                        "the library reports " + hex_text(mask) + "; missing " + missing_feature_names(mask));
    }

    // From here on the plugin's code may be referenced by nodes and payloads: never unload it.
    library.keep_loaded();

    auto create = reinterpret_cast<varnok_plugin_create_v2_fn>(library.require_symbol(VARNOK_PLUGIN_CREATE_SYMBOL));
    // Tells create how large the host's table is. table_fault reads the field back later, so a
    // plugin may keep or raise it but not lower it.
    node.struct_size = PLUGIN_NODE_V2_SIZE;
    const plugin_status status = create(PLUGIN_ABI_VERSION_V2, node_type, parameters_json, &node);
    if (status != PLUGIN_STATUS_OK) {
        throw HostError::with_value(
            ErrorId::create_refused, std::to_string(status),
            std::string("node type '") + node_type + "' in " + path +
                "; the host does not ask a refused create for its reason: run varnok-plugin-check "
                "on the library to see it");
    }
    // The table is examined only after create reported success, since a refused create need not
    // have filled it.
    const std::string fault = table_fault(node);
    if (!fault.empty()) {
        throw HostError(ErrorId::bad_table, "node type '" + std::string(node_type) + "': " + fault);
    }
}

}  // namespace varnok::host
