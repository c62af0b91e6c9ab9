// Header-only C++17 layer for plugin nodes: a node class to derive from, parameters, payload owners, kept messages, emit helpers, entry points.
#ifndef VARNOK_PLUGIN_HPP
#define VARNOK_PLUGIN_HPP

// A plugin written on this layer derives one class per node type from
// varnok::Node, declares its ports in the constructor, and names a factory in
// VARNOK_PLUGIN_ENTRY_POINTS:
//
//   class Gain final : public varnok::Node {
//   public:
//       explicit Gain(varnok::Parameters& p) : gain_(p.number("gain", 1.0)) {
//           add_input("in", "audio/f32", "cpu");
//           add_output("out", "audio/f32", "cpu");
//       }
//       void process(const varnok::Inputs& in, const varnok::Emitter& out) override { ... }
//   private:
//       double gain_;
//   };
//
//   std::unique_ptr<varnok::Node> make_node(std::string_view type, varnok::Parameters& p) {
//       if (type == "gain") return std::make_unique<Gain>(p);
//       return nullptr;  // unknown node type: the only refusal at create
//   }
//   VARNOK_PLUGIN_ENTRY_POINTS(make_node)
//
// Nothing that crosses into the host throws. An exception from a node
// function becomes a non-zero status (varnok::Error's own, -12 for
// std::bad_alloc, -1 otherwise) and its what() becomes the node's last_error
// text. The ABI cannot carry a reason out of create, so create refuses only
// an unknown node type; a rejected parameter (Parameters::reject, a value of
// the wrong kind) or a constructor that throws still yields a node, whose
// open, process and flush then fail with the reason as last_error.
//
// Thread rules are the ABI's: the host takes no lock around node calls, and
// close and destroy run with the interpreter lock held when the host object is
// destroyed, so a node's close and destructor must never wait for one of its
// threads that is releasing an input payload (RetainedPayload's destructor).

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "varnok_plugin.hpp needs C++17 or later; plain C plugins use varnok_plugin_helpers.h"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

namespace varnok {

// Statuses the layer reports; a plugin may use any other non-zero value too.
constexpr plugin_status status_failed = VARNOK_STATUS_FAILED;
constexpr plugin_status status_out_of_memory = VARNOK_STATUS_OUT_OF_MEMORY;
constexpr plugin_status status_invalid_argument = VARNOK_STATUS_INVALID_ARGUMENT;
// Their first names, kept (deprecated) so that plugins using them still build.
[[deprecated("use varnok::status_failed")]] constexpr plugin_status kStatusFailed = status_failed;
[[deprecated("use varnok::status_out_of_memory")]] constexpr plugin_status kStatusOutOfMemory = status_out_of_memory;
[[deprecated("use varnok::status_invalid_argument")]] constexpr plugin_status kStatusInvalidArgument =
    status_invalid_argument;

// A failure with a status of its own. Status 0 is reported as status_failed.
class Error : public std::runtime_error {
public:
    Error(plugin_status status, const std::string& text) : std::runtime_error(text), status_(status) {}
    explicit Error(const std::string& text) : Error(status_failed, text) {}

