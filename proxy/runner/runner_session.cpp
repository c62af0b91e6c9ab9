// The runner's calls: requests from the segment to the real node, replies and emissions back into it.
#include "proxy/runner/runner_session.hpp"

#include <cstring>
#include <new>

#include "core/error.hpp"
#include "core/handshake.hpp"
#include "proxy/channel_descriptors.hpp"
#include "proxy/doorbell_wait.hpp"
#include "proxy/proxy_texts.hpp"

namespace varnok::isolation {
namespace {

// Set by the RunnerSession constructor. A release callback gets only the input as its owner, so
// runner_release reaches the session through this pointer.
RunnerSession* the_session = nullptr;  // one node per runner process

// Emitted payloads with a mapping of their own in one batch: their messages (32 bytes each)
// wait on the channel until the proxy reads the batch, and both a socket's send buffer and a
// pipe's (4 KiB on Windows) hold more than this many.
constexpr std::uint64_t max_mappings_per_batch = 64;

extern "C" void runner_emit(void* context, std::uint32_t port_index, const plugin_message_v2* message) noexcept {
    // The context is the session that process and flush hand over beside this callback; an
    // emission with a null context is dropped.
    if (context != nullptr) {
        static_cast<RunnerSession*>(context)->emit(port_index, message);
    }
}

// [any-thread] The plugin's retain and release of an input payload; a null owner does nothing.
extern "C" void runner_retain(void* owner) noexcept {
    if (owner != nullptr) {
        // Relaxed is enough for an increment: the caller already holds a reference, so the input
        // cannot go away meanwhile. The ordering that matters is on the decrement in release_input
        // and release_held.
        static_cast<RunnerInput*>(owner)->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

extern "C" void runner_release(void* owner) noexcept {
    if (owner != nullptr && the_session != nullptr) {
        the_session->release_input(static_cast<RunnerInput*>(owner));
    }
}

// The index is the text's place in the wire arrays: build_input and read_emitted both go through
// this order, so reordering it changes what the two processes exchange.
plugin_string_v2* correlation_text(plugin_correlation_v2& correlation, int index) {
    plugin_string_v2* fields[6] = {&correlation.pipeline_id, &correlation.run_id,   &correlation.source_id,
                                   &correlation.stream_id,   &correlation.trace_id, &correlation.span_id};
    return fields[index];
}

}  // namespace

void Inbox::push(const Item& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    // Each waiter looks for its own tag or segment id, so all are woken to check the new item;
    // waking just one could pick a waiter that the item does not suit.
    arrived_.notify_all();
}

// Returns the oldest item that matches and leaves the others queued for their own takers. Only
// foreign segments are matched by id; mappings are told apart by arrival order alone. There is no
// time limit: if the channel ends while this waits, the reader thread ends the process.
Inbox::Item Inbox::take(ChannelTag tag, std::uint64_t segment_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->message.tag == static_cast<std::uint32_t>(tag) &&
                (tag != ChannelTag::foreign || it->message.segment_id == segment_id)) {
                // Copied out first, because erase destroys the element the iterator points at.
                const Item item = *it;
                items_.erase(it);
                return item;
            }
        }
        arrived_.wait(lock);
    }
}

RunnerSession::RunnerSession(unsigned char* base, const SegmentLayout& layout, std::uint64_t own_id, int channel,
                             Inbox& inbox)
    : base_(base),
      layout_(layout),
      channel_(channel),
      inbox_(inbox),
      output_ring_(base + layout.output_ring_offset, layout.output_ring_size) {
    the_session = this;
    // The node's own segment is entered as already mapped, so segment_bytes finds payloads in it
    // without waiting for a descriptor that nobody would send.
    segments_[own_id] = {base, layout.size};
}

