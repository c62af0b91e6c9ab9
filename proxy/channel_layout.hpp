// The shared segment between an isolated node's proxy and its runner: layout, doorbells and the wire records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace varnok::isolation {

// Both sides of one segment are built from the same tree; the version guards against a runner
// and a proxy of different builds meeting.
inline constexpr std::uint32_t segment_magic = 0x47534e56u;  // "VNSG"
inline constexpr std::uint32_t protocol_version = 2;

// Every wire record and block is aligned to this, so atomics and 64-bit fields need no care.
inline constexpr std::uint64_t wire_alignment = 64;

constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment = wire_alignment) noexcept {
    return (value + alignment - 1) & ~(alignment - 1);
}

// A sequence number one side bumps and the other waits on (a futex word on Linux), with the
// waiter's flag that says whether bumping needs a system call to wake it. `message` is the
// ringer's short note, written before the ring and read after it: it crosses to the other
// process in the same cache line as the ring itself.
struct alignas(64) Doorbell {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint32_t> sleeping{0};
    unsigned char message[56];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "doorbells live in memory two processes share");
static_assert(sizeof(Doorbell) == 64, "a doorbell and its message fill one line");

// The segment's first bytes. The proxy writes the layout before the runner starts and never
// reads it back: it keeps its own copy, so a runner that overwrites it harms only itself.
struct SegmentLayout {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint64_t size;
    std::uint64_t request_offset, request_size;          // proxy writes a call here
    std::uint64_t reply_offset, reply_size;              // runner writes its answer and the emissions
    std::uint64_t input_ring_offset, input_ring_size;    // proxy allocates input payload blocks
    std::uint64_t output_ring_offset, output_ring_size;  // runner allocates emitted payload blocks
};

struct SegmentHeader {
    SegmentLayout layout;
    Doorbell request;  // proxy -> runner: a call is waiting
    Doorbell reply;    // runner -> proxy: a call's answer, or a batch of emissions, is ready
    Doorbell ack;      // proxy -> runner: the batch was taken, the reply area is free again
};

enum class CallKind : std::uint32_t {
    create = 1,
    input_count,
    output_count,
    input_port,
    output_port,
    is_source,
    open,
    process,
    flush,
    close,
    destroy,
};

// text_request: an emitted text whose bytes are the call's own request bytes (an input's text
// passed on), read where they are instead of copied into the reply area.
enum WireTextState : std::uint32_t { text_null = 0, text_bytes = 1, text_request = 2 };

// Offsets of texts are below this; the request and reply areas are far smaller.
inline constexpr std::uint64_t text_offset_limit = std::uint64_t{1} << 30;

// A text inside the request or reply area: bytes at `offset()` from the area's start. `state()`
// says which of the ABI's cases the text was in. Both share one word, so a record's six texts
// take 96 bytes.
struct WireText {
    std::uint64_t length;
    std::uint32_t struct_size;  // the plugin_string_v2's own struct_size
    std::uint32_t place;        // offset * 4 + state

    WireTextState state() const noexcept { return static_cast<WireTextState>(place & 3); }
    std::uint64_t offset() const noexcept { return place >> 2; }
};
static_assert(sizeof(WireText) == 16, "a text takes a quarter of a line");

inline WireText wire_text(std::uint64_t offset, std::uint64_t length, std::uint32_t struct_size,
                          WireTextState state) noexcept {
    return WireText{length, struct_size, static_cast<std::uint32_t>(offset << 2 | state)};
}

// Where a payload's bytes are.
enum class PayloadKind : std::uint32_t {
    none = 0,          // no payload (size 0)
    null_data = 1,     // size above 0 with null data: passed on as it was, for the host to refuse
    input_block = 2,   // a block of the input ring, at `offset` (the block header's offset in the ring)
    output_block = 3,  // a block of the output ring, at `offset`
    mapping = 4,       // a mapping of its own, whose descriptor travels on the channel just before
    segment_ref = 5,   // bytes inside another isolated node's segment (`segment_id`), at `offset`
};

struct WirePayload {
    std::uint32_t kind;  // PayloadKind
    std::uint32_t reserved;
    std::uint64_t size;
    // Block header offset in its ring (for every input kind, the input-ring block that says when
    // the runner is done), or byte offset in a mapping.
    std::uint64_t offset;
    std::uint64_t data_delta;  // the data's offset from the block's first data byte
    std::uint64_t segment_id;  // segment_ref only
};

// Sets `payload` for bytes that need no room in the segment: `none` for size 0, `null_data` for a
// size with a null pointer (passed on as it was, for the host to refuse). Both sides use it, so
// they agree on it; false when the bytes must travel.
inline bool payload_without_bytes(std::uint64_t size, const void* data, WirePayload& payload) noexcept {
    payload.size = size;
    if (size == 0) {
        payload.kind = static_cast<std::uint32_t>(PayloadKind::none);
        return true;
    }
    if (data == nullptr) {
        payload.kind = static_cast<std::uint32_t>(PayloadKind::null_data);
        return true;
    }
    return false;
}

// What every call says, in the request doorbell's message.
struct CallBrief {
    std::uint32_t kind;  // CallKind
    std::uint32_t reserved;
    std::uint64_t index;  // port index; input count for process; create: 1 + a known output count, or 0
    std::uint64_t used;   // bytes of the request area in use
};
static_assert(sizeof(CallBrief) <= sizeof(Doorbell::message), "a call's brief fits its doorbell");