    plugin_status status() const noexcept { return status_ == PLUGIN_STATUS_OK ? status_failed : status_; }

private:
    plugin_status status_;
};

// The text of a record as a view: empty for a zero length, whatever `data` holds.
inline std::string_view text_of(const plugin_string_v2& text) noexcept {
    return text.length == 0 ? std::string_view() : std::string_view(text.data, static_cast<std::size_t>(text.length));
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

// The parameters text of a node, read as a flat JSON object (see
// varnok_plugin_helpers.h). Each reader returns the fallback when the key is
// absent; a value of the wrong kind also returns the fallback and records a
// problem, and so does reject(). Only the first problem is kept; the layer
// reports it from open, process and flush.
class Parameters {
public:
    explicit Parameters(const char* json) : json_(json == nullptr ? "" : json) {
        const char* value = nullptr;
        const char* end = nullptr;
        const std::string_view text(json_);
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            json_ = "{}";
        } else if (varnok_param_find(json_, "", &value, &end) == VARNOK_PARAM_INVALID) {
            note("the parameters are not a JSON object");
        }
    }

    const char* json() const noexcept { return json_; }

    double number(const char* key, double fallback) {
        double value = fallback;
        if (varnok_param_number(json_, key, &value) == VARNOK_PARAM_INVALID) {
            wrong_kind(key, "a number");
            return fallback;
        }
        return value;
    }

    bool boolean(const char* key, bool fallback) {
        int value = fallback ? 1 : 0;
        if (varnok_param_bool(json_, key, &value) == VARNOK_PARAM_INVALID) {
            wrong_kind(key, "true or false");
            return fallback;
        }
        return value != 0;
    }

    std::string text(const char* key, std::string fallback) {
        std::size_t length = 0;
        int found = varnok_param_text(json_, key, nullptr, 0, &length);
        if (found == VARNOK_PARAM_INVALID) {
            wrong_kind(key, "a string");
            return fallback;
        }
        if (found == VARNOK_PARAM_ABSENT) {
            return fallback;
        }
        std::string value(length, '\0');
        varnok_param_text(json_, key, value.data(), value.size() + 1, &length);
        return value;
    }

    // Records that the value under `key` is unusable, and why.
    void reject(const char* key, const std::string& why) { note("parameter \"" + std::string(key) + "\" " + why); }

    bool ok() const noexcept { return problem_.empty(); }
    const std::string& problem() const noexcept { return problem_; }

private:
    void wrong_kind(const char* key, const char* expected) {
        // A malformed object makes every key unreadable: its own problem says so.
        if (ok()) {
            reject(key, std::string("must be ") + expected);
        }
    }

    void note(const std::string& text) {
        if (ok()) {
            problem_ = text;
        }
    }

    const char* json_;
    std::string problem_;
};

// ---------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------

// Keeps an input payload beyond the process call that passed it: retains in
// the constructor, releases in the destructor. Movable, not copyable; a move
// leaves the source empty. Build it during that process call. The release
// may run on any thread; when it drops the host's last reference it takes the
// interpreter lock, so never destroy one while waiting inside close or a
// destructor that the host runs with the lock held.
class RetainedPayload {
public:
    RetainedPayload() noexcept = default;

    // Empty when the buffer has no bytes or lacks retain or release.
    explicit RetainedPayload(const plugin_buffer_v2& buffer) noexcept {
        if (buffer.size != 0 && buffer.data != nullptr && buffer.retain != nullptr && buffer.release != nullptr) {
            buffer.retain(buffer.owner);
            data_ = static_cast<const unsigned char*>(buffer.data);
            size_ = buffer.size;
            owner_ = buffer.owner;
            retain_ = buffer.retain;
            release_ = buffer.release;
        }
    }

    RetainedPayload(const RetainedPayload&) = delete;
    RetainedPayload& operator=(const RetainedPayload&) = delete;

    RetainedPayload(RetainedPayload&& other) noexcept { take(other); }

    RetainedPayload& operator=(RetainedPayload&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    ~RetainedPayload() { reset(); }

    // Releases the payload now; the object is empty afterwards.
    void reset() noexcept {
        if (release_ != nullptr) {
            release_(owner_);
        }
        clear();
    }

    bool empty() const noexcept { return release_ == nullptr; }
    const unsigned char* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }
    void* owner() const noexcept { return owner_; }
    plugin_retain_fn retain_function() const noexcept { return retain_; }
    plugin_release_fn release_function() const noexcept { return release_; }

private:
    void take(RetainedPayload& other) noexcept {
        data_ = other.data_;
        size_ = other.size_;
        owner_ = other.owner_;
        retain_ = other.retain_;
        release_ = other.release_;
        other.clear();
    }

    void clear() noexcept {
        data_ = nullptr;
        size_ = 0;
        owner_ = nullptr;
        retain_ = nullptr;
        release_ = nullptr;
    }