// One request at a time: wait for the doorbell, reset the reply area, run the call, publish the
// reply. Emissions during the call may send earlier batches through drain, so the reply rung here
// carries only what is left since the last one.
void RunnerSession::serve() {
    auto* header = reinterpret_cast<SegmentHeader*>(base_);
    for (;;) {
        request_seen_ = wait_for_ring(header->request, request_seen_, -1);
        CallBrief brief;
        std::memcpy(&brief, header->request.message, sizeof brief);
        const auto kind = static_cast<CallKind>(brief.kind);
        call_index_ = brief.index;
        // Clamped to the area's size, because emitted_text uses it as the end of the range it may
        // refer to: with an area of 4096 bytes, a stated 5000 counts as 4096.
        request_used_ = brief.used < layout_.request_size ? brief.used : layout_.request_size;
        ReplyHeader reply{};
        reply.kind = static_cast<std::uint32_t>(ReplyKind::done);
        // The reply area fills from both ends: emission records grow upwards from behind the
        // header, texts grow downwards from the end. The bytes between emit_at_ and text_at_ are
        // free.
        emit_at_ = align_up(sizeof(ReplyHeader));
        text_at_ = layout_.reply_size;
        emit_count_ = 0;
        emit_mappings_ = 0;
        emit_overflow_ = false;
        try {
            handle(kind, reply);
        } catch (const std::bad_alloc&) {
            // A text that does not fit goes out as a null text; the reply's kind still says that
            // the call failed.
            bool fits = true;
            reply.kind = static_cast<std::uint32_t>(ReplyKind::failed);
            const char* text = texts::runner_out_of_memory;
            reply.last_error = reply_text(text, std::strlen(text), 0, fits);
        }
        reply.emits_offset = align_up(sizeof(ReplyHeader));
        // The rest of the header goes to the reply area only when the proxy needs it: a call that
        // succeeded sends its brief alone, in the doorbell's line.
        reply.detailed = (kind != CallKind::process && kind != CallKind::flush) ||
                                 reply.kind != static_cast<std::uint32_t>(ReplyKind::done) ||
                                 reply.status != PLUGIN_STATUS_OK
                             ? 1
                             : 0;
        if (reply.detailed != 0) {
            std::memcpy(base_ + layout_.reply_offset, &reply, sizeof reply);
        }
        // Everything the proxy will read must be in place before the ring below, which is what
        // lets it start reading.
        std::memcpy(header->reply.message, &reply, reply_brief_size);
        ring(header->reply);
        // Destroy is answered like any other call, and only then does the loop end, so the proxy
        // has its reply before main ends the process.
        if (kind == CallKind::destroy) {
            return;
        }
    }
}

// The brief's index means something different per kind: a port index for the port queries, the
// number of inputs for process, and for create the output count to take over, plus one.
void RunnerSession::handle(CallKind kind, ReplyHeader& reply) {
    switch (kind) {
        case CallKind::create: create(reply); return;
        case CallKind::input_count: reply.value = node_.input_count(node_.instance); return;
        case CallKind::output_count:
            // Kept as well as returned: read_emitted refuses emissions to ports at or above this
            // count.
            output_count_ = node_.output_count(node_.instance);
            reply.value = output_count_;
            return;
        case CallKind::input_port: query_port(true, call_index_, reply); return;
        case CallKind::output_port: query_port(false, call_index_, reply); return;
        case CallKind::is_source: reply.value = node_.is_source(node_.instance); return;
        case CallKind::open: open(reply); return;
        case CallKind::process: process(reply); return;
        // The node call is an argument, so it has finished, emissions included, before after_call
        // reads the emission count.
        case CallKind::flush: after_call(node_.flush(node_.instance, runner_emit, this), reply); return;
        case CallKind::close: after_call(node_.close(node_.instance), reply); return;
        case CallKind::destroy:
            // False when create failed, where a node that had been made was already destroyed;
            // this keeps it from being destroyed twice.
            if (created_) {
                node_.destroy(node_.instance);
                created_ = false;
            }
            return;
    }
}

std::string RunnerSession::request_text(const WireText& text) const {
    // The offset is tested first so that the subtraction cannot wrap. In a request area of 100
    // bytes, offset 90 with length 20 fails, as 20 is more than the 10 left, and gives an empty
    // string. So does a text whose state is not text_bytes.
    if (text.state() != text_bytes || text.offset() > layout_.request_size ||
        text.length > layout_.request_size - text.offset()) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(base_ + layout_.request_offset + text.offset()), text.length);
}

