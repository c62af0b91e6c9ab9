// Building the status failure text, with the plugin's own explanation when it gives one.
#include "core/status_text.hpp"

#include <cstring>

namespace varnok::host {

std::string status_error_text(plugin_status status, const char* plugin_text) {
    std::string text = texts::call_failed + std::to_string(status);
    // Null is tested before the first byte is read; either case leaves the text ending at the
    // number, without a dangling colon.
    if (plugin_text != nullptr && plugin_text[0] != '\0') {
        text += ": ";
        text += plugin_text;
    }
    return text;
}

std::string status_error_text(const plugin_node_v2& node, plugin_status status) {
    const char* plugin_text = nullptr;
    if (node.last_error != nullptr && node.instance != nullptr) {
        // The pointer is only borrowed: the call below copies its bytes, and nothing here frees
        // it.
        plugin_text = node.last_error(node.instance);
    }
    return status_error_text(status, plugin_text);
}

HostError status_error(const plugin_node_v2& node, plugin_status status, std::string detail) {
    const std::string text = status_error_text(node, status);
    // Cuts off the fixed prefix the text must start with, so status -22 with "bad" passes on "-22:
    // bad".
    return HostError::with_value(ErrorId::call_failed, text.substr(std::strlen(texts::call_failed)), std::move(detail));
}

}  // namespace varnok::host