    const unsigned char* data_ = nullptr;
    std::uint64_t size_ = 0;
    void* owner_ = nullptr;
    plugin_retain_fn retain_ = nullptr;
    plugin_release_fn release_ = nullptr;
};

// Bytes with an atomic reference count, for payloads the host adopts without
// copying. Copies share the bytes; the last reference, the node's or the
// host's, frees them on whatever thread drops it. Write the bytes before
// emitting them: the host's views see them as they are from then on.
class SharedBytes {
public:
    SharedBytes() noexcept = default;

    // `size` uninitialised bytes. Throws std::bad_alloc.
    static SharedBytes allocate(std::size_t size) {
        if (size > SIZE_MAX - sizeof(Header)) {
            throw std::bad_alloc();
        }
        void* memory = ::operator new(sizeof(Header) + size);
        SharedBytes bytes;
        bytes.header_ = new (memory) Header{{1u}, size};
        return bytes;
    }

    static SharedBytes copy_of(const void* data, std::size_t size) {
        SharedBytes bytes = allocate(size);
        if (size != 0) {
            std::memcpy(bytes.data(), data, size);
        }
        return bytes;
    }

    SharedBytes(const SharedBytes& other) noexcept : header_(other.header_) {
        if (header_ != nullptr) {
            retain(header_);
        }
    }

    SharedBytes(SharedBytes&& other) noexcept : header_(other.header_) { other.header_ = nullptr; }

    SharedBytes& operator=(SharedBytes other) noexcept {
        std::swap(header_, other.header_);
        return *this;
    }

    ~SharedBytes() {
        if (header_ != nullptr) {
            release(header_);
        }
    }

    unsigned char* data() const noexcept {
        return header_ == nullptr ? nullptr : reinterpret_cast<unsigned char*>(header_ + 1);
    }
    std::size_t size() const noexcept { return header_ == nullptr ? 0 : header_->size; }
    void* owner() const noexcept { return header_; }

    // The ownership pair handed to the host with `owner()`. [any-thread]
    static void retain(void* owner) noexcept {
        static_cast<Header*>(owner)->refs.fetch_add(1u, std::memory_order_relaxed);
    }
    static void release(void* owner) noexcept {
        Header* header = static_cast<Header*>(owner);
        // acq_rel orders every holder's reads before the free.
        if (header->refs.fetch_sub(1u, std::memory_order_acq_rel) == 1u) {
            header->~Header();
            ::operator delete(header);
        }
    }

private:
    struct alignas(alignof(std::max_align_t)) Header {
        std::atomic<std::size_t> refs;
        std::size_t size;
    };

    Header* header_ = nullptr;
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// An outgoing message: every size written, no texts, no payload. `record` is
// the plain ABI record; set any field directly.
struct OutMessage {
    plugin_message_v2 record;

    OutMessage() noexcept { varnok_init_message(&record); }

    // Sequence, timestamp and correlation of `input`, no payload. The texts
    // point into `input`, so they dangle once the call that passed it returns:
    // emit before then. A node that emits later (a batch, a delay) keeps the
    // input as an OwnedMessage instead, which copies the texts and retains the
    // payload, and follows that: following(kept.record()).
    static OutMessage following(const plugin_message_v2& input) noexcept {
        OutMessage message;
        message.record.sequence = input.sequence;
        message.record.timestamp_ns = input.timestamp_ns;
        message.record.correlation = input.correlation;
        return message;
    }

    // Points a text of the record at `text`, which must outlive the emit call.
    static void set(plugin_string_v2& field, std::string_view text) noexcept {
        varnok_set_text(&field, text.data(), text.size());
    }
};

// A message kept past the call that passed it, for a node that emits later:
// the six correlation texts copied into storage of its own, the payload
// retained through the record's retain and release (or copied into
// SharedBytes when the buffer lacks them), every other field as it was. Both
// are let go when it is dropped. Movable, not copyable; a move leaves the
// source empty. Build it during the call that passed the record; from then on
// record() stays valid, on any thread, until this object is dropped, moved
// from or reset, and emitting it (or an OutMessage following it) from a later
// process or flush has the host adopt the payload without a copy. The
// constructor throws std::bad_alloc before it retains anything. Dropping one
// may release an input payload, so the rule of RetainedPayload applies.
class OwnedMessage {
public:
    OwnedMessage() noexcept { varnok_init_message(&record_); }