// The real plugin's load, handshake and create, with the host's own code and texts.
void RunnerSession::create(ReplyHeader& reply) {
    const auto* request = reinterpret_cast<const RequestHeader*>(base_ + layout_.request_offset);
    const std::string library = request_text(request->texts[0]);
    const std::string node_type = request_text(request->texts[1]);
    // Kept in a member because open passes the same text to the plugin again, after the request
    // area has been reused for other calls.
    parameters_ = request_text(request->texts[2]);
    // The output count the host learnt from the node this one replaces.
    if (call_index_ != 0) {
        // Zero means no count was given, so the count travels one higher: 3 stands for two
        // outputs, and 1 for a node known to have none.
        output_count_ = call_index_ - 1;
    }
    // Held by the session, not by this call, because the functions in node_ belong to the loaded
    // library and later calls use them.
    library_ = host::new_dynamic_library();
    try {
        host::run_handshake(*library_.get(), library.c_str(), node_type.c_str(), parameters_.c_str(), node_);
        created_ = true;
    } catch (const host::HostError& error) {
        // The handshake can fail after the plugin made its node. That node is destroyed here, and
        // created_ stays false, so a later destroy request leaves it alone.
        if (node_.instance != nullptr && node_.destroy != nullptr) {
            node_.destroy(node_.instance);
        }
        bool fits = true;
        // A refusal by the plugin itself is no runner failure: its status is parsed from the
        // error's value, so "-22" becomes -22, and the reply stays of kind done.
        if (error.id() == host::ErrorId::create_refused) {
            reply.status = static_cast<plugin_status>(std::stol(error.value()));
            return;
        }
        reply.kind = static_cast<std::uint32_t>(ReplyKind::failed);
        reply.error_id = static_cast<std::uint32_t>(error.id());
        reply.last_error = reply_text(error.text().data(), error.text().size(), 0, fits);
        reply.detail = reply_text(error.detail().data(), error.detail().size(), 0, fits);
    }
}

void RunnerSession::query_port(bool input, std::uint64_t index, ReplyHeader& reply) {
    plugin_port_desc_v2 desc{};
    // Tells the plugin how large a record it may fill; the value it leaves there is sent back and
    // decides whether the texts are read.
    desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE;
    const plugin_status status = (input ? node_.input_port : node_.output_port)(node_.instance, index, &desc);
    reply.desc_size = desc.struct_size;
    reply.desc_optional = desc.optional;
    // The texts are read only where the host would read them.
    if (status == PLUGIN_STATUS_OK && desc.struct_size >= PLUGIN_PORT_DESC_V2_SIZE) {
        const char* texts[3] = {desc.name, desc.type_name, desc.memory};
        bool fits = true;
        for (int i = 0; i < 3; ++i) {
            if (texts[i] != nullptr) {
                // A null text is skipped, which leaves its wire entry zeroed as the reply was
                // made.
                reply.desc_texts[i] = reply_text(texts[i], std::strlen(texts[i]), 0, fits);
            }
        }
    }
    after_call(status, reply);
}

void RunnerSession::open(ReplyHeader& reply) {
    const auto* request = reinterpret_cast<const RequestHeader*>(base_ + layout_.request_offset);
    // These strings are locals and end with this call, so the name, run directory and device
    // pointers in the context are good only while the plugin's open runs.
    const std::string name = request_text(request->texts[0]);
    const std::string run_dir = request_text(request->texts[1]);
    const std::string device = request_text(request->texts[2]);
    plugin_open_context_v2 context{};
    context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
    context.name = name.c_str();
    // The plugin's own parameters, as the host would pass them in process.
    context.parameters_json = parameters_.c_str();
    context.run_dir = run_dir.c_str();
    context.device = device.c_str();
    after_call(node_.open(node_.instance, &context), reply);
}

