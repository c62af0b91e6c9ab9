// ProxyNode's calls: requests into the segment, waiting on the runner, replies and emissions back to the host.
#include "proxy/proxy_node.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "proxy/channel_descriptors.hpp"
#include "proxy/doorbell_wait.hpp"
#include "proxy/proxy_texts.hpp"

namespace varnok::isolation {
namespace {

// Each area is 1 MiB, the same on both sides of the segment. Texts that do not fit in the request
// area end the call with status_too_large, while payload bytes go through the rings or mappings
// and do not count against it.
constexpr std::uint64_t area_size = std::uint64_t{1} << 20;  // request and reply areas, each
static_assert(area_size <= text_offset_limit, "every text offset in an area fits its wire word");
// 20 ms. A call without a time limit still asks whether the child has ended each time a slice
// passes without a ring, so a dead runner cannot hold it forever.
constexpr std::int64_t watch_slice_ns = 20 * 1000 * 1000;    // how often a waiting call checks the child

const char* call_name(CallKind kind) {
    switch (kind) {
        case CallKind::create: return "create";
        case CallKind::input_count: return "input_count";
        case CallKind::output_count: return "output_count";
        case CallKind::input_port: return "input_port";
        case CallKind::output_port: return "output_port";
        case CallKind::is_source: return "is_source";
        case CallKind::open: return "open";
        case CallKind::process: return "process";
        case CallKind::flush: return "flush";
        case CallKind::close: return "close";
        case CallKind::destroy: return "destroy";
    }
    return "unknown";
}

std::int64_t now_ns() { return monotonic_ns(); }

// %g drops trailing zeros, so a limit of 30.0 reads "30" and 0.5 reads "0.5" in the timeout text.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The host's payload of an output: one reference here, plus the host's own after its retain.
struct OutputPayload {
    std::atomic<std::uint32_t> refs{1};
    Segment* segment = nullptr;       // keeps the bytes mapped, counted
    BlockHeader* block = nullptr;     // a block of the output ring: flagged done at the end
    InputEntry* entry = nullptr;      // the bytes of an input: its reference is dropped at the end
};

// [any-thread] The host's retain and release of an output payload.
extern "C" void output_retain(void* owner) noexcept {
    // A null owner is let through here as in output_release, which forward_emit calls with null
    // when an emission carries no bytes.
    if (owner != nullptr) {
        static_cast<OutputPayload*>(owner)->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

// Drops one reference, and the call that finds the old count at 1 is the last and cleans up. It
// takes no lock and touches no Session, so the host can call it after the session has ended: the
// payload holds its own references to the segment and the input entry.
extern "C" void output_release(void* owner) noexcept {
    auto* payload = static_cast<OutputPayload*>(owner);
    if (payload == nullptr || payload->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (payload->block != nullptr) {
        // Release: the runner reuses the block only after every read of it here.
        payload->block->other_done.store(1, std::memory_order_release);
    }
    if (payload->entry != nullptr) {
        payload->entry->release();
    }
    // Last of the three, because the block header flagged above lies in this mapping and may be
    // unmapped once the count drops. Each payload kind that reaches the host has set `segment`, so
    // it is not tested for null.
    payload->segment->release();
    delete payload;
}

}  // namespace

namespace {

// An input block may be reused once the runner is done with it and only the ring holds its entry.
bool input_block_free(const RingAllocator::Block& block) {
    // The tag is the entry that marshal_payload handed to allocate. A count of 1 is the ring's own
    // reference, so neither a running call nor an output payload of the host still holds the
    // entry. The acquire load pairs with the drops in release, so their reads of the bytes come
    // before any reuse.
    auto* entry = static_cast<InputEntry*>(block.tag);
    return entry->runner_done() && entry->refs.load(std::memory_order_acquire) == 1;
}

}  // namespace

// An entry is counted by the ring, by the call that carries it, and by each output payload that
// passes its bytes on. An old count of 2 leaves just the ring's reference, the moment to hand the
// host's pin back early; an old count of 1 was the last, and everything the entry holds goes.
void InputEntry::release() noexcept {
    const std::uint32_t before = refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 2) {
        release_pin_if_done();
    }
    if (before != 1) {
        return;
    }
    // The exchange leaves null behind, so a pin already handed back by release_pin_if_done is not
    // released a second time. Entries whose bytes were copied have no owner and skip this.
    void* owner = host_owner.exchange(nullptr, std::memory_order_acq_rel);
    if (owner != nullptr) {
        host_release(owner);
    }
    if (mapping != nullptr) {
        mapping->release();
    }
    // Given up after the rest, because `home` keeps the session's segment mapped, and the entry's
    // block header in the input ring lies there.
    home->release();
    delete this;
}

// Only the ring holds the entry: once the runner is done too, nothing reads the bytes again
// (a new reference needs the runner to emit them while it still holds them).
void InputEntry::release_pin_if_done() noexcept {
    // Copied inputs have no owner and leave here. If the runner is not done yet, the pin stays
    // until the entry's last reference goes.
    if (host_owner.load(std::memory_order_relaxed) == nullptr || !runner_done()) {
        return;
    }
    void* owner = host_owner.exchange(nullptr, std::memory_order_acq_rel);
    if (owner != nullptr) {
        host_release(owner);
    }
}

// The runner is ended before the memory it works on is let go. The loop then drops the ring's
// reference to each entry, and the last step the session's own reference to the segment. Outputs
// the host still holds keep their entry and the mapping alive through references of their own.
Session::~Session() {
    runner.kill_and_reap();
    for (auto& entry : entries) {
        entry.second->release();
    }
    if (segment != nullptr) {
        segment->release();
    }
}

// ---------------------------------------------------------------------------------------------
// Starting a runner
// ---------------------------------------------------------------------------------------------

// A new segment with its layout written, and a runner started on it.
std::unique_ptr<Session> ProxyNode::new_session(std::string& failure) const {
    // The unique_ptr also covers the early returns below: its destructor ends a runner that was
    // started and releases the segment.
    auto session = std::make_unique<Session>();
    const std::uint64_t ring = parameters_.ring_bytes;
    // The parts follow one another: header, request area, reply area, input ring, output ring.
    // With a header of at most 4096 bytes the request area starts at 4096, the reply area at
    // 1052672, the input ring at 2101248, and the output ring one ring size later.
    session->request_offset = align_up(sizeof(SegmentHeader), 4096);
    session->request_size = area_size;
    session->reply_offset = session->request_offset + area_size;
    session->reply_size = area_size;
    session->input_ring_offset = session->reply_offset + area_size;
    session->output_ring_offset = session->input_ring_offset + ring;
    session->ring_size = ring;
    std::string error;
    session->segment = Segment::create(session->output_ring_offset + ring, "varnok-isolated-node", error);
    if (session->segment == nullptr) {
        failure = texts::no_shared_memory + error;
        return nullptr;
    }
    // The layout is complete before the runner starts and before the segment is sent to it, so it
    // does not meet a half-written header.
    auto* header = new (session->segment->base()) SegmentHeader{};
    SegmentLayout& layout = header->layout;
    layout.magic = segment_magic;
    layout.version = protocol_version;
    layout.size = session->segment->size();
    layout.request_offset = session->request_offset;
    layout.request_size = session->request_size;
    layout.reply_offset = session->reply_offset;
    layout.reply_size = session->reply_size;
    layout.input_ring_offset = session->input_ring_offset;
    layout.input_ring_size = ring;
    layout.output_ring_offset = session->output_ring_offset;
    layout.output_ring_size = ring;
    session->header = header;
    session->input_ring = std::make_unique<RingAllocator>(session->segment->base() + session->input_ring_offset, ring);
    if (!session->runner.start(error)) {
        failure = texts::not_started + error;
        return nullptr;
    }
    ChannelMessage hello{static_cast<std::uint32_t>(ChannelTag::segment), 0, session->segment->size(),
                         session->segment->id(), this_process_id()};
    // Counts as sent from the start. If a later input already lies in this segment,
    // marshal_payload then refers to it by id and does not send the descriptor again as a foreign
    // one.
    session->segments_sent.insert(session->segment->id());
    if (!send_channel_message(session->runner.channel(), hello, session->segment->fd())) {
        failure = texts::not_started + std::string("the runner closed its channel");
        return nullptr;
    }
    if (!session->runner.connect_doorbells(*header, error)) {
        failure = texts::not_started + error;
        return nullptr;
    }
    return session;
}

// Has two kinds of result. False means there is no usable runner, and `failure` says why. True
// means the plugin's create did run and `create_status` holds its answer; the session is kept only
// when that is PLUGIN_STATUS_OK.
bool ProxyNode::start_session(std::string& failure, plugin_status& create_status) {
    // Read before the new runner exists, for the create brief below. Zero means the count is
    // unknown or is zero; any other count is sent plus one, so 3 outputs become index 4.
    const std::uint64_t known_outputs = output_count_known_ ? output_count_ : 0;
    session_ = new_session(failure);
    if (session_ == nullptr) {
        return false;
    }

    // The real plugin's load, handshake and create, in the runner.
    auto* request = reinterpret_cast<RequestHeader*>(session_->request());
    *request = RequestHeader{};
    brief_ = CallBrief{static_cast<std::uint32_t>(CallKind::create), 0, 0, 0};
    // A new process after a lost one: the host asked for the output count of the first only.
    brief_.index = known_outputs == 0 ? 0 : known_outputs + 1;
    // The texts are packed behind the request header, and `used` moves on with each one. Slot 0 is
    // the library, 1 the node type, 2 the parameters, and the numbering has to match what the
    // runner reads.
    std::uint64_t used = sizeof(RequestHeader);
    put_text(request->texts[0], parameters_.library.c_str(), parameters_.library.size(), 0, used);
    put_text(request->texts[1], parameters_.node_type.c_str(), parameters_.node_type.size(), 0, used);
    if (!put_text(request->texts[2], parameters_.parameters.c_str(), parameters_.parameters.size(), 0, used)) {
        failure = texts::too_large + std::to_string(area_size) + " bytes";
        session_.reset();
        return false;
    }
    brief_.used = used;
    ReplyHeader reply{};
    // Built by hand and not by begin, so the starts made after a crash do not change the host's
    // call counts. It is number 1 because each process gets one create.
    const Call call{CallKind::create, "create", 1};
    if (!exchange(call, nullptr, reply)) {
        // A failed exchange has already gone through lose, which put the text in failure_. It is
        // moved out so the caller decides where it belongs: create keeps it in start_failure_, and
        // lose adds it to the restart text.
        failure = failure_;
        failure_.clear();
        session_.reset();
        return false;
    }
    if (reply.kind == static_cast<std::uint32_t>(ReplyKind::failed)) {
        failure = reply_text(reply.last_error);
        const std::string detail = reply_text(reply.detail);
        if (!detail.empty()) {
            failure += " (" + detail + ")";
        }
        // The session goes after both texts are copied, because reply_text reads them from its
        // reply area.
        session_.reset();
        return false;
    }
    create_status = reply.status;
    if (create_status != PLUGIN_STATUS_OK) {
        session_.reset();
    }
    return true;
}

plugin_status ProxyNode::create() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string failure;
    plugin_status status = PLUGIN_STATUS_OK;
    if (!start_session(failure, status)) {
        // A failed start is still reported as OK. The reason waits in start_failure_: count then
        // shows one input port, and the query for that port returns status_not_started with this
        // text.
        start_failure_ = failure;
        return PLUGIN_STATUS_OK;
    }
    return status;
}

// Opens a new runner's node with the last open context, as the lost one was.
bool ProxyNode::reopen(std::string& failure) {
    plugin_status status = PLUGIN_STATUS_OK;
    if (!start_session(failure, status)) {
        return false;
    }
    if (status != PLUGIN_STATUS_OK) {
        failure = "create returned status " + std::to_string(status);
        return false;
    }
    // The lost node was not open, or had been closed successfully, so the new one stays as create
    // left it.
    if (!opened_) {
        return true;
    }
    // Uses the number of the host's latest open without raising it, so an error in this repeated
    // open names a call the host really made.
    const Call call{CallKind::open, "open", calls_[static_cast<int>(CallKind::open)]};
    status = open_locked(call);
    if (status != PLUGIN_STATUS_OK) {
        failure = "open returned status " + std::to_string(status) +
                  (has_last_error_ ? std::string(": ") + last_error_ : std::string());
        session_.reset();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// One exchange with the runner
// ---------------------------------------------------------------------------------------------

plugin_status ProxyNode::refuse_if_lost() {
    // Callers treat a nonzero result as the reason to return, which relies on PLUGIN_STATUS_OK
    // being zero. With no failure_ but also no session, the text is that of the failed start.
    // Passing the test also clears has_last_error_, so an error text belongs to the current call
    // and not to an earlier one.
    if (!failure_.empty() || session_ == nullptr) {
        last_error_ = failure_.empty() ? start_failure_ : failure_;
        has_last_error_ = true;
        return status_process_lost;
    }
    has_last_error_ = false;
    return PLUGIN_STATUS_OK;
}

// Starts a fresh brief, so `index` and `used` of the previous call do not carry over, and counts
// the call per kind. The numbers go on across a restart: if the third process call ends the
// runner, the next one is number 4 in the new process.
ProxyNode::Call ProxyNode::begin(CallKind kind) {
    const int index = static_cast<int>(kind);
    brief_ = CallBrief{static_cast<std::uint32_t>(kind), 0, 0, 0};
    return Call{kind, call_name(kind), ++calls_[index]};
}

// Sends the brief and waits until the runner answers with done or failed, forwarding emissions on
// the way. The caller holds mutex_ and has filled the request area, since the ring is what
// publishes it. On false, lose has already run: session_ is then null or a new session, so nothing
// taken from the old one may be used afterwards.
bool ProxyNode::exchange(const Call& call, const Emitter* emitter, ReplyHeader& reply) {
    Session& session = *session_;
    brief_.kind = static_cast<std::uint32_t>(call.kind);
    std::memcpy(session.header->request.message, &brief_, sizeof brief_);
    ring(session.header->request);
    const double limit = parameters_.call_timeout_s;
    // The deadline is set once for the whole call, and emissions in between do not extend it. A
    // limit of zero or less means none, written as INT64_MAX so that the subtraction below still
    // works.
    const std::int64_t deadline = limit > 0 ? now_ns() + static_cast<std::int64_t>(limit * 1e9) : INT64_MAX;
    for (;;) {
        const std::int64_t left = deadline - now_ns();
        const std::uint32_t seq = wait_for_ring(session.header->reply, session.reply_seen,
                                                left < watch_slice_ns ? left : watch_slice_ns);
        if (seq == session.reply_seen) {
            // The end of the process is checked before the deadline, so a runner that crashed just
            // as the time ran out is reported with how it ended and not as too slow.
            std::string how;
            if (session.runner.ended(how)) {
                lose(call, texts::process_ended + how);
                return false;
            }
            if (now_ns() >= deadline) {
                session.runner.kill_and_reap();
                lose(call, std::string(texts::process_timed_out) + call.name + texts::call_word +
                               std::to_string(call.number) + texts::ran_longer + seconds_text(limit) + " s)");
                return false;
            }
            continue;
        }
        // Noted before the reply is handled, so the next wait is for a newer ring and does not
        // return at once for this one.
        session.reply_seen = seq;
        // Most replies need just the short part that lies in the segment header. The remaining
        // fields are fetched from the reply area when `detailed` is set, and otherwise stay zero.
        // The checks below work on this copy, because the runner can write to the shared memory
        // while they run.
        reply = ReplyHeader{};
        std::memcpy(&reply, session.header->reply.message, reply_brief_size);
        if (reply.detailed != 0) {
            std::memcpy(reinterpret_cast<unsigned char*>(&reply) + reply_brief_size, session.reply() + reply_brief_size,
                        sizeof reply - reply_brief_size);
        }
        if (reply.kind == static_cast<std::uint32_t>(ReplyKind::emits) ||
            (reply.kind == static_cast<std::uint32_t>(ReplyKind::done) && reply.emit_count != 0)) {
            // Calls made without an emitter, such as open or port, must not produce emissions. One
            // that arrives anyway counts as a malformed reply and costs the runner its session.
            if (emitter == nullptr || !forward_emits(reply, *emitter)) {
                lose(call, texts::malformed_reply);
                return false;
            }
            if (reply.kind == static_cast<std::uint32_t>(ReplyKind::emits)) {
                // The ack comes after the host has taken the whole batch, because forward_emit
                // hands out pointers into the reply area. Ringing earlier would let the runner
                // overwrite texts the host is still reading. Emissions that come with a done reply
                // need no ack, since the call ends there.
                ring(session.header->ack);
                continue;
            }
        }
        if (reply.kind != static_cast<std::uint32_t>(ReplyKind::done) &&
            reply.kind != static_cast<std::uint32_t>(ReplyKind::failed)) {
            lose(call, texts::malformed_reply);
            return false;
        }
        return true;
    }
}

// The node's process is gone (or is ended now): every later call fails with the same text,
// unless a new process replaces it.
plugin_status ProxyNode::lose(const Call& call, const std::string& what) {
    // Handles the loss in a fixed order: the call's entries, the session, then a possible restart.
    // Even when the restart works, the lost call itself is not repeated and returns
    // status_process_lost; the next call reaches the new process.
    std::string text = what;
    // rfind from position 0 is a prefix test. The timeout text already names the call and its
    // number, so they are added to the other texts only.
    if (text.rfind(texts::process_timed_out, 0) != 0) {
        text += std::string(texts::during) + call.name + texts::call_word + std::to_string(call.number);
    }
    release_call_entries();
    session_.reset();
    failure_ = text;
    // `restarting_` stops the recursion: reopen runs create and open through exchange, and a crash
    // there lands here again, where it must end as a plain failure. A node being destroyed needs
    // no new process, and a failed create is reported by its caller.
    if (parameters_.restart_on_crash && !restarting_ && call.kind != CallKind::destroy &&
        call.kind != CallKind::create) {
        std::string why;
        failure_.clear();
        restarting_ = true;
        const bool reopened = reopen(why);
        restarting_ = false;
        if (reopened) {
            text += texts::restarted;
        } else {
            text += texts::restart_failed + why;
            session_.reset();
            failure_ = text;
        }
    }
    last_error_ = text;
    has_last_error_ = true;
    return status_process_lost;
}

std::string ProxyNode::reply_text(const WireText& text) const {
    // The length is compared with the room behind the offset, so no sum can wrap. In an area of
    // 1048576 bytes, offset 1048570 leaves 6, and a length of 10 gives an empty text. A null text
    // gives an empty one as well, so a caller that must tell them apart looks at state().
    if (text.state() != text_bytes || text.offset() > session_->reply_size ||
        text.length > session_->reply_size - text.offset()) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(session_->reply() + text.offset()), text.length);
}

// A node call's result: its status, and the plugin's last_error text for a failure.
plugin_status ProxyNode::finish(const ReplyHeader& reply) {
    // A failed reply means the runner could not carry the call through, so its own text is
    // reported and there is no plugin status to pass on.
    if (reply.kind == static_cast<std::uint32_t>(ReplyKind::failed)) {
        last_error_ = reply_text(reply.last_error);
        has_last_error_ = true;
        return status_too_large;
    }
    if (reply.status != PLUGIN_STATUS_OK) {
        has_last_error_ = reply.has_last_error != 0;
        last_error_ = has_last_error_ ? reply_text(reply.last_error) : std::string();
    }
    return reply.status;
}

// Appends one text to the request area at `used`, which must not lie beyond the area's end. With
// `used` 100 and length 5, the bytes go to 100 to 104, the NUL to 105, and `used` becomes 106.
// Null data takes no room but keeps its length and struct size, so the runner can rebuild the same
// record. When there is no room, `used` stays as it was.
bool ProxyNode::put_text(WireText& text, const char* data, std::uint64_t length, std::uint32_t struct_size,
                         std::uint64_t& used) {
    text = wire_text(0, length, struct_size, text_null);
    if (data == nullptr) {
        return true;
    }
    // One NUL after the bytes, as the host writes its texts.
    if (length + 1 > session_->request_size - used) {
        return false;
    }
    std::memcpy(session_->request() + used, data, length);
    session_->request()[used + length] = 0;
    text = wire_text(used, length, struct_size, text_bytes);
    used += length + 1;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Ports and the source flag
// ---------------------------------------------------------------------------------------------

std::uint64_t ProxyNode::count(bool input) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ == nullptr) {
        // A node that could not be started has one input port, whose query says why.
        return input && !start_failure_.empty() ? 1 : 0;
    }
    const Call call = begin(input ? CallKind::input_count : CallKind::output_count);
    ReplyHeader reply{};
    if (!exchange(call, nullptr, reply)) {
        return 0;
    }
    if (!input) {
        // Kept for start_session, which tells a replacement process the count, since the host does
        // not ask for it again.
        output_count_ = reply.value;
        output_count_known_ = true;
    }
    return reply.value;
}

plugin_status ProxyNode::port(bool input, std::uint64_t index, plugin_port_desc_v2* desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A node that did not start gets a status of its own here, so the host can tell it from one
    // whose process was lost later.
    if (session_ == nullptr && !start_failure_.empty()) {
        last_error_ = start_failure_;
        has_last_error_ = true;
        return status_not_started;
    }
    if (const plugin_status lost = refuse_if_lost()) {
        return lost;
    }
    const Call call = begin(input ? CallKind::input_port : CallKind::output_port);
    brief_.index = index;
    ReplyHeader reply{};
    if (!exchange(call, nullptr, reply)) {
        return status_process_lost;
    }
    // What the plugin left in its descriptor, so the host checks it as it would in process.
    const char** fields[3] = {&desc->name, &desc->type_name, &desc->memory};
    // The texts are copied into port_texts_ because the reply area is reused by the next call. The
    // pointers in the descriptor last until the next port query on this node. A text the plugin
    // left null stays null and does not turn into an empty string.
    for (int i = 0; i < 3; ++i) {
        port_texts_[i] = reply_text(reply.desc_texts[i]);
        *fields[i] = reply.desc_texts[i].state() == text_bytes ? port_texts_[i].c_str() : nullptr;
    }
    desc->optional = reply.desc_optional;
    desc->struct_size = reply.desc_size;
    return finish(reply);
}

std::uint8_t ProxyNode::is_source() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_if_lost() != PLUGIN_STATUS_OK) {
        return 0;
    }
    const Call call = begin(CallKind::is_source);
    ReplyHeader reply{};
    return exchange(call, nullptr, reply) ? static_cast<std::uint8_t>(reply.value) : 0;
}