    explicit OwnedMessage(const plugin_message_v2& input) : OwnedMessage() {
        copy_texts(input.correlation);
        const plugin_buffer_v2& payload = input.payload;
        if (payload.size != 0 && payload.data != nullptr) {
            retained_ = RetainedPayload(payload);
            if (retained_.empty()) {
                copied_ = SharedBytes::copy_of(payload.data, payload.size);
            }
        }
        record_.type_id = input.type_id;
        record_.sequence = input.sequence;
        record_.timestamp_ns = input.timestamp_ns;
        record_.monotonic_ns = input.monotonic_ns;
        record_.correlation.flags = input.correlation.flags;
        record_.has_payload = input.has_payload;
        record_.payload.memory.domain = payload.memory.domain;
        record_.payload.memory.flags = payload.memory.flags;
        if (!retained_.empty()) {
            point_payload(retained_.data(), retained_.size(), retained_.owner(), retained_.retain_function(),
                          retained_.release_function());
        } else if (copied_.owner() != nullptr) {
            point_payload(copied_.data(), copied_.size(), copied_.owner(), &SharedBytes::retain, &SharedBytes::release);
        }
        held_ = true;
    }

    OwnedMessage(const OwnedMessage&) = delete;
    OwnedMessage& operator=(const OwnedMessage&) = delete;

    OwnedMessage(OwnedMessage&& other) noexcept { take(other); }

    OwnedMessage& operator=(OwnedMessage&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }

    ~OwnedMessage() = default;

    // Lets the texts and the payload go now; the object is empty afterwards.
    void reset() noexcept {
        texts_.reset();
        retained_.reset();
        copied_ = SharedBytes();
        varnok_init_message(&record_);
        held_ = false;
    }

    bool empty() const noexcept { return !held_; }
    // The kept record: its texts point into this object, its payload is the
    // kept bytes with the retain and release that keep them.
    const plugin_message_v2& record() const noexcept { return record_; }
    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(record_.payload.data); }
    std::uint64_t payload_size() const noexcept { return record_.payload.size; }

private:
    void copy_texts(const plugin_correlation_v2& from) {
        const plugin_string_v2* sources[] = {&from.pipeline_id, &from.run_id,   &from.source_id,
                                             &from.stream_id,   &from.trace_id, &from.span_id};
        plugin_string_v2* targets[] = {&record_.correlation.pipeline_id, &record_.correlation.run_id,
                                       &record_.correlation.source_id,   &record_.correlation.stream_id,
                                       &record_.correlation.trace_id,    &record_.correlation.span_id};
        std::size_t total = 0;
        for (const plugin_string_v2* text : sources) {
            const std::string_view view = text_of(*text);
            if (view.size() >= SIZE_MAX - total) {
                throw std::bad_alloc();
            }
            total += view.size() + 1;
        }
        // One block for all six, each followed by a NUL as the host writes them;
        // a move hands the block over, so the record's pointers stay valid.
        texts_.reset(new char[total]);
        char* at = texts_.get();
        for (std::size_t i = 0; i < 6; ++i) {
            const std::string_view view = text_of(*sources[i]);
            if (!view.empty()) {
                std::memcpy(at, view.data(), view.size());
            }
            at[view.size()] = '\0';
            varnok_set_text(targets[i], at, view.size());
            at += view.size() + 1;
        }
    }

    void point_payload(const void* bytes, std::size_t length, void* owner, plugin_retain_fn retain,
                       plugin_release_fn release) noexcept {
        varnok_set_adopted_payload(&record_, bytes, length, owner, retain, release);
        record_.payload.memory.size = length;
        record_.payload.memory.owner = owner;
        record_.payload.memory.retain = retain;
        record_.payload.memory.release = release;
    }

