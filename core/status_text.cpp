// Building the status failure text, with the plugin's own explanation when it gives one.
#include "core/status_text.hpp"

#include "core/error_texts.hpp"

namespace varnok::host {

std::string status_error_text(const plugin_node_v2& node, plugin_status status) {
    const char* plugin_text = nullptr;
    if (node.last_error != nullptr && node.instance != nullptr) {
        plugin_text = node.last_error(node.instance);
    }
    std::string text = texts::call_failed + std::to_string(status);
    if (plugin_text != nullptr && plugin_text[0] != '\0') {
        text += ": ";
        text += plugin_text;
    }
    return text;
}

}  // namespace varnok::host