// ---------------------------------------------------------------------------------------------
// open, flush, close, destroy
// ---------------------------------------------------------------------------------------------

plugin_status ProxyNode::open_locked(const Call& call) {
    // Sends the open context kept in the open_ members, for the host's own open and for reopen
    // after a crash. The caller already holds mutex_, which is why it is not taken here.
    auto* request = reinterpret_cast<RequestHeader*>(session_->request());
    *request = RequestHeader{};
    std::uint64_t used = sizeof(RequestHeader);
    if (!put_text(request->texts[0], open_name_.c_str(), open_name_.size(), 0, used) ||
        !put_text(request->texts[1], open_run_dir_.c_str(), open_run_dir_.size(), 0, used) ||
        !put_text(request->texts[2], open_device_.c_str(), open_device_.size(), 0, used)) {
        last_error_ = texts::too_large + std::to_string(area_size) + " bytes";
        has_last_error_ = true;
        return status_too_large;
    }
    brief_.used = used;
    ReplyHeader reply{};
    if (!exchange(call, nullptr, reply)) {
        return status_process_lost;
    }
    const plugin_status status = finish(reply);
    // Once set, the flag survives a later open that fails; a successful close clears it. It
    // decides whether a replacement process is opened again.
    opened_ = opened_ || status == PLUGIN_STATUS_OK;
    return status;
}