// A node call's status, its last_error text when it failed, and its emissions.
void RunnerSession::after_call(plugin_status status, ReplyHeader& reply) {
    reply.status = status;
    // Counts only the emissions still in the reply area: those already sent in a batch were taken
    // off when drain reset the count.
    reply.emit_count = emit_count_;
    bool fits = true;
    // An emission that was lost outweighs the plugin's own status: the reply becomes failed with
    // the fixed text, and the plugin's last_error is not asked for.
    if (emit_overflow_) {
        reply.kind = static_cast<std::uint32_t>(ReplyKind::failed);
        reply.last_error = reply_text(texts::emit_too_large, std::strlen(texts::emit_too_large), 0, fits);
        return;
    }
    if (status != PLUGIN_STATUS_OK && node_.last_error != nullptr) {
        const char* text = node_.last_error(node_.instance);
        if (text != nullptr) {
            // Set apart from the text itself, so that a null last_error, or one that did not fit,
            // can be told from the other.
            reply.has_last_error = 1;
            reply.last_error = reply_text(text, std::strlen(text), 0, fits);
        }
    }
}

// Takes the bytes from the low end of the text region. With text_at_ 1000 and emit_at_ 200, a text
// of 100 lands at 900; one of 900 would reach down to 100, into the records, so nothing is
// written. The first test keeps the subtraction from wrapping. `fits` is only ever cleared, so one
// flag can cover several texts.
WireText RunnerSession::reply_text(const char* data, std::uint64_t length, std::uint32_t struct_size, bool& fits) {
    if (length > text_at_ || text_at_ - length < emit_at_) {
        fits = false;
        return wire_text(0, 0, struct_size, text_null);
    }
    text_at_ -= length;
    std::memcpy(base_ + layout_.reply_offset + text_at_, data, length);
    return wire_text(text_at_, length, struct_size, text_bytes);
}

// An emitted text: by its offset when its bytes are the request's own (an input's text passed
// on, which the proxy wrote and still has), else copied into the reply area.
WireText RunnerSession::emitted_text(const char* data, std::uint64_t length, std::uint32_t struct_size, bool& fits) {
    const auto* request = reinterpret_cast<const char*>(base_ + layout_.request_offset);
    // The whole text must lie in the used part. With 64 bytes used, a text at 40 of length 10 is
    // sent as offset 40, while one of length 30 runs past the end and is copied.
    if (data >= request && data < request + request_used_ &&
        length <= static_cast<std::uint64_t>(request + request_used_ - data)) {
        return wire_text(static_cast<std::uint64_t>(data - request), length, struct_size, text_request);
    }
    return reply_text(data, length, struct_size, fits);
}

// ---------------------------------------------------------------------------------------------
// process and its inputs
// ---------------------------------------------------------------------------------------------

void RunnerSession::process(ReplyHeader& reply) {
    const std::uint64_t count = call_index_;
    const auto* wire = reinterpret_cast<const WireInput*>(base_ + layout_.request_offset + request_inputs_offset);
    // Sized before the loop, so the records stay at one address while they are filled and passed
    // to the plugin.
    records_.resize(count);
    held_.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        build_input(wire[i], records_[i], held_);
    }
    // Listed before the plugin runs, so that an emission made during the call can refer to an
    // input's bytes. The lock is needed because a release may come from any thread.
    if (!held_.empty()) {
        std::lock_guard<std::mutex> lock(inputs_mutex_);
        live_inputs_.insert(live_inputs_.end(), held_.begin(), held_.end());
    }
    const plugin_status status = node_.process(node_.instance, count != 0 ? records_.data() : nullptr, count,
                                               runner_emit, this);
    // Done before the reply is finished, since the mask of inputs let go travels in it.
    reply.inputs_done = release_held();
    after_call(status, reply);
}