    void take(OwnedMessage& other) noexcept {
        record_ = other.record_;
        texts_ = std::move(other.texts_);
        retained_ = std::move(other.retained_);
        copied_ = std::move(other.copied_);
        held_ = other.held_;
        other.reset();
    }

    plugin_message_v2 record_;
    std::unique_ptr<char[]> texts_;
    RetainedPayload retained_;
    SharedBytes copied_;
    bool held_ = false;
};

// The inputs of one process call, one record per input port in port order.
class Inputs {
public:
    Inputs(const plugin_message_v2* records, std::uint64_t count) noexcept : records_(records), count_(count) {}

    std::size_t size() const noexcept { return static_cast<std::size_t>(count_); }
    const plugin_message_v2& operator[](std::size_t port) const noexcept { return records_[port]; }
    // False for an optional input the caller left out.
    bool present(std::size_t port) const noexcept { return records_[port].has_payload != 0; }
    const unsigned char* data(std::size_t port) const noexcept {
        return static_cast<const unsigned char*>(records_[port].payload.data);
    }
    std::uint64_t payload_size(std::size_t port) const noexcept { return records_[port].payload.size; }
    RetainedPayload retain(std::size_t port) const noexcept { return RetainedPayload(records_[port].payload); }

private:
    const plugin_message_v2* records_;
    std::uint64_t count_;
};

// The host's emit function for one process or flush call. Emit only during
// that call and never from two threads at once. The host never reports a
// failure back: a rejected record fails the whole call after it returns.
class Emitter {
public:
    Emitter(plugin_emit_v2 function, void* context) noexcept : emit_(function), context_(context) {}

    // The record as it is; an input record forwarded here is adopted through
    // the host's own pin, without a copy.
    void emit(std::uint32_t port, const plugin_message_v2& record) const noexcept { emit_(context_, port, &record); }

    // A kept message as it is; the host adopts its payload without a copy.
    void emit(std::uint32_t port, const OwnedMessage& message) const noexcept { emit(port, message.record()); }

    // The record with its retain and release cleared: the host copies its payload.
    void emit_copy(std::uint32_t port, const plugin_message_v2& record) const noexcept {
        plugin_message_v2 copy = record;
        varnok_set_copied_payload(&copy, record.payload.data, static_cast<std::size_t>(record.payload.size));
        emit_(context_, port, &copy);
    }

    // `size` bytes at `data`, copied by the host before this returns.
    void emit_copy(std::uint32_t port, OutMessage& message, const void* data, std::size_t size) const noexcept {
        varnok_set_copied_payload(&message.record, data, size);
        emit_(context_, port, &message.record);
    }

    // Counted bytes the host adopts; it keeps its own reference past the call.
    void emit_adopted(std::uint32_t port, OutMessage& message, const SharedBytes& bytes) const noexcept {
        varnok_set_adopted_payload(&message.record, bytes.data(), bytes.size(), bytes.owner(), &SharedBytes::retain,
                                   &SharedBytes::release);
        emit_(context_, port, &message.record);
    }

    // A kept input payload, adopted again through the host's own pin.
    void emit_adopted(std::uint32_t port, OutMessage& message, const RetainedPayload& payload) const noexcept {
        // The ABI is 64-bit only, so a payload's size converts to std::size_t as it is.
        varnok_set_adopted_payload(&message.record, payload.data(), payload.size(), payload.owner(),
                                   payload.retain_function(), payload.release_function());
        emit_(context_, port, &message.record);
    }

private:
    plugin_emit_v2 emit_;
    void* context_;
};

// What open passes; the views are valid only during open.
struct OpenContext {
    std::string_view name;
    std::string_view parameters_json;
    std::string_view run_dir;
    std::string_view device;
};

// One port as a node declares it; an empty `memory` means any domain.
struct Port {
    std::string name;
    std::string type_name;
    std::string memory;
    bool optional = false;
};

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

// Base of every node. Declare the ports in the constructor; the host asks for
// them once, right after create. Every function may throw (see above).
class Node {
public:
    virtual ~Node() = default;

