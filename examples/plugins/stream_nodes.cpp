// Example plugin in C++17: a "checksum_sink" node and a "passthrough" node in copy or adopt mode.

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

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "example_support.h"
#include "varnok_plugin_abi.h"

namespace {

constexpr plugin_status kInvalidArgument = -22;
constexpr plugin_status kOutOfMemory = -12;
constexpr plugin_status kFailed = -1;

// One port as a node describes it; `memory` null means any domain.
struct Port {
    const char* name;
    const char* type_name;
    const char* memory;
};

// What every example node shares: its ports and the text of its last failure.
// Derived classes hold their own type texts, so ports are built after them.
class Node {
public:
    virtual ~Node() = default;

    virtual std::uint64_t input_count() const = 0;
    virtual Port input(std::uint64_t index) const = 0;
    virtual Port output(std::uint64_t index) const = 0;
    virtual plugin_status process(const plugin_message_v2* inputs, plugin_emit_v2 emit, void* context) = 0;
    virtual plugin_status flush(plugin_emit_v2, void*) { return PLUGIN_STATUS_OK; }

    const char* last_error() const { return error_.empty() ? nullptr : error_.c_str(); }

protected:
    plugin_status fail(plugin_status status, const char* text) {
        error_ = text;
        return status;
    }

private:
    std::string error_;
};

// Every node function of the table: C entry, C++ node, and no exception ever
// crossing back into the host.
template <class Call>
plugin_status guarded(void* instance, Call call) {
    Node* node = static_cast<Node*>(instance);
    try {
        return call(*node);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kFailed;
    }
}

plugin_status describe(const Port& port, plugin_port_desc_v2* desc) {
    example_describe_port(desc, port.name, port.type_name, port.memory);
    return PLUGIN_STATUS_OK;
}

void fill_table(plugin_node_v2* table, Node* node) {
    table->abi_version = PLUGIN_ABI_VERSION_V2;
    table->instance = node;
    table->input_count = [](void* self) { return static_cast<Node*>(self)->input_count(); };
    table->output_count = [](void*) -> std::uint64_t { return 1; };
    table->input_port = [](void* self, std::uint64_t index, plugin_port_desc_v2* desc) {
        return guarded(self, [&](Node& n) { return describe(n.input(index), desc); });
    };
    table->output_port = [](void* self, std::uint64_t index, plugin_port_desc_v2* desc) {
        return guarded(self, [&](Node& n) { return describe(n.output(index), desc); });
    };
    table->is_source = [](void*) -> std::uint8_t { return 0; };
    table->open = [](void*, const plugin_open_context_v2*) { return PLUGIN_STATUS_OK; };
    table->process = [](void* self, const plugin_message_v2* inputs, std::uint64_t, plugin_emit_v2 emit,
                        void* context) {
        return guarded(self, [&](Node& n) { return n.process(inputs, emit, context); });
    };
    table->flush = [](void* self, plugin_emit_v2 emit, void* context) {
        return guarded(self, [&](Node& n) { return n.flush(emit, context); });
    };
    table->close = [](void*) { return PLUGIN_STATUS_OK; };
    table->last_error = [](void* self) { return static_cast<Node*>(self)->last_error(); };
    table->destroy = [](void* self) { delete static_cast<Node*>(self); };
}

std::string text_parameter(const char* json, const char* key, const char* fallback, bool& valid) {
    char out[128];
    int ok = 1;
    example_param_text(json, key, fallback, out, sizeof out, &ok);
    valid = valid && ok != 0;
    return out;
}

// ---------------------------------------------------------------------------
// checksum_sink
// ---------------------------------------------------------------------------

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

class ChecksumSink final : public Node {
public:
    explicit ChecksumSink(std::string type) : type_(std::move(type)) {}

    std::uint64_t input_count() const override { return 1; }
    Port input(std::uint64_t) const override { return {"in", type_.c_str(), nullptr}; }
    Port output(std::uint64_t) const override { return {"summary", "application/json", "cpu"}; }