// The call's own reference on each of its inputs; those the plugin does not hold leave the live
// list under one lock. Returns which of the first 64 were let go: the reply tells the proxy so,
// in place of their block flags, which would each be one more line to cross between the
// processes.
std::uint64_t RunnerSession::release_held() noexcept {
    // Bit i is the place in held_, which leaves out inputs without bytes, so it is not always the
    // input's index in the call. If the plugin keeps the second of three held inputs, bits 0 and 2
    // are set and the result is 5.
    std::uint64_t done = 0;
    gone_.clear();
    for (std::size_t i = 0; i < held_.size(); ++i) {
        RunnerInput* input = held_[i];
        if (input->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The mask has no bit for later inputs. They keep `told` unset, so forget_inputs sets
            // their block flag instead.
            if (i < 64) {
                input->told = true;
                done |= std::uint64_t{1} << i;
            }
            gone_.push_back(input);
        }
    }
    held_.clear();
    forget_inputs(gone_.data(), gone_.size());
    return done;
}

const unsigned char* RunnerSession::segment_bytes(std::uint64_t id, std::uint64_t offset, std::uint64_t size) {
    auto found = segments_.find(id);
    if (found == segments_.end()) {
        // The first use of a segment waits for its descriptor to come over the channel; after that
        // the mapping stays in segments_ and is found by id.
        const Inbox::Item item = inbox_.take(ChannelTag::foreign, id);
        void* base = map_shared(item.fd, item.message.size, false);
        close_descriptor(item.fd);
        if (base == nullptr) {
            return nullptr;
        }
        found = segments_.emplace(id, std::make_pair(static_cast<const unsigned char*>(base), item.message.size)).first;
    }
    // Checked as offset first, then the rest, so no sum can overflow: in a segment of 4096 bytes,
    // offset 4000 with size 200 fails, as only 96 are left.
    if (offset > found->second.second || size > found->second.second - offset) {
        return nullptr;
    }
    return found->second.first + offset;
}

// Rebuilds the host's record from its wire form, struct sizes and reserved fields as sent. Texts
// and payloads are pointed at, not copied. Returns false when a payload has a size but no address
// for its bytes.
bool RunnerSession::build_input(const WireInput& wire, plugin_message_v2& record, std::vector<RunnerInput*>& held) {
    const unsigned char* request = base_ + layout_.request_offset;
    record = plugin_message_v2{};
    record.struct_size = wire.struct_size;
    record.type_id = wire.type_id;
    record.sequence = wire.sequence;
    record.timestamp_ns = wire.timestamp_ns;
    record.monotonic_ns = wire.monotonic_ns;
    record.correlation.struct_size = wire.correlation_size;
    record.correlation.flags = wire.correlation_flags;
    for (int t = 0; t < 6; ++t) {
        plugin_string_v2* field = correlation_text(record.correlation, t);
        field->struct_size = wire.texts[t].struct_size;
        field->length = wire.texts[t].length;
        // Points straight into the request area, which holds until the proxy writes its next
        // request. It is also how emitted_text recognises an input's text that the plugin passes
        // on.
        field->data = wire.texts[t].state() == text_bytes
                          ? reinterpret_cast<const char*>(request + wire.texts[t].offset())
                          : nullptr;
    }
    record.reserved_flag = wire.reserved_flag;
    record.has_payload = wire.has_payload;
    plugin_buffer_v2& buffer = record.payload;
    buffer.struct_size = wire.buffer_size;
    buffer.size = wire.payload.size;
    buffer.memory.struct_size = wire.memory_size;
    buffer.memory.domain = wire.memory_domain;
    buffer.memory.flags = wire.memory_flags;
    buffer.memory.reserved0 = wire.memory_reserved[0];
    buffer.memory.reserved1 = wire.memory_reserved[1];
    buffer.memory.reserved2 = wire.memory_reserved[2];
    buffer.memory.size = wire.payload.size;
    const auto kind = static_cast<PayloadKind>(wire.payload.kind);
    RunnerInput* input = nullptr;
    if (kind == PayloadKind::none || kind == PayloadKind::null_data) {
        // A present input of no bytes still has a readable address, as the host's has.
        buffer.data = wire.data_null != 0 ? nullptr : request;
    } else {
        input = new RunnerInput;
        input->size = wire.payload.size;
        input->hold_offset = wire.payload.offset;
        // Whatever holds the bytes, the payload has a block header in the input ring, and its flag
        // is what tells the proxy that the input is done with.
        input->hold = reinterpret_cast<BlockHeader*>(base_ + layout_.input_ring_offset + wire.payload.offset);
        if (kind == PayloadKind::input_block) {
            input->data = base_ + layout_.input_ring_offset + wire.payload.offset + sizeof(BlockHeader);
        } else if (kind == PayloadKind::mapping) {
            // Mappings carry no id here, so they are matched by order: inputs have to be built in
            // the order in which the proxy sent their descriptors.
            const Inbox::Item item = inbox_.take(ChannelTag::mapping, 0);
            void* base = map_shared(item.fd, item.message.size, false);
            // The mapping stays valid without its descriptor, which would otherwise be leaked on
            // each such input.
            close_descriptor(item.fd);
            input->mapping = base;
            input->mapping_size = item.message.size;
            input->data = static_cast<const unsigned char*>(input->mapping);
        } else {
            input->data = segment_bytes(wire.payload.segment_id, wire.payload.data_delta, wire.payload.size);
        }
        buffer.data = input->data;
        held.push_back(input);  // live once the call's inputs are all built
    }
    if (wire.has_payload != 0) {
        // Null for a payload without bytes; runner_retain and runner_release then do nothing, so
        // the plugin can call them either way.
        buffer.owner = input;
        buffer.retain = runner_retain;
        buffer.release = runner_release;
    }
    buffer.memory.owner = buffer.owner;
    buffer.memory.retain = buffer.retain;
    buffer.memory.release = buffer.release;
    return buffer.size == 0 || buffer.data != nullptr;
}