plugin_status ProxyNode::open(const plugin_open_context_v2* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const plugin_status lost = refuse_if_lost()) {
        return lost;
    }
    // Copied because the context belongs to the host, and reopen may need the values long after
    // this call. A null field is sent as an empty text.
    open_name_ = context->name != nullptr ? context->name : "";
    open_run_dir_ = context->run_dir != nullptr ? context->run_dir : "";
    open_device_ = context->device != nullptr ? context->device : "";
    return open_locked(begin(CallKind::open));
}

plugin_status ProxyNode::flush(Emitter emitter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const plugin_status lost = refuse_if_lost()) {
        return lost;
    }
    const Call call = begin(CallKind::flush);
    // Lets go of inputs the runner has finished with since the last call, so their ring blocks,
    // and the host pins still held for them, do not have to wait for another process call.
    reclaim_inputs();
    ReplyHeader reply{};
    if (!exchange(call, &emitter, reply)) {
        return status_process_lost;
    }
    return finish(reply);
}

plugin_status ProxyNode::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const plugin_status lost = refuse_if_lost()) {
        return lost;
    }
    const Call call = begin(CallKind::close);
    ReplyHeader reply{};
    if (!exchange(call, nullptr, reply)) {
        return status_process_lost;
    }
    const plugin_status status = finish(reply);
    // After a successful close a restart just creates the node. If close fails, the node still
    // counts as open.
    opened_ = opened_ && status != PLUGIN_STATUS_OK;
    return status;
}