    plugin_status process(const plugin_message_v2* inputs, plugin_emit_v2, void*) override {
        const plugin_message_v2& input = inputs[0];
        if (messages_ != 0 && input.sequence != last_sequence_ + 1) {
            ++sequence_gaps_;
        }
        last_sequence_ = input.sequence;
        ++messages_;
        bytes_ += input.payload.size;
        crc_.update(static_cast<const unsigned char*>(input.payload.data), input.payload.size);
        return PLUGIN_STATUS_OK;
    }

    plugin_status flush(plugin_emit_v2 emit, void* context) override {
        char json[160];
        int length = std::snprintf(json, sizeof json,
                                   "{\"messages\":%llu,\"bytes\":%llu,\"crc32\":%lu,\"sequence_gaps\":%llu}",
                                   static_cast<unsigned long long>(messages_),
                                   static_cast<unsigned long long>(bytes_),
                                   static_cast<unsigned long>(crc_.value()),
                                   static_cast<unsigned long long>(sequence_gaps_));
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof json) {
            return fail(kFailed, "checksum_sink could not format its summary");
        }
        plugin_message_v2 message;
        example_init_message(&message);
        message.sequence = messages_;
        message.payload.data = json;
        message.payload.size = static_cast<std::uint64_t>(length);
        // Null retain and release: the host copies the summary before emit returns.
        emit(context, 0, &message);
        return PLUGIN_STATUS_OK;
    }

private:
    std::string type_;
    Crc32 crc_;
    std::uint64_t messages_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t sequence_gaps_ = 0;
};

// ---------------------------------------------------------------------------
// passthrough
// ---------------------------------------------------------------------------

class Passthrough final : public Node {
public:
    Passthrough(std::string type, bool adopt) : type_(std::move(type)), adopt_(adopt) {}

    std::uint64_t input_count() const override { return 1; }
    Port input(std::uint64_t) const override { return {"in", type_.c_str(), nullptr}; }
    Port output(std::uint64_t) const override { return {"out", type_.c_str(), nullptr}; }

    plugin_status process(const plugin_message_v2* inputs, plugin_emit_v2 emit, void* context) override {
        if (adopt_) {
            // The input record already is a valid outgoing record, and its
            // payload trio is the host's pin: emitting it makes the host retain
            // the pin and adopt the very bytes the caller passed in.
            emit(context, 0, &inputs[0]);
            return PLUGIN_STATUS_OK;
        }
        plugin_message_v2 message = inputs[0];
        message.payload.retain = nullptr;
        message.payload.release = nullptr;
        emit(context, 0, &message);
        return PLUGIN_STATUS_OK;
    }

private:
    std::string type_;
    bool adopt_;
};

plugin_status create(const char* node_type, const char* parameters_json, plugin_node_v2* table) {
    const std::string kind = node_type;
    bool valid = true;
    Node* node = nullptr;
    if (kind == "checksum_sink") {
        std::string type = text_parameter(parameters_json, "type", "audio/f32", valid);
        if (!valid) {
            return kInvalidArgument;
        }
        node = new ChecksumSink(std::move(type));
    } else if (kind == "passthrough") {
        std::string type = text_parameter(parameters_json, "type", "bytes", valid);
        std::string mode = text_parameter(parameters_json, "mode", "adopt", valid);
        if (!valid || (mode != "adopt" && mode != "copy")) {
            return kInvalidArgument;
        }
        node = new Passthrough(std::move(type), mode == "adopt");
    } else {
        return kInvalidArgument;
    }
    fill_table(table, node);
    return PLUGIN_STATUS_OK;
}

} // namespace

extern "C" {

VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) {
    return PLUGIN_ABI_VERSION_V2;
}

VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) {
    return PLUGIN_REQUIRED_FEATURES_V2;
}

VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t abi_version, const char* node_type,
                                                           const char* parameters_json, plugin_node_v2* node) {
    if (abi_version != PLUGIN_ABI_VERSION_V2) {
        return kInvalidArgument;
    }
    try {
        return create(node_type, parameters_json, node);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kFailed;
    }
}

} // extern "C"