void RunnerSession::release_input(RunnerInput* input) noexcept {
    // The previous value 1 marks the last reference, so exactly one releaser goes on to free the
    // input, and it sees what the other holders did before they let go.
    if (input->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        forget_inputs(&input, 1);
    }
}

// Inputs no one holds any more: off the live list, unmapped, and given back to the proxy.
void RunnerSession::forget_inputs(RunnerInput* const* gone, std::size_t count) noexcept {
    if (count == 0) {
        return;
    }
    {
        // Off the list before anything is unmapped: emit_payload walks the list under the same
        // lock, so it cannot match an input whose bytes are about to go.
        std::lock_guard<std::mutex> lock(inputs_mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            for (auto it = live_inputs_.begin(); it != live_inputs_.end(); ++it) {
                if (*it == gone[i]) {
                    live_inputs_.erase(it);
                    break;
                }
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        RunnerInput* input = gone[i];
        // Only a mapping made for this one input is undone; foreign segments stay mapped in
        // segments_ for later inputs.
        if (input->mapping != nullptr) {
            unmap_shared(input->mapping, input->mapping_size);
        }
        // Release: every read of the bytes happened before the proxy may reuse them (the reply's
        // ring orders those the reply tells of).
        if (!input->told) {
            input->hold->other_done.store(1, std::memory_order_release);
        }
        delete input;
    }
}

// ---------------------------------------------------------------------------------------------
// Emissions
// ---------------------------------------------------------------------------------------------

// Reads an emitted record in the order the host reads one and stops where the host would
// refuse it, so no byte the host would not read is read here; the proxy rebuilds the record
// as far as it was read.
void RunnerSession::read_emitted(std::uint32_t port_index, const plugin_message_v2* message, WireEmit& wire,
                                 bool& fits) {
    wire.port_index = port_index;
    if (message == nullptr) {
        wire.reach = static_cast<std::uint32_t>(EmitReach::null_message);
        return;
    }
    wire.struct_size = message->struct_size;
    if (message->struct_size < PLUGIN_MESSAGE_V2_SIZE) {
        wire.reach = static_cast<std::uint32_t>(EmitReach::message_size);
        return;
    }
    // Ports count from 0, so with two outputs 0 and 1 pass and 2 stops here.
    if (port_index >= output_count_) {
        wire.reach = static_cast<std::uint32_t>(EmitReach::port);
        return;
    }
    wire.type_id = message->type_id;
    wire.sequence = message->sequence;
    wire.timestamp_ns = message->timestamp_ns;
    wire.monotonic_ns = message->monotonic_ns;
    wire.reserved_flag = message->reserved_flag;
    wire.has_payload = message->has_payload;
    wire.correlation_size = message->correlation.struct_size;
    if (message->correlation.struct_size < PLUGIN_CORRELATION_V2_SIZE) {
        wire.reach = static_cast<std::uint32_t>(EmitReach::correlation_size);
        return;
    }
    // Copied because correlation_text takes a record it may change, and only once the size check
    // has shown that the plugin's record is large enough.
    plugin_correlation_v2 correlation = message->correlation;
    for (int t = 0; t < 6; ++t) {
        const plugin_string_v2& text = *correlation_text(correlation, t);
        // Counts the text about to be checked, so if the third is refused the proxy sees 3 and
        // gets that text's sizes too.
        wire.texts_read = static_cast<std::uint32_t>(t + 1);
        wire.texts[t] = wire_text(0, text.length, text.struct_size, text_null);
        if (text.struct_size < PLUGIN_STRING_V2_SIZE || (text.length != 0 && text.data == nullptr)) {
            wire.reach = static_cast<std::uint32_t>(EmitReach::texts);
            return;
        }
        if (text.length != 0) {
            // A text without room clears `fits` but does not stop the reading; emit then undoes
            // the whole attempt.
            wire.texts[t] = emitted_text(text.data, text.length, text.struct_size, fits);
        }
    }
    wire.correlation_flags = correlation.flags;
    const plugin_buffer_v2& buffer = message->payload;
    wire.buffer_size = buffer.struct_size;
    wire.memory_size = buffer.memory.struct_size;
    wire.memory_domain = buffer.memory.domain;
    wire.memory_flags = buffer.memory.flags;
    wire.payload.size = buffer.size;
    const bool domain_valid = buffer.memory.domain <= PLUGIN_MEMORY_DOMAIN_MAX_CODE ||
                              buffer.memory.domain == PLUGIN_MEMORY_DOMAIN_OTHER;
    if (buffer.struct_size < PLUGIN_BUFFER_V2_SIZE || buffer.memory.struct_size < PLUGIN_MEMORY_V2_SIZE ||
        !domain_valid) {
        wire.reach = static_cast<std::uint32_t>(EmitReach::buffer);
        return;
    }
    wire.reach = static_cast<std::uint32_t>(EmitReach::complete);
}

// The emitted bytes into the segment, once: by reference when they lie in an input of the
// node, else into the output ring, else into a mapping of their own.
bool RunnerSession::emit_payload(const plugin_buffer_v2& buffer, WirePayload& payload) {
    if (payload_without_bytes(buffer.size, buffer.data, payload)) {
        return true;
    }
    const auto* data = static_cast<const unsigned char*>(buffer.data);
    {
        std::lock_guard<std::mutex> lock(inputs_mutex_);
        for (const RunnerInput* input : live_inputs_) {
            // The size test comes first so that the subtraction cannot wrap. In an input of 1000
            // bytes, 200 bytes from 800 are sent by reference with delta 800; from 801 they would
            // run past the end and are copied.
            if (input->data != nullptr && data >= input->data && buffer.size <= input->size &&
                static_cast<std::uint64_t>(data - input->data) <= input->size - buffer.size) {
                payload.kind = static_cast<std::uint32_t>(PayloadKind::input_block);
                // The reference names the input's ring block even when its bytes lie in a mapping
                // or another segment; the delta counts from the start of the input's data.
                payload.offset = input->hold_offset;
                payload.data_delta = static_cast<std::uint64_t>(data - input->data);
                return true;
            }
        }
    }
    const std::uint64_t offset = output_ring_.allocate(
        buffer.size, nullptr,
        [this](const RingAllocator::Block& block) {
            // A block can be reused once the proxy has set its flag; the acquire makes the proxy's
            // reads of the old bytes come before the new ones are written.
            return output_ring_.header(block.offset)->other_done.load(std::memory_order_acquire) != 0;
        },
        [](const RingAllocator::Block&) {});
    if (offset != RingAllocator::no_room) {
        std::memcpy(output_ring_.data(offset), data, buffer.size);
        payload.kind = static_cast<std::uint32_t>(PayloadKind::output_block);
        payload.offset = offset;
        return true;
    }
    // Reached when the ring has no room, be it that the payload is larger than the ring or that
    // older blocks are still in use.
    const int fd = new_shared_memory(buffer.size, "varnok-isolated-payload");
    void* mapping = fd < 0 ? nullptr : map_shared(fd, buffer.size, true);
    if (mapping == nullptr) {
        if (fd >= 0) close_descriptor(fd);
        return false;
    }
    std::memcpy(mapping, data, buffer.size);
    // The bytes live on through the descriptor, which is sent next, so this side needs its view no
    // longer.
    unmap_shared(mapping, buffer.size);
    const ChannelMessage message{static_cast<std::uint32_t>(ChannelTag::mapping), 0, buffer.size, 0, 0};
    const bool sent = send_channel_message(channel_, message, fd);
    close_descriptor(fd);
    payload.kind = static_cast<std::uint32_t>(PayloadKind::mapping);
    payload.offset = 0;
    ++emit_mappings_;
    return sent;
}

// Sends the emissions gathered so far while the plugin's call is still running, so that the reply
// area can be used again.
void RunnerSession::drain() {
    auto* header = reinterpret_cast<SegmentHeader*>(base_);
    ReplyHeader batch{};
    batch.kind = static_cast<std::uint32_t>(ReplyKind::emits);
    batch.emit_count = emit_count_;
    batch.emits_offset = align_up(sizeof(ReplyHeader));
    std::memcpy(header->reply.message, &batch, reply_brief_size);
    ring(header->reply);
    // The records and texts must stay untouched until the proxy acknowledges the batch; resetting
    // the offsets earlier would overwrite what it is still reading.
    ack_seen_ = wait_for_ring(header->ack, ack_seen_, -1);
    emit_at_ = align_up(sizeof(ReplyHeader));
    text_at_ = layout_.reply_size;
    emit_count_ = 0;
    emit_mappings_ = 0;
}

void RunnerSession::emit(std::uint32_t port_index, const plugin_message_v2* message) noexcept {
    // Emissions from several threads go one at a time, since they share the reply area, its
    // offsets and the output ring.
    std::lock_guard<std::mutex> lock(emit_mutex_);
    // The proxy takes a batch's mappings off the channel only when it reads the batch: a batch
    // with more than the channel holds would block this send for ever.
    if (emit_mappings_ >= max_mappings_per_batch && emit_count_ != 0) {
        drain();
    }
    WireEmit wire{};
    for (int attempt = 0;; ++attempt) {
        // Texts are copied while the record is read, so a failed attempt goes back to this mark to
        // give up their room.
        const std::uint64_t mark = text_at_;
        bool fits = true;
        if (attempt != 0) {
            wire = WireEmit{};
        }
        read_emitted(port_index, message, wire, fits);
        // The record itself needs room below the texts too. The subtraction cannot wrap, because
        // reply_text never moves text_at_ below emit_at_.
        if (fits && sizeof(WireEmit) <= text_at_ - emit_at_) {
            break;
        }
        text_at_ = mark;
        // A second try only helps if sending a batch frees room. With nothing gathered, or
        // straight after a drain, the area is already empty, so the emission can never fit;
        // after_call turns the flag into a failed reply.
        if (attempt != 0 || emit_count_ == 0) {
            emit_overflow_ = true;
            return;
        }
        drain();
    }
    // The payload is placed only once the record is known to fit, so a retry cannot copy it or
    // send its mapping twice. A record refused while being read has no payload sent.
    if (wire.reach == static_cast<std::uint32_t>(EmitReach::complete) &&
        !emit_payload(message->payload, wire.payload)) {
        emit_overflow_ = true;
        return;
    }
    std::memcpy(base_ + layout_.reply_offset + emit_at_, &wire, sizeof wire);
    emit_at_ += sizeof(WireEmit);
    ++emit_count_;
}

}  // namespace varnok::isolation