void ProxyNode::destroy() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no live session there is nothing to tell the runner. If the exchange fails, lose has
    // already dropped the session and does not restart for a destroy.
    if (session_ != nullptr && failure_.empty()) {
        const Call call = begin(CallKind::destroy);
        ReplyHeader reply{};
        if (exchange(call, nullptr, reply)) {
            // The runner exits after destroy; a runner that does not is killed.
            session_->runner.finish(5000);
        }
    }
    session_.reset();
}

// ---------------------------------------------------------------------------------------------
// process: the inputs into the segment
// ---------------------------------------------------------------------------------------------

plugin_status ProxyNode::process(const plugin_message_v2* inputs, std::uint64_t count, Emitter emitter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const plugin_status lost = refuse_if_lost()) {
        return lost;
    }
    const Call call = begin(CallKind::process);
    reclaim_inputs();
    // For process, `index` carries the number of inputs, whose records lie at a fixed offset in
    // the request area.
    brief_.index = count;
    std::uint64_t used = 0;
    if (const plugin_status refused = marshal_inputs(inputs, count, used)) {
        // The runner never saw these blocks: they are free once the call lets go of them.
        for (InputEntry* entry : call_entries_) {
            entry->runner_let_go.store(true, std::memory_order_relaxed);
        }
        release_call_entries();
        return refused;
    }
    brief_.used = used;
    ReplyHeader reply{};
    const bool answered = exchange(call, &emitter, reply);
    if (answered) {
        // Bit i stands for the i-th entry of this call, and inputs without bytes have no entry.
        // With inputs A, an empty B and C, bit 0 is A and bit 1 is C, so a mask of 2 marks C. The
        // mask covers 64 entries; later ones get no mark here.
        for (std::size_t i = 0; i < call_entries_.size() && i < 64; ++i) {
            if ((reply.inputs_done >> i & 1) != 0) {
                call_entries_[i]->runner_let_go.store(true, std::memory_order_release);
            }
        }
    }
    // Comes after the marks above, because dropping the call's reference hands the host's pin back
    // at once if the runner is already done. After a lost call the list is empty, as lose has
    // released it.
    release_call_entries();
    return answered ? finish(reply) : status_process_lost;
}