    virtual void open(const OpenContext&) {}
    virtual void process(const Inputs& inputs, const Emitter& out) = 0;
    virtual void flush(const Emitter&) {}
    virtual void close() {}
    // By default a node without input ports is a source.
    virtual bool is_source() const { return inputs_.empty(); }

    const std::vector<Port>& input_ports() const noexcept { return inputs_; }
    const std::vector<Port>& output_ports() const noexcept { return outputs_; }

protected:
    void add_input(std::string name, std::string type_name, std::string memory = std::string(), bool optional = false) {
        inputs_.push_back(Port{std::move(name), std::move(type_name), std::move(memory), optional});
    }
    void add_output(std::string name, std::string type_name, std::string memory = std::string()) {
        outputs_.push_back(Port{std::move(name), std::move(type_name), std::move(memory), false});
    }

private:
    std::vector<Port> inputs_;
    std::vector<Port> outputs_;
};

namespace detail {

// What the table's `instance` points to: the node, or none when its
// constructor threw, and the reason open, process and flush then fail with.
struct Instance {
    std::unique_ptr<Node> node;
    std::string problem;
};

// The last failure text of the calling thread. The host asks for last_error on
// the thread that made the failing call, right after it, so one slot per
// thread keeps the text without a lock even when one node is driven from
// several threads at once.
struct FailureSlot {
    const void* instance = nullptr;
    std::string text;
    bool kept = false;
};

inline FailureSlot& failure_slot() noexcept {
    thread_local FailureSlot slot;
    return slot;
}

inline plugin_status fail(const void* instance, plugin_status status, const char* text) noexcept {
    FailureSlot& slot = failure_slot();
    slot.instance = instance;
    try {
        slot.text.assign(text);
        slot.kept = true;
    } catch (...) {
        slot.kept = false;
    }
    return status;
}

template <class Call>
plugin_status guarded(void* instance, Call&& call) noexcept {
    try {
        call(*static_cast<Instance*>(instance));
        return PLUGIN_STATUS_OK;
    } catch (const Error& error) {
        return fail(instance, error.status(), error.what());
    } catch (const std::bad_alloc&) {
        return fail(instance, status_out_of_memory, "out of memory");
    } catch (const std::exception& error) {
        return fail(instance, status_failed, error.what());
    } catch (...) {
        return fail(instance, status_failed, "the node threw an exception that is not a std::exception");
    }
}

// Open, process and flush of a node whose parameters or constructor failed.
inline void check_usable(const Instance& self) {
    if (!self.problem.empty()) {
        throw Error(status_invalid_argument, self.problem);
    }
}

inline const std::vector<Port>* ports(void* instance, bool inputs) noexcept {
    const Instance* self = static_cast<const Instance*>(instance);
    if (self->node == nullptr) {
        return nullptr;
    }
    return inputs ? &self->node->input_ports() : &self->node->output_ports();
}

inline std::uint64_t port_count(void* instance, bool inputs) noexcept {
    const std::vector<Port>* list = ports(instance, inputs);
    return list == nullptr ? 0 : list->size();
}

inline plugin_status describe_port(void* instance, bool inputs, std::uint64_t index,
                                   plugin_port_desc_v2* desc) noexcept {
    const std::vector<Port>* list = ports(instance, inputs);
    if (list == nullptr || index >= list->size()) {
        return fail(instance, status_invalid_argument,
                    inputs ? "no input port at this index" : "no output port at this index");
    }
    const Port& port = (*list)[static_cast<std::size_t>(index)];
    varnok_describe_port(desc, port.name.c_str(), port.type_name.c_str(),
                         port.memory.empty() ? nullptr : port.memory.c_str(), port.optional ? 1 : 0);
    return PLUGIN_STATUS_OK;
}

inline void fill_table(plugin_node_v2* table, Instance* instance) noexcept {
    table->abi_version = PLUGIN_ABI_VERSION_V2;
    table->instance = instance;
    table->input_count = [](void* self) noexcept { return port_count(self, true); };
    table->output_count = [](void* self) noexcept { return port_count(self, false); };
    table->input_port = [](void* self, std::uint64_t index, plugin_port_desc_v2* desc) noexcept {
        return describe_port(self, true, index, desc);
    };
    table->output_port = [](void* self, std::uint64_t index, plugin_port_desc_v2* desc) noexcept {
        return describe_port(self, false, index, desc);
    };
    table->is_source = [](void* self) noexcept -> std::uint8_t {
        const Instance* node = static_cast<const Instance*>(self);
        try {
            return node->node != nullptr && node->node->is_source() ? 1 : 0;
        } catch (...) {
            return 0;
        }
    };
    table->open = [](void* self, const plugin_open_context_v2* context) noexcept {
        return guarded(self, [context](Instance& node) {
            check_usable(node);
            node.node->open(OpenContext{context->name, context->parameters_json, context->run_dir, context->device});
        });
    };
    table->process = [](void* self, const plugin_message_v2* inputs, std::uint64_t count, plugin_emit_v2 emit,
                        void* context) noexcept {
        return guarded(self, [&](Instance& node) {
            check_usable(node);
            node.node->process(Inputs(inputs, count), Emitter(emit, context));
        });
    };
    table->flush = [](void* self, plugin_emit_v2 emit, void* context) noexcept {
        return guarded(self, [&](Instance& node) {
            check_usable(node);
            node.node->flush(Emitter(emit, context));
        });
    };
    table->close = [](void* self) noexcept {
        return guarded(self, [](Instance& node) {
            if (node.node != nullptr) {
                node.node->close();
            }
        });
    };
    table->last_error = [](void* self) noexcept -> const char* {
        const FailureSlot& slot = failure_slot();
        if (slot.instance != self) {
            return nullptr;
        }
        return slot.kept ? slot.text.c_str() : "the node failed and its failure text could not be kept";
    };
    table->destroy = [](void* self) noexcept { delete static_cast<Instance*>(self); };
}

template <class Factory>
plugin_status create(Factory&& factory, std::uint32_t abi_version, const char* node_type, const char* parameters_json,
                     plugin_node_v2* table) noexcept {
    if (abi_version != PLUGIN_ABI_VERSION_V2 || node_type == nullptr || table == nullptr) {
        return status_invalid_argument;
    }
    try {
        std::unique_ptr<Instance> instance(new Instance);
        try {
            Parameters parameters(parameters_json);
            instance->node = factory(std::string_view(node_type), parameters);
            if (instance->node == nullptr) {
                return status_invalid_argument;  // unknown node type
            }
            instance->problem = parameters.problem();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            instance->node.reset();
            instance->problem = std::string(node_type) + " could not be made: " + error.what();
        } catch (...) {
            instance->node.reset();
            instance->problem = std::string(node_type) + " could not be made";
        }
        fill_table(table, instance.release());
        return PLUGIN_STATUS_OK;
    } catch (...) {
        return status_out_of_memory;
    }
}

}  // namespace detail
}  // namespace varnok

// Defines the three entry points of the plugin. `factory` is callable as
// std::unique_ptr<varnok::Node>(std::string_view node_type, varnok::Parameters&)
// and returns null for a node type it does not know. Use once per library.
#define VARNOK_PLUGIN_ENTRY_POINTS(factory)                                                                            \
    extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) noexcept {                             \
        return PLUGIN_ABI_VERSION_V2;                                                                                  \
    }                                                                                                                  \
    extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) noexcept {                                \
        return PLUGIN_REQUIRED_FEATURES_V2;                                                                            \
    }                                                                                                                  \
    extern "C" VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t abi_version, const char* node_type, \
                                                                          const char* parameters_json,                 \
                                                                          plugin_node_v2* node) noexcept {             \
        return ::varnok::detail::create(factory, abi_version, node_type, parameters_json, node);                       \
    }

#endif  // VARNOK_PLUGIN_HPP
