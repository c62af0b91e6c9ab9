// Every part of the C++ layer a node uses, instantiated, compiled under a strict author's flags.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_plugin.hpp"

namespace {

// With late set, process only stores its input and flush does the emitting; otherwise process
// emits at once in the way mode_ selects.
class Strict final : public varnok::Node {
public:
    explicit Strict(varnok::Parameters& parameters)
        : gain_(parameters.number("gain", 1.0)),
          mode_(parameters.text("mode", "copy")),
          late_(parameters.boolean("late", false)) {
        if (gain_ < 0) {
            parameters.reject("gain", "must not be negative");
        }
        // Emits address ports by index: "out" is output 0 and "kept" is output 1, so the order of
        // these calls must match the numbers in process and flush.
        add_input("in", "bytes", "cpu", true);
        add_output("out", "bytes");
        add_output("kept", "bytes", "any");
    }

    void open(const varnok::OpenContext& context) override { name_ = std::string(context.name); }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override {
        if (inputs.size() == 0 || !inputs.present(0)) {
            return;
        }
        const plugin_message_v2& input = inputs[0];
        if (late_) {
            // Both lists grow together, so an index in pending_ and the same index in held_ belong
            // to one message.
            pending_.emplace_back(input);
            held_.push_back(inputs.retain(0));
            return;
        }
        varnok::OutMessage message = varnok::OutMessage::following(input);
        varnok::OutMessage::set(message.record.correlation.span_id, name_);
        if (mode_ == "copy") {
            out.emit_copy(0, message, inputs.data(0), inputs.payload_size(0));
        } else if (mode_ == "forward") {
            out.emit(0, input);
        } else if (mode_ == "record") {
            // Unlike the copy branch, this passes the input record itself, so the span_id set
            // above does not reach the output.
            out.emit_copy(0, input);
        } else {
            varnok::SharedBytes bytes = varnok::SharedBytes::copy_of(inputs.data(0), inputs.payload_size(0));
            out.emit_adopted(0, message, bytes);
        }
        // Checked after the emit, so an input without a trace id has already been sent on when the
        // call fails.
        if (varnok::text_of(input.correlation.trace_id).empty()) {
            throw varnok::Error(varnok::status_invalid_argument, "no trace id");
        }
    }

    void flush(const varnok::Emitter& out) override {
        // With three held messages, the third goes to "kept", the first to "out" with its own
        // payload, and the second is dropped by the clear. A single one goes to both.
        if (!pending_.empty()) {
            out.emit(1, pending_.back());
            varnok::OutMessage message = varnok::OutMessage::following(pending_.front().record());
            out.emit_adopted(0, message, held_.front());
        }
        pending_.clear();
        held_.clear();
    }

    void close() override {
        // Passes only once flush has emptied the list, so late messages need a flush before close.
        if (!pending_.empty()) {
            throw varnok::Error("closed while holding messages");
        }
    }

    bool is_source() const override { return input_ports().empty() && !output_ports().empty(); }

private:
    double gain_;
    std::string mode_;
    bool late_;
    std::string name_;
    std::vector<varnok::OwnedMessage> pending_;
    std::vector<varnok::RetainedPayload> held_;
};

std::unique_ptr<varnok::Node> make_node(std::string_view type, varnok::Parameters& parameters) {
    if (type == "strict") {
        return std::make_unique<Strict>(parameters);
    }
    return nullptr;
}

} // namespace

VARNOK_PLUGIN_ENTRY_POINTS(make_node)