plugin_status ProxyNode::marshal_inputs(const plugin_message_v2* inputs, std::uint64_t count, std::uint64_t& used) {
    // The fixed-size records come first and their texts are packed behind them, so `used` starts
    // at the end of the record array.
    used = request_inputs_offset + count * sizeof(WireInput);
    // The first test rejects any count whose product with the record size could have wrapped in
    // the line above; the second adds the offset at which the records start.
    if (count > session_->request_size / sizeof(WireInput) || used > session_->request_size) {
        last_error_ = texts::too_large + std::to_string(area_size) + " bytes";
        has_last_error_ = true;
        return status_too_large;
    }
    auto* wire = reinterpret_cast<WireInput*>(session_->request() + request_inputs_offset);
    for (std::uint64_t i = 0; i < count; ++i) {
        const plugin_message_v2& record = inputs[i];
        WireInput& out = wire[i];
        out = WireInput{};
        out.type_id = record.type_id;
        out.sequence = record.sequence;
        out.timestamp_ns = record.timestamp_ns;
        out.monotonic_ns = record.monotonic_ns;
        out.struct_size = record.struct_size;
        out.correlation_size = record.correlation.struct_size;
        out.correlation_flags = record.correlation.flags;
        out.reserved_flag = record.reserved_flag;
        out.has_payload = record.has_payload;
        const plugin_string_v2* fields[6] = {&record.correlation.pipeline_id, &record.correlation.run_id,
                                             &record.correlation.source_id,   &record.correlation.stream_id,
                                             &record.correlation.trace_id,    &record.correlation.span_id};
        // Once one text does not fit, the && skips the remaining ones. Entries made for earlier
        // inputs stay in call_entries_, and process releases them when it sees the refusal.
        bool fits = true;
        for (int t = 0; t < 6; ++t) {
            fits = fits && put_text(out.texts[t], fields[t]->data, fields[t]->length, fields[t]->struct_size, used);
        }
        out.buffer_size = record.payload.struct_size;
        out.memory_size = record.payload.memory.struct_size;
        out.memory_domain = record.payload.memory.domain;
        out.memory_flags = record.payload.memory.flags;
        out.memory_reserved[0] = record.payload.memory.reserved0;
        out.memory_reserved[1] = record.payload.memory.reserved1;
        out.memory_reserved[2] = record.payload.memory.reserved2;
        out.data_null = record.payload.data == nullptr ? 1 : 0;
        if (!fits || !marshal_payload(record, out.payload)) {
            last_error_ = texts::too_large + std::to_string(area_size) + " bytes";
            has_last_error_ = true;
            return status_too_large;
        }
    }
    return PLUGIN_STATUS_OK;
}

