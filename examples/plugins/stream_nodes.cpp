// Example plugin in C++17 on the plugin layer: a "checksum_sink" node and a "passthrough" node in copy or adopt mode.

// Node types and their parameters (a flat JSON object; absent keys take the default):
//
//   checksum_sink  input "in" (type from "type", default "audio/f32", any memory);
//                  output "summary" ("application/json", cpu).
//     Keeps a running CRC-32 (the zlib polynomial) over every input payload, the
//     message and byte counts and the number of sequence gaps. Each flush emits
//     {"messages":N,"bytes":B,"crc32":C,"sequence_gaps":G} as a copied payload.
//
//   passthrough    input "in", output "out" (type from "type", default "bytes", any memory).
//     mode  "adopt" (default): forwards the input record itself, whose payload
//           carries the host's own owner, retain and release, so the host adopts
//           the pinned input buffer and no byte is copied;
//           "copy": forwards the record with null retain and release, so the
//           host copies the payload during emit.
//
// A parameter of the wrong kind, or a mode other than these two, makes open,
// process and flush fail with the reason as the node's last_error text.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "varnok_plugin.hpp"

namespace {

// CRC-32 with the reflected polynomial 0xEDB88320, the same value zlib.crc32 gives.
class Crc32 {
public:
    Crc32() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table_[i] = c;
        }
    }

    void update(const unsigned char* data, std::uint64_t size) {
        std::uint32_t c = ~value_;
        for (std::uint64_t i = 0; i < size; ++i) {
            c = table_[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
        }
        value_ = ~c;
    }

    std::uint32_t value() const { return value_; }

private:
    std::uint32_t table_[256];
    std::uint32_t value_ = 0;
};

class ChecksumSink final : public varnok::Node {
public:
    explicit ChecksumSink(varnok::Parameters& parameters) {
        add_input("in", parameters.text("type", "audio/f32"));
        add_output("summary", "application/json", "cpu");
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter&) override {
        const plugin_message_v2& input = inputs[0];
        if (messages_ != 0 && input.sequence != last_sequence_ + 1) {
            ++sequence_gaps_;
        }
        last_sequence_ = input.sequence;
        ++messages_;
        bytes_ += input.payload.size;
        crc_.update(inputs.data(0), input.payload.size);
    }

    void flush(const varnok::Emitter& out) override {
        char json[160];
        int length = std::snprintf(json, sizeof json,
                                   "{\"messages\":%llu,\"bytes\":%llu,\"crc32\":%lu,\"sequence_gaps\":%llu}",
                                   static_cast<unsigned long long>(messages_), static_cast<unsigned long long>(bytes_),
                                   static_cast<unsigned long>(crc_.value()),
                                   static_cast<unsigned long long>(sequence_gaps_));
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof json) {
            throw varnok::Error("checksum_sink could not format its summary");
        }
        varnok::OutMessage message;
        message.record.sequence = messages_;
        // The host copies the summary before emit returns.
        out.emit_copy(0, message, json, static_cast<std::size_t>(length));
    }

private:
    Crc32 crc_;
    std::uint64_t messages_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t sequence_gaps_ = 0;
};

class Passthrough final : public varnok::Node {
public:
    explicit Passthrough(varnok::Parameters& parameters) {
        const std::string type = parameters.text("type", "bytes");
        const std::string mode = parameters.text("mode", "adopt");
        if (mode != "adopt" && mode != "copy") {
            parameters.reject("mode", "must be \"adopt\" or \"copy\", not \"" + mode + "\"");
        }
        adopt_ = mode != "copy";
        add_input("in", type);
        add_output("out", type);
    }

    void process(const varnok::Inputs& inputs, const varnok::Emitter& out) override {
        if (adopt_) {
            // The input record already is a valid outgoing record, and its
            // payload trio is the host's pin: emitting it makes the host retain
            // the pin and adopt the very bytes the caller passed in.
            out.emit(0, inputs[0]);
        } else {
            out.emit_copy(0, inputs[0]);
        }
    }

private:
    bool adopt_ = true;
};

std::unique_ptr<varnok::Node> make_node(std::string_view node_type, varnok::Parameters& parameters) {
    if (node_type == "checksum_sink") {
        return std::make_unique<ChecksumSink>(parameters);
    }
    if (node_type == "passthrough") {
        return std::make_unique<Passthrough>(parameters);
    }
    return nullptr;
}

} // namespace

VARNOK_PLUGIN_ENTRY_POINTS(make_node)
