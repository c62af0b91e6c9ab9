// ProxyNode: one isolated node, whose every call is served by the real plugin in a runner process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proxy/channel_layout.hpp"
#include "proxy/proxy_parameters.hpp"
#include "proxy/ring_allocator.hpp"
#include "proxy/runner_process.hpp"
#include "proxy/shared_segment.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::isolation {

// One input payload the runner was given: a block of the input ring (its bytes, or only the
// flag that says when the runner is done), and what keeps the bytes alive here. Counted: the
// ring holds one reference until the block is reclaimed, the call holds one while it runs,
// and every output that refers to the bytes holds one. [any-thread] release.
struct InputEntry {
    std::atomic<std::uint32_t> refs{1};
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    Segment* home = nullptr;     // the node's segment, which holds the block: counted
    BlockHeader* hold = nullptr; // the block, whose flag the runner sets when it is done
    Segment* mapping = nullptr;  // a payload's own mapping that holds the bytes: counted
    // A payload passed by reference: the host's pin, given back as soon as only the ring
    // holds the entry and the runner is done with it, so the bytes it keeps in another node's
    // segment are free for that node to reuse without waiting for this node's next call.
    std::atomic<void*> host_owner{nullptr};
    plugin_release_fn host_release = nullptr;
    // The runner let go of the block during the call, as its reply said (else its flag says so).
    std::atomic<bool> runner_let_go{false};

    // [any-thread] The runner no longer uses the block.
    bool runner_done() const noexcept {
        return runner_let_go.load(std::memory_order_acquire) || hold->other_done.load(std::memory_order_acquire) != 0;
    }
    void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept;
    void release_pin_if_done() noexcept;
};

// What the node's current runner shares with it. Made afresh for each runner.
struct Session {
    Segment* segment = nullptr;
    SegmentHeader* header = nullptr;
    // The layout as the proxy wrote it: never read back from shared memory.
    std::uint64_t request_offset = 0, request_size = 0, reply_offset = 0, reply_size = 0;
    std::uint64_t input_ring_offset = 0, output_ring_offset = 0, ring_size = 0;
    std::unique_ptr<RingAllocator> input_ring;
    std::unordered_map<std::uint64_t, InputEntry*> entries;  // by block offset
    std::unordered_set<std::uint64_t> segments_sent;  // other segments the runner has been given
    RunnerProcess runner;
    std::uint32_t reply_seen = 0;

    unsigned char* request() const noexcept { return segment->base() + request_offset; }
    unsigned char* reply() const noexcept { return segment->base() + reply_offset; }
    unsigned char* output_ring() const noexcept { return segment->base() + output_ring_offset; }
    ~Session();
};

struct Emitter {
    plugin_emit_v2 emit;
    void* context;
};

class ProxyNode {
public:
    explicit ProxyNode(ProxyParameters parameters) : parameters_(std::move(parameters)) {}
    ProxyNode(const ProxyNode&) = delete;
    ProxyNode& operator=(const ProxyNode&) = delete;

    // Starts the runner and creates the real node: the real create's status, or 0 with the
    // failure kept for the first port query when the runner could not serve the node at all.
    plugin_status create();
    // A node that could not be started (bad parameters) reports why at its first port query.
    void fail_start(std::string text) { start_failure_ = std::move(text); }

    std::uint64_t count(bool input);
    plugin_status port(bool input, std::uint64_t index, plugin_port_desc_v2* desc);
    std::uint8_t is_source();
    plugin_status open(const plugin_open_context_v2* context);
    plugin_status process(const plugin_message_v2* inputs, std::uint64_t count, Emitter emitter);
    plugin_status flush(Emitter emitter);
    plugin_status close();
    const char* last_error() const noexcept { return has_last_error_ ? last_error_.c_str() : nullptr; }
    void destroy();

private:
    struct Call {
        CallKind kind;
        const char* name;
        std::uint64_t number;
    };

    std::unique_ptr<Session> new_session(std::string& failure) const;
    bool start_session(std::string& failure, plugin_status& create_status);
    bool reopen(std::string& failure);
    plugin_status refuse_if_lost();
    Call begin(CallKind kind);
    bool exchange(const Call& call, const Emitter* emitter, ReplyHeader& reply);
    plugin_status lose(const Call& call, const std::string& what);
    plugin_status finish(const ReplyHeader& reply);
    plugin_status open_locked(const Call& call);
    bool forward_emits(const ReplyHeader& reply, const Emitter& emitter);
    bool forward_emit(const WireEmit& wire, const Emitter& emitter);
    bool emitted_payload(const WireEmit& wire, plugin_buffer_v2& buffer, void*& owner);
    bool put_text(WireText& text, const char* data, std::uint64_t length, std::uint32_t struct_size,
                  std::uint64_t& used);
    plugin_status marshal_inputs(const plugin_message_v2* inputs, std::uint64_t count, std::uint64_t& used);
    bool marshal_payload(const plugin_message_v2& record, WirePayload& payload);
    void reclaim_inputs();
    void release_call_entries();
    std::string reply_text(const WireText& text) const;

    ProxyParameters parameters_;
    std::mutex mutex_;  // one call at a time goes to the runner
    std::unique_ptr<Session> session_;
    std::string start_failure_;
    std::string failure_;  // set once the node's process is lost and not replaced
    std::string last_error_;
    bool has_last_error_ = false;
    std::string port_texts_[3];
    std::vector<InputEntry*> call_entries_;
    CallBrief brief_{};  // the current call's brief, sent with its ring
    // The last open context, for a restart; `opened_` once an open succeeded.
    bool opened_ = false;
    bool restarting_ = false;
    std::uint64_t output_count_ = 0;  // as the host learnt it from the first process
    bool output_count_known_ = false;  // a lost process during a restart is not restarted again
    std::string open_name_, open_run_dir_, open_device_;
    std::uint64_t calls_[12] = {};
};

}  // namespace varnok::isolation