// An input payload into the segment: copied into the input ring (or a mapping of its own when
// the ring has no room), or passed by reference when it already lies in a mapped segment.
bool ProxyNode::marshal_payload(const plugin_message_v2& record, WirePayload& payload) {
    const plugin_buffer_v2& buffer = record.payload;
    // Payloads without bytes are fully described by the wire record. They take no ring block and
    // no entry, which is why they have no bit in inputs_done.
    if (payload_without_bytes(buffer.size, buffer.data, payload)) {
        return true;
    }
    Session& session = *session_;
    auto free_block = [](const RingAllocator::Block& block) { return input_block_free(block); };
    // Runs for each block the ring takes back. The map is keyed by offset, and emplace leaves an
    // existing key alone, so a stale entry would hide the new one when the offset is used again.
    auto gone = [&session](const RingAllocator::Block& block) {
        session.entries.erase(block.offset);
        static_cast<InputEntry*>(block.tag)->release();
    };
    auto* entry = new InputEntry;
    // Passing by reference needs a pin on the host's buffer, so both retain and release must be
    // given; otherwise the bytes are copied. The segment found comes with a reference that each
    // path below gives back.
    Segment* holder = buffer.retain != nullptr && buffer.release != nullptr ? Segment::find(buffer.data, buffer.size)
                                                                            : nullptr;
    // Bytes that stay elsewhere still get a block of size zero: its header and offset are what
    // both sides use to name the input and to mark it done. The fallback with a mapping of its own
    // does the same.
    const std::uint64_t data_size = holder != nullptr ? 0 : buffer.size;
    std::uint64_t offset = session.input_ring->allocate(data_size, entry, free_block, gone);
    Segment* mapping = nullptr;
    if (offset == RingAllocator::no_room && holder == nullptr) {
        std::string error;
        mapping = Segment::create(buffer.size, "varnok-isolated-payload", error);
        offset = mapping != nullptr ? session.input_ring->allocate(0, entry, free_block, gone) : RingAllocator::no_room;
    }
    if (offset == RingAllocator::no_room) {
        if (holder != nullptr) holder->release();
        if (mapping != nullptr) mapping->release();
        // The entry is not in the ring yet and holds no references, so it is deleted directly and
        // not released.
        delete entry;
        return false;
    }
    session.entries.emplace(offset, entry);
    entry->size = buffer.size;
    entry->home = session.segment;
    entry->home->retain();
    entry->hold = session.input_ring->header(offset);
    // The runner sends this offset back when the plugin emits an input's bytes, and
    // emitted_payload finds the entry by it.
    payload.offset = offset;
    if (holder != nullptr) {
        // Already shared: the runner reads it where it is, and the host's pin keeps it there.
        buffer.retain(buffer.owner);
        entry->host_release = buffer.release;
        entry->host_owner.store(buffer.owner, std::memory_order_relaxed);
        entry->data = static_cast<const unsigned char*>(buffer.data);
        payload.kind = static_cast<std::uint32_t>(PayloadKind::segment_ref);
        payload.segment_id = holder->id();
        // The two processes may map the segment at different addresses, so the distance from its
        // base is sent and not the pointer.
        payload.data_delta = static_cast<std::uint64_t>(entry->data - holder->base());
        // `second` is true the first time an id is inserted, so each foreign segment's descriptor
        // is sent once per session however many inputs lie in it. A new session starts with an
        // empty set and sends them again.
        if (session.segments_sent.insert(holder->id()).second) {
            ChannelMessage message{static_cast<std::uint32_t>(ChannelTag::foreign), 0, holder->size(), holder->id(), 0};
            send_channel_message(session.runner.channel(), message, holder->fd());
        }
        holder->release();
    } else if (mapping != nullptr) {
        std::memcpy(mapping->base(), buffer.data, buffer.size);
        entry->data = mapping->base();
        // The entry takes over the reference from Segment::create and drops it in release.
        entry->mapping = mapping;
        payload.kind = static_cast<std::uint32_t>(PayloadKind::mapping);
        ChannelMessage message{static_cast<std::uint32_t>(ChannelTag::mapping), 0, buffer.size, 0, 0};
        send_channel_message(session.runner.channel(), message, mapping->fd());
    } else {
        unsigned char* data = session.input_ring->data(offset);
        std::memcpy(data, buffer.data, buffer.size);
        entry->data = data;
        payload.kind = static_cast<std::uint32_t>(PayloadKind::input_block);
    }
    entry->retain();  // the call's own reference
    // The order of this list is the bit order of inputs_done in process.
    call_entries_.push_back(entry);
    return true;
}

