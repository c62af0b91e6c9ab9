// A node on the C++ layer to start from: "reverse" emits each input's bytes in reverse order, adopted by the host without a copy.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "varnok_plugin.hpp"

namespace {

class Reverse final : public varnok::Node {
public:
    explicit Reverse(varnok::Parameters& parameters) {
        const std::string type = parameters.text("type", "bytes");
        if (type.empty()) {
            parameters.reject("type", "must not be empty");
        }
        add_input("in", type, "cpu");
        add_output("out", type, "cpu");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override {
        const std::size_t size = inputs.payload_size(0);
        varnok::SharedBytes bytes = varnok::SharedBytes::allocate(size);
        if (size != 0) {
            std::reverse_copy(inputs.data(0), inputs.data(0) + size, bytes.data());
        }
        // The input's texts, valid until process returns; a node that emits later keeps an
        // OwnedMessage instead.
        varnok::OutMessage message = varnok::OutMessage::following(inputs[0]);
        out.emit_adopted(0, message, bytes);
    }
};

std::unique_ptr<varnok::Node> make_node(std::string_view type, varnok::Parameters& parameters) {
    if (type == "reverse") {
        return std::make_unique<Reverse>(parameters);
    }
    return nullptr;  // an unknown node type: the only refusal at create
}

}  // namespace

VARNOK_PLUGIN_ENTRY_POINTS(make_node)