// Header of each call in the request area, read only by the calls that carry texts. Text
// offsets are from the area's start.
struct RequestHeader {
    WireText texts[4];  // create: library, node type, parameters; open: name, run_dir, device
};
// A process call's WireInputs start on a line of their own, so the header's lines stay with the
// proxy.
inline constexpr std::uint64_t request_inputs_offset = align_up(sizeof(RequestHeader));

// One input record of a process call, after the request header: four lines each.
struct alignas(64) WireInput {
    std::uint64_t type_id;
    std::uint64_t sequence;
    std::int64_t timestamp_ns;
    std::int64_t monotonic_ns;
    std::uint32_t struct_size;
    std::uint32_t correlation_size;
    std::uint32_t correlation_flags;
    std::uint8_t reserved_flag;
    std::uint8_t has_payload;
    std::uint8_t pad[2];
    WireText texts[6];
    std::uint32_t buffer_size;
    std::uint32_t memory_size;
    std::uint32_t memory_domain;
    std::uint32_t data_null;  // the host's data pointer was null
    std::uint64_t memory_flags;
    std::uint64_t memory_reserved[3];
    WirePayload payload;
};

// How far the runner read an emitted record before the host would stop reading it.
enum class EmitReach : std::uint32_t {
    null_message = 0,  // the plugin passed a null record
    message_size,      // struct_size below the known size: nothing else read
    port,              // the port index is out of range: nothing else read
    correlation_size,  // correlation struct_size too small
    texts,             // `texts_read` texts read, the last of them (if below 6) at fault
    buffer,            // the buffer or memory block is at fault
    complete,          // the whole record
};

// One emitted record in the reply area: four lines each.
struct alignas(64) WireEmit {
    std::uint32_t reach;  // EmitReach
    std::uint32_t port_index;
    std::uint32_t struct_size;
    std::uint32_t correlation_size;
    std::uint64_t type_id;
    std::uint64_t sequence;
    std::int64_t timestamp_ns;
    std::int64_t monotonic_ns;
    std::uint32_t correlation_flags;
    std::uint32_t texts_read;
    std::uint8_t reserved_flag;
    std::uint8_t has_payload;
    std::uint8_t pad[6];
    WireText texts[6];
    std::uint32_t buffer_size;
    std::uint32_t memory_size;
    std::uint32_t memory_domain;
    std::uint32_t reserved;
    std::uint64_t memory_flags;
    WirePayload payload;
};

static_assert(sizeof(WireInput) == 256 && sizeof(WireEmit) == 256, "records fill whole lines");

enum class ReplyKind : std::uint32_t {
    done = 1,     // the call returned
    emits = 2,    // a full batch of emissions: take them, then ring `ack`
    failed = 3,   // the runner could not do the call (handshake failure, no room): `last_error` says why
};

// A reply: its first fields (up to `last_error`) travel in the reply doorbell's message; the
// rest, in the reply area's first bytes, is written and read only when `detailed` says so (a
// failure, a port query). Emissions follow it in the reply area.
struct ReplyHeader {
    std::uint32_t kind;  // ReplyKind
    std::int32_t status;
    std::uint64_t value;  // counts, is_source
    std::uint64_t emit_count;
    std::uint64_t emits_offset;  // first WireEmit, from the area's start
    std::uint32_t has_last_error;
    std::uint32_t error_id;  // for `failed`: the runner's identity of the failure
    std::uint32_t detailed;  // 1: the fields from `last_error` on were written to the reply area
    std::uint32_t reserved;
    // process: bit i set when the node let go of the call's i-th payload input before the call
    // returned. Such an input's block flag is not written: the proxy takes it from here.
    std::uint64_t inputs_done;
    WireText last_error;     // a failed node call's last_error text, or `failed`'s text
    WireText detail;         // `failed`: what went wrong
    // Port queries: what the plugin left in the descriptor.
    std::uint32_t desc_size;
    std::uint8_t desc_optional;
    std::uint8_t pad[3];
    WireText desc_texts[3];  // name, type_name, memory
};
// The part of the header every reply sends.
inline constexpr std::size_t reply_brief_size = offsetof(ReplyHeader, last_error);
static_assert(reply_brief_size <= sizeof(Doorbell::message), "what every reply needs fits its doorbell");

// Header of every ring block. `size` covers the header and the data, a multiple of the
// alignment. The allocating side writes everything but the other side's flag.
struct BlockHeader {
    std::uint64_t size;
    std::uint32_t skip;  // 1: padding at the ring's end, no data
    std::uint32_t reserved;
    std::atomic<std::uint32_t> other_done;  // the non-allocating side no longer uses the block
    std::uint32_t reserved2;
    std::uint64_t data_size;
    std::uint8_t pad[32];
};
static_assert(sizeof(BlockHeader) == 64, "a block header fills one line");

// The message on the channel that hands a descriptor over (SCM_RIGHTS / a duplicated handle).
enum class ChannelTag : std::uint32_t {
    segment = 1,   // the node's own segment, sent once at start
    mapping = 2,   // a payload's own mapping, for the next PayloadKind::mapping in order
    foreign = 3,   // another node's segment, for PayloadKind::segment_ref with this id
    doorbell = 4,  // Windows: the event of the doorbell numbered `size` (request, reply, ack)
};
struct ChannelMessage {
    std::uint32_t tag;     // ChannelTag
    std::uint32_t handle;  // Windows: the handle's value (in the runner's process either way); else 0
    std::uint64_t size;        // the mapping's or segment's size
    std::uint64_t segment_id;  // foreign
    std::uint64_t parent;      // segment: the proxy's process id, checked by the runner
};

}  // namespace varnok::isolation