void ProxyNode::reclaim_inputs() {
    Session& session = *session_;
    session.input_ring->reclaim([](const RingAllocator::Block& block) { return input_block_free(block); },
                                [&session](const RingAllocator::Block& block) {
                                    session.entries.erase(block.offset);
                                    static_cast<InputEntry*>(block.tag)->release();
                                });
}

void ProxyNode::release_call_entries() {
    for (InputEntry* entry : call_entries_) {
        entry->release();
    }
    call_entries_.clear();
}

// ---------------------------------------------------------------------------------------------
// Emissions: from the reply area to the host's emit
// ---------------------------------------------------------------------------------------------

bool ProxyNode::forward_emits(const ReplyHeader& reply, const Emitter& emitter) {
    std::uint64_t at = reply.emits_offset;
    const std::uint64_t area = session_->reply_size;
    for (std::uint64_t i = 0; i < reply.emit_count; ++i) {
        // Checked for each record, and written so that neither side can wrap. The record is then
        // copied, which needs no alignment of the offset and keeps later writes by the runner out
        // of the checks. A bad record ends the call, but the ones before it have already gone to
        // the host.
        if (at > area || sizeof(WireEmit) > area - at) {
            return false;
        }
        WireEmit wire;
        std::memcpy(&wire, session_->reply() + at, sizeof wire);
        if (!forward_emit(wire, emitter)) {
            return false;
        }
        at += sizeof(WireEmit);
    }
    return true;
}

