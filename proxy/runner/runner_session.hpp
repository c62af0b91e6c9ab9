// RunnerSession: the runner's side of one isolated node: the real node, its calls and what it emits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dynamic_library.hpp"
#include "proxy/channel_layout.hpp"
#include "proxy/ring_allocator.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::isolation {

// Descriptors the proxy sent on the channel, queued by the reader thread in arrival order.
class Inbox {
public:
    struct Item {
        ChannelMessage message;
        int fd;
    };
    void push(const Item& item);
    // The first item with `tag` (and `segment_id`, for foreign segments); waits until it came.
    Item take(ChannelTag tag, std::uint64_t segment_id);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Item> items_;
};

// One input payload the plugin was given. The call holds one reference and every retain of
// the plugin one more; the last release tells the proxy through the block's flag.
struct RunnerInput {
    std::atomic<std::uint32_t> refs{1};
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    BlockHeader* hold = nullptr;
    std::uint64_t hold_offset = 0;
    void* mapping = nullptr;  // a payload's own mapping, unmapped at the end
    std::uint64_t mapping_size = 0;
    bool told = false;  // the reply says the call let go of it: its block flag is not written
};

class RunnerSession {
public:
    RunnerSession(unsigned char* base, const SegmentLayout& layout, std::uint64_t own_id, int channel, Inbox& inbox);
    // Serves calls until destroy has run.
    void serve();

    // [any-thread] The plugin's emit, its retain and release of inputs.
    void emit(std::uint32_t port_index, const plugin_message_v2* message) noexcept;
    void release_input(RunnerInput* input) noexcept;

private:
    void handle(CallKind kind, ReplyHeader& reply);
    void create(ReplyHeader& reply);
    void query_port(bool input, std::uint64_t index, ReplyHeader& reply);
    void open(ReplyHeader& reply);
    void process(ReplyHeader& reply);
    void after_call(plugin_status status, ReplyHeader& reply);
    bool build_input(const WireInput& wire, plugin_message_v2& record, std::vector<RunnerInput*>& held);
    const unsigned char* segment_bytes(std::uint64_t id, std::uint64_t offset, std::uint64_t size);
    WireText reply_text(const char* data, std::uint64_t length, std::uint32_t struct_size, bool& fits);
    WireText emitted_text(const char* data, std::uint64_t length, std::uint32_t struct_size, bool& fits);
    std::uint64_t release_held() noexcept;
    void forget_inputs(RunnerInput* const* gone, std::size_t count) noexcept;
    bool emit_payload(const plugin_buffer_v2& buffer, WirePayload& payload);
    void read_emitted(std::uint32_t port_index, const plugin_message_v2* message, WireEmit& wire, bool& fits);
    void drain();
    std::string request_text(const WireText& text) const;

    unsigned char* base_;
    SegmentLayout layout_;
    int channel_;
    Inbox& inbox_;
    RingAllocator output_ring_;
    std::uint32_t request_seen_ = 0;
    std::uint64_t request_used_ = 0;  // bytes of the current request, within the area
    std::uint64_t call_index_ = 0;    // the current call's port index or count
    std::uint32_t ack_seen_ = 0;

    host::LibraryRef library_;
    plugin_node_v2 node_{};
    std::string parameters_;
    std::uint64_t output_count_ = 0;
    bool created_ = false;

    // Inputs the plugin still holds, for emissions that point into them.
    std::mutex inputs_mutex_;
    std::vector<RunnerInput*> live_inputs_;
    // The current process call's input records and the inputs it holds, kept between calls so
    // a call allocates nothing for them.
    std::vector<plugin_message_v2> records_;
    std::vector<RunnerInput*> held_;
    std::vector<RunnerInput*> gone_;
    std::map<std::uint64_t, std::pair<const unsigned char*, std::uint64_t>> segments_;

    // The emissions of the current call: WireEmits upward from `emit_at_`, texts downward.
    std::mutex emit_mutex_;
    std::uint64_t emit_at_ = 0;
    std::uint64_t text_at_ = 0;
    std::uint64_t emit_count_ = 0;
    std::uint64_t emit_mappings_ = 0;  // of the emissions since the last batch
    bool emit_overflow_ = false;
};

}  // namespace varnok::isolation