// The record the plugin emitted, rebuilt as far as the runner read it, so the host accepts or
// refuses it with the same text as it would in process.
bool ProxyNode::forward_emit(const WireEmit& wire, const Emitter& emitter) {
    const auto reach = static_cast<EmitReach>(wire.reach);
    // The plugin emitted a null pointer, and the host gets the same so it can refuse it itself.
    if (reach == EmitReach::null_message) {
        emitter.emit(emitter.context, wire.port_index, nullptr);
        return true;
    }
    plugin_message_v2 message{};
    // A larger size from the plugin is cut to the record built here, so the host does not read
    // past it. A smaller one passes unchanged, and the host judges it as it would in process.
    message.struct_size = wire.struct_size < PLUGIN_MESSAGE_V2_SIZE ? wire.struct_size : PLUGIN_MESSAGE_V2_SIZE;
    message.type_id = wire.type_id;
    message.sequence = wire.sequence;
    message.timestamp_ns = wire.timestamp_ns;
    message.monotonic_ns = wire.monotonic_ns;
    message.reserved_flag = wire.reserved_flag;
    message.has_payload = wire.has_payload;
    plugin_correlation_v2& correlation = message.correlation;
    correlation.struct_size = wire.correlation_size < PLUGIN_CORRELATION_V2_SIZE ? wire.correlation_size
                                                                                 : PLUGIN_CORRELATION_V2_SIZE;
    correlation.flags = wire.correlation_flags;
    plugin_string_v2* fields[6] = {&correlation.pipeline_id, &correlation.run_id,   &correlation.source_id,
                                   &correlation.stream_id,   &correlation.trace_id, &correlation.span_id};
    // Texts the runner did not get to stay zeroed. The others point straight into the shared areas
    // without a copy, so they are valid for the duration of the emit call.
    for (std::uint32_t t = 0; t < 6 && t < wire.texts_read; ++t) {
        const WireText& text = wire.texts[t];
        // Bytes in the reply area, or an input's text in the request area that this side wrote.
        const bool in_request = text.state() == text_request;
        const std::uint64_t area = in_request ? session_->request_size : session_->reply_size;
        const bool has_bytes = in_request || text.state() == text_bytes;
        if (has_bytes && (text.offset() > area || text.length > area - text.offset())) {
            return false;
        }
        fields[t]->struct_size = text.struct_size < PLUGIN_STRING_V2_SIZE ? text.struct_size : PLUGIN_STRING_V2_SIZE;
        unsigned char* base = in_request ? session_->request() : session_->reply();
        fields[t]->data = has_bytes ? reinterpret_cast<const char*>(base + text.offset()) : nullptr;
        fields[t]->length = text.length;
    }
    plugin_buffer_v2& buffer = message.payload;
    buffer.struct_size = wire.buffer_size < PLUGIN_BUFFER_V2_SIZE ? wire.buffer_size : PLUGIN_BUFFER_V2_SIZE;
    buffer.memory.struct_size = wire.memory_size < PLUGIN_MEMORY_V2_SIZE ? wire.memory_size : PLUGIN_MEMORY_V2_SIZE;
    buffer.memory.domain = wire.memory_domain;
    buffer.memory.flags = wire.memory_flags;
    void* owner = nullptr;
    if (reach == EmitReach::complete && !emitted_payload(wire, buffer, owner)) {
        return false;
    }
    // Runs with mutex_ held by process or flush, so the host's emit must not call back into this
    // node on the same thread. Releasing an output payload is fine there, since it takes no lock.
    emitter.emit(emitter.context, wire.port_index, &message);
    output_release(owner);  // the host holds its own reference now, if it took the payload
    return true;
}

// Turns the runner's description of the bytes into a pointer in this process and an owner the host
// can retain. Each offset and size is checked against the range it refers to. On success `owner`
// carries one reference that forward_emit drops after the emit; it stays null for a payload
// without bytes. False means the reply is malformed.
bool ProxyNode::emitted_payload(const WireEmit& wire, plugin_buffer_v2& buffer, void*& owner) {
    const WirePayload& payload = wire.payload;
    buffer.size = payload.size;
    const auto kind = static_cast<PayloadKind>(payload.kind);
    if (kind == PayloadKind::none || kind == PayloadKind::null_data) {
        return true;
    }
    auto* out = new OutputPayload;
    const std::uint64_t ring = session_->ring_size;
    if (kind == PayloadKind::output_block) {
        // The order matters: the offset is limited first, so the subtraction in the size test
        // cannot wrap. With a ring of 65536 and a header of, say, 64 bytes, offset 65408 leaves
        // room for 64 bytes of data. The alignment is needed because the offset is used as the
        // address of a BlockHeader.
        if (payload.offset % wire_alignment != 0 || payload.offset > ring - sizeof(BlockHeader) ||
            payload.size > ring - sizeof(BlockHeader) - payload.offset) {
            delete out;
            return false;
        }
        out->block = reinterpret_cast<BlockHeader*>(session_->output_ring() + payload.offset);
        out->segment = session_->segment;
        // The host may keep the output after the session has ended, and the bytes have to stay
        // mapped until its last release.
        out->segment->retain();
        buffer.data = session_->output_ring() + payload.offset + sizeof(BlockHeader);
    } else if (kind == PayloadKind::input_block) {
        // The plugin passed on bytes of an input. They are not copied: the extra reference on the
        // entry keeps its block from being reused, and `data` points to wherever the input lies,
        // be it the ring, a mapping of its own or the host's segment.
        const auto found = session_->entries.find(payload.offset);
        if (found == session_->entries.end() || payload.data_delta > found->second->size ||
            payload.size > found->second->size - payload.data_delta) {
            delete out;
            return false;
        }
        out->entry = found->second;
        out->entry->retain();
        out->segment = session_->segment;
        out->segment->retain();
        buffer.data = found->second->data + payload.data_delta;
    } else if (kind == PayloadKind::mapping) {
        ChannelMessage message{};
        int fd = -1;
        std::string error;
        // The tests run in order and stop at the first that fails: the segment is adopted only for
        // a mapping message with a descriptor, and its range is checked afterwards. `segment` is
        // therefore null unless adoption worked, which the cleanup below relies on.
        if (!receive_channel_message(session_->runner.channel(), message, fd) || fd < 0 ||
            message.tag != static_cast<std::uint32_t>(ChannelTag::mapping) ||
            (out->segment = Segment::adopt_readonly(fd, message.size, error)) == nullptr ||
            payload.offset > message.size || payload.size > message.size - payload.offset) {
            if (out->segment != nullptr) out->segment->release();
            delete out;
            return false;
        }
        buffer.data = out->segment->base() + payload.offset;
    } else {
        delete out;
        return false;
    }
    buffer.owner = out;
    buffer.retain = output_retain;
    buffer.release = output_release;
    owner = out;
    return true;
}

}  // namespace varnok::isolation
