// The fixture node's message exchange: input copy-out, scripted and parameter-driven emissions, held input pins and the exchange probe.
//
// Behaviour comes from the node's parameters text (flat JSON, read with fixture::param):
//   "mode"          "script" (default): emit what the test registered with fx_script_emit and
//                   return the status set with fx_script_status, for process and flush alike;
//                   "passthrough": emit every present input on "out_port" (default 0);
//                   "source": emit "count" outputs carrying the "payload" text;
//                   "none": emit nothing.
//   "adopt"         passthrough: forward the input's own owner/retain/release (true) or offer no
//                   trio so the host copies (false, default); source: payloads owned by the
//                   plugin and offered for adoption (true) or copied (false, default).
//   "emit_thread"   emit from a plugin thread that is joined before the call returns.
//   "emit_threads"  emit the same outputs from that many plugin threads at once, joined before
//                   the call returns. Breaks the emit contract on purpose: only the race
//                   detector's positive control uses it.
//   "hold"          retain every present input payload and release it later from a plugin
//                   thread: "delay" (after "hold_ms", or "hold_us" microseconds), "signal" (on fx_release_held) or
//                   "forever" (never); or "caller": keep it until fx_release_kept, which
//                   releases it on the thread that calls it.
//   "block"         wait inside process until fx_unblock (bounded by "block_timeout_ms").
//   "block_flush"   the same wait inside flush.
//   "rendezvous"    wait inside process until that many calls are inside at once (bounded).
//   "status"        status returned by process and flush outside script mode.
//   "flush_count"   source mode: outputs emitted by flush as well.
//   "tag"           label stored with every call copy.
// Every process and flush call is copied out (raw records, texts, payload bytes) for the tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "fixture.hpp"

#define FX_EXPORT extern "C" VARNOK_PLUGIN_EXPORT

namespace {

// Distinctive statuses for a bounded wait that ran out: a test that sees them knows the call
// could not make progress (for example because the interpreter lock was held).
constexpr plugin_status kBlockTimeoutStatus = 7001;
constexpr plugin_status kRendezvousTimeoutStatus = 7002;

constexpr int kProcess = 0;
constexpr int kFlush = 1;
constexpr std::size_t kMaxCallCopies = 512;
constexpr int kTextCount = 6;

struct InputCopy {
    unsigned char raw[sizeof(plugin_message_v2)];
    std::string text[kTextCount];
    bool text_null[kTextCount];
    bool nul_after[kTextCount];
    bool payload_null = true;
    std::string payload;
};

struct CallCopy {
    int kind = kProcess;
    std::string tag;
    std::uint64_t count = 0;
    bool inputs_null = false;
    std::vector<InputCopy> inputs;
};

struct ScriptEntry {
    std::uint32_t port;
    const plugin_message_v2* message;
    int flags;  // bit 0: pass a null emit context; bit 1: overwrite texts and payload after emit
};

struct Counts {
    std::uint64_t retains = 0;
    std::uint64_t releases = 0;
};

// One retained input payload waiting in a plugin thread.
struct Held {
    void* owner;
    plugin_release_fn release;
    const unsigned char* data;
    std::uint64_t size;
    std::string copy;  // the bytes at retain time, compared at release
};

// A payload the plugin owns and may hand to the host for adoption.
struct OwnedPayload {
    std::atomic<std::uint64_t> refs{1};
    std::string bytes;
};

// Process-wide probe state. Deliberately leaked: detached plugin threads may still use it while
// the process runs its exit handlers.
struct State {
    std::mutex mutex;
    std::condition_variable changed;

    std::deque<CallCopy> calls;
    std::uint64_t calls_dropped = 0;

    std::vector<ScriptEntry> script[2];
    plugin_status script_status[2] = {0, 0};

    std::map<void*, Counts> counts;

    std::uint64_t unblock_tokens = 0;
    std::uint64_t entered = 0;
    std::uint64_t rendezvous_arrived = 0;

    std::vector<Held> kept;  // "caller" holds, released by fx_release_kept
    std::uint64_t held_now = 0;
    std::uint64_t released_total = 0;
    std::uint64_t release_mismatches = 0;
    std::uint64_t release_generation = 0;  // bumped by fx_release_held
    std::uint64_t releasing_total = 0;  // release calls begun
    long releasing_thread = 0;  // the kernel's id of the thread that began the last one
    bool verify_on_release = true;

    std::uint64_t owned_alive = 0;
    std::uint64_t owned_retain_calls = 0;
    std::uint64_t owned_release_calls = 0;

    bool exit_check_armed = false;
    bool exit_release_first = false;
    std::int64_t exit_timeout_ms = 0;
};

State& state() {
    static State* s = fixture::kept_for_process(new State);
    return *s;
}

bool flag(const std::string& parameters, const char* key) {
    auto value = fixture::param(parameters, key);
    return value && (*value == "true" || *value == "1");
}

std::string text_param(const std::string& parameters, const char* key, const char* fallback) {
    auto value = fixture::param(parameters, key);
    return value ? *value : std::string(fallback);
}

const plugin_string_v2& text_of(const plugin_correlation_v2& c, int field) {
    switch (field) {
        case 0: return c.pipeline_id;
        case 1: return c.run_id;
        case 2: return c.source_id;
        case 3: return c.stream_id;
        case 4: return c.trace_id;
        default: return c.span_id;
    }
}

void copy_out(int kind, const std::string& parameters, const plugin_message_v2* inputs, std::uint64_t count) {
    CallCopy call;
    call.kind = kind;
    call.tag = text_param(parameters, "tag", "");
    call.count = count;
    call.inputs_null = inputs == nullptr;
    if (inputs != nullptr) {
        call.inputs.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const plugin_message_v2& m = inputs[i];
            InputCopy& c = call.inputs[i];
            std::memcpy(c.raw, &m, sizeof c.raw);
            for (int f = 0; f < kTextCount; ++f) {
                const plugin_string_v2& s = text_of(m.correlation, f);
                c.text_null[f] = s.data == nullptr;
                c.nul_after[f] = false;
                if (s.data != nullptr && s.length > 0) {
                    c.text[f].assign(s.data, s.length);
                    c.nul_after[f] = s.data[s.length] == '\0';
                }
            }
            c.payload_null = m.payload.data == nullptr;
            if (m.payload.data != nullptr && m.payload.size > 0) {
                c.payload.assign(static_cast<const char*>(m.payload.data), m.payload.size);
            }
        }
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.push_back(std::move(call));
    if (s.calls.size() > kMaxCallCopies) {
        s.calls.pop_front();
        ++s.calls_dropped;
    }
}

const CallCopy* call_at(std::uint64_t index) {
    State& s = state();
    if (index < s.calls_dropped || index - s.calls_dropped >= s.calls.size()) return nullptr;
    return &s.calls[index - s.calls_dropped];
}

const InputCopy* input_at(std::uint64_t call, std::uint64_t input) {
    const CallCopy* c = call_at(call);
    if (c == nullptr || input >= c->inputs.size()) return nullptr;
    return &c->inputs[input];
}

// Waits on the probe's condition until `ready` holds or `timeout_ms` runs out.
template <class Ready>
bool wait_for(std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms, Ready ready) {
    State& s = state();
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

// --- payloads the plugin owns ------------------------------------------------------------

// Drops one reference; the last one frees the bytes. [any-thread]
void owned_unref(OwnedPayload* payload) {
    if (payload->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.owned_alive;
    }
    s.changed.notify_all();
    delete payload;
}

// The trio handed to the host with an owned payload; both count their calls. [any-thread]
void owned_retain(void* owner) {
    if (owner == nullptr) return;
    static_cast<OwnedPayload*>(owner)->refs.fetch_add(1, std::memory_order_relaxed);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.owned_retain_calls;
}

void owned_release(void* owner) {
    if (owner == nullptr) return;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.owned_release_calls;
    }
    owned_unref(static_cast<OwnedPayload*>(owner));
}

OwnedPayload* new_owned(std::string bytes) {
    auto* payload = new OwnedPayload;
    payload->bytes = std::move(bytes);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.owned_alive;
    return payload;
}

// --- held input payloads -----------------------------------------------------------------

// Releases one held payload on the calling thread, counted and compared with its bytes at retain time.
void release_held_payload(Held& h) {
    State& s = state();
    bool verify;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        verify = s.verify_on_release;
    }
    bool same = !verify || h.size == 0 || std::memcmp(h.data, h.copy.data(), h.size) == 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.releasing_total;
#ifdef __linux__
        s.releasing_thread = static_cast<long>(syscall(SYS_gettid));
#endif
    }
    s.changed.notify_all();
    h.release(h.owner);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.held_now;
        ++s.released_total;
        if (!same) ++s.release_mismatches;
    }
    s.changed.notify_all();
}

// [plugin-thread] Waits as the hold mode says, then releases every payload it holds.
void hold_thread(std::vector<Held> held, std::string mode, std::int64_t hold_us, std::uint64_t generation) {
    State& s = state();
    if (mode == "delay") {
        std::this_thread::sleep_for(std::chrono::microseconds(hold_us));
    } else {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (mode == "forever") {
            s.changed.wait(lock, [] { return false; });
        }
        s.changed.wait(lock, [&] { return s.release_generation != generation; });
    }
    for (Held& h : held) {
        release_held_payload(h);
    }
}

void hold_inputs(const std::string& parameters, const plugin_message_v2* inputs, std::uint64_t count) {
    std::string mode = text_param(parameters, "hold", "");
    if (mode.empty() || inputs == nullptr) return;
    std::vector<Held> held;
    for (std::uint64_t i = 0; i < count; ++i) {
        const plugin_buffer_v2& b = inputs[i].payload;
        if (b.owner == nullptr || b.retain == nullptr || b.release == nullptr) continue;
        b.retain(b.owner);
        Held h{b.owner, b.release, static_cast<const unsigned char*>(b.data), b.size, {}};
        if (b.data != nullptr) h.copy.assign(static_cast<const char*>(b.data), b.size);
        held.push_back(std::move(h));
    }
    if (held.empty()) return;
    State& s = state();
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.held_now += held.size();
        generation = s.release_generation;
        if (mode == "caller") {
            for (Held& h : held) s.kept.push_back(std::move(h));
            return;
        }
    }
    const std::int64_t hold_us = fixture::param_int(parameters, "hold_us",
                                                    fixture::param_int(parameters, "hold_ms", 50) * 1000);
    std::thread(hold_thread, std::move(held), mode, hold_us, generation).detach();
}

// Runs at process exit, after the interpreter has finished: optionally lets the held payloads
// go, then insists that every release has returned. A release that never returns (stuck on an
// interpreter that is gone) ends the process with status 3, so the test sees it.
void exit_check() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.verify_on_release = false;
    if (s.exit_release_first) {
        ++s.release_generation;
        s.changed.notify_all();
    }
    bool done = wait_for(lock, s.exit_timeout_ms, [&] { return s.held_now == 0; });
    if (!done) {
        std::fprintf(stderr, "fixture: %llu held input payloads were not released at exit\n",
                     static_cast<unsigned long long>(s.held_now));
        std::fflush(stderr);
        std::_Exit(3);
    }
}

// --- emissions ---------------------------------------------------------------------------

void fill_output(plugin_message_v2& out, std::uint64_t sequence) {
    std::memset(&out, 0, sizeof out);
    out.struct_size = PLUGIN_MESSAGE_V2_SIZE;
    out.sequence = sequence;
    out.timestamp_ns = static_cast<std::int64_t>(sequence) * 1000;
    out.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    plugin_string_v2* texts[] = {&out.correlation.pipeline_id, &out.correlation.run_id,   &out.correlation.source_id,
                                 &out.correlation.stream_id,   &out.correlation.trace_id, &out.correlation.span_id};
    for (plugin_string_v2* t : texts) t->struct_size = PLUGIN_STRING_V2_SIZE;
    out.payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
    out.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
    out.payload.memory.flags = PLUGIN_MEMORY_HOST_VISIBLE;
}

// Overwrites the bytes an emitted record pointed to, as a plugin that reuses its memory once the
// emit call returned would: whatever the host did not copy (or adopt) shows the damage. The
// memory belongs to the test that registered the record.
void scribble(const plugin_message_v2& m) {
    for (int f = 0; f < kTextCount; ++f) {
        const plugin_string_v2& s = text_of(m.correlation, f);
        if (s.data != nullptr && s.length > 0) std::memset(const_cast<char*>(s.data), '#', s.length);
    }
    if (m.payload.data != nullptr && m.payload.size > 0 && m.payload.size < (std::uint64_t{1} << 32)) {
        std::memset(const_cast<void*>(m.payload.data), '#', m.payload.size);
    }
}

void emit_script(int kind, plugin_emit_v2 emit, void* emit_context) {
    std::vector<ScriptEntry> entries;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        entries.swap(s.script[kind]);
    }
    for (const ScriptEntry& e : entries) {
        emit((e.flags & 1) ? nullptr : emit_context, e.port, e.message);
        if ((e.flags & 2) != 0 && e.message != nullptr) scribble(*e.message);
    }
}

void emit_passthrough(const std::string& parameters, const plugin_message_v2* inputs, std::uint64_t count,
                      plugin_emit_v2 emit, void* emit_context) {
    auto port = static_cast<std::uint32_t>(fixture::param_int(parameters, "out_port", 0));
    bool adopt = flag(parameters, "adopt");
    for (std::uint64_t i = 0; inputs != nullptr && i < count; ++i) {
        if (inputs[i].has_payload == 0) continue;
        plugin_message_v2 out = inputs[i];
        if (!adopt) {
            out.payload.retain = nullptr;
            out.payload.release = nullptr;
        }
        emit(emit_context, port, &out);
    }
}

void emit_source(const std::string& parameters, std::int64_t count, plugin_emit_v2 emit, void* emit_context) {
    bool adopt = flag(parameters, "adopt");
    std::string bytes = text_param(parameters, "payload", "");
    for (std::int64_t i = 0; i < count; ++i) {
        plugin_message_v2 out;
        fill_output(out, static_cast<std::uint64_t>(i));
        OwnedPayload* owned = nullptr;
        if (adopt) {
            owned = new_owned(bytes);
            out.payload.data = owned->bytes.data();
            out.payload.owner = owned;
            out.payload.retain = owned_retain;
            out.payload.release = owned_release;
        } else {
            out.payload.data = bytes.data();
        }
        out.payload.size = bytes.size();
        emit(emit_context, 0, &out);
        // The host took its own reference (or a copy); drop the one made at creation.
        if (owned != nullptr) owned_unref(owned);
    }
}

plugin_status run_emissions(int kind, const std::string& parameters, const plugin_message_v2* inputs,
                            std::uint64_t count, plugin_emit_v2 emit, void* emit_context) {
    std::string mode = text_param(parameters, "mode", "script");
    plugin_status status = static_cast<plugin_status>(fixture::param_int(parameters, "status", 0));
    auto body = [&] {
        if (mode == "script") {
            emit_script(kind, emit, emit_context);
        } else if (mode == "passthrough") {
            if (kind == kProcess) emit_passthrough(parameters, inputs, count, emit, emit_context);
        } else if (mode == "source") {
            std::int64_t n = kind == kProcess ? fixture::param_int(parameters, "count", 1)
                                              : fixture::param_int(parameters, "flush_count", 0);
            emit_source(parameters, n, emit, emit_context);
        }
    };
    const std::int64_t racing = fixture::param_int(parameters, "emit_threads", 0);
    if (racing > 1) {
        std::vector<std::thread> workers;
        for (std::int64_t i = 0; i < racing; ++i) workers.emplace_back(body);
        for (std::thread& worker : workers) worker.join();
    } else if (flag(parameters, "emit_thread")) {
        std::thread worker(body);
        worker.join();
    } else {
        body();
    }
    if (mode == "script") {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        status = s.script_status[kind];
        s.script_status[kind] = 0;
    }
    return status;
}

// Waits inside a call as `block_key` ("block" or "block_flush") and, with `rendezvous`,
// "rendezvous" ask; returns a failure status on timeout.
plugin_status wait_inside(const std::string& parameters, const char* block_key, bool rendezvous) {
    State& s = state();
    if (flag(parameters, block_key)) {
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.entered;
        s.changed.notify_all();
        std::int64_t timeout = fixture::param_int(parameters, "block_timeout_ms", 10000);
        if (!wait_for(lock, timeout, [&] { return s.unblock_tokens > 0; })) return kBlockTimeoutStatus;
        --s.unblock_tokens;
    }
    std::int64_t parties = rendezvous ? fixture::param_int(parameters, "rendezvous", 0) : 0;
    if (parties > 0) {
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.rendezvous_arrived;
        s.changed.notify_all();
        std::int64_t timeout = fixture::param_int(parameters, "block_timeout_ms", 10000);
        auto target = static_cast<std::uint64_t>(parties);
        if (!wait_for(lock, timeout, [&] { return s.rendezvous_arrived >= target; })) {
            return kRendezvousTimeoutStatus;
        }
    }
    return PLUGIN_STATUS_OK;
}

}  // namespace

extern "C" plugin_status fixture_exchange_process(fixture::Node* node, const plugin_message_v2* inputs,
                                                  std::uint64_t count, plugin_emit_v2 emit, void* emit_context) {
    const std::string& parameters = node->parameters;
    copy_out(kProcess, parameters, inputs, count);
    plugin_status waited = wait_inside(parameters, "block", true);
    if (waited != PLUGIN_STATUS_OK) return waited;
    hold_inputs(parameters, inputs, count);
    return run_emissions(kProcess, parameters, inputs, count, emit, emit_context);
}

extern "C" plugin_status fixture_exchange_flush(fixture::Node* node, plugin_emit_v2 emit, void* emit_context) {
    const std::string& parameters = node->parameters;
    copy_out(kFlush, parameters, nullptr, 0);
    plugin_status waited = wait_inside(parameters, "block_flush", false);
    if (waited != PLUGIN_STATUS_OK) return waited;
    return run_emissions(kFlush, parameters, nullptr, 0, emit, emit_context);
}

extern "C" void fixture_exchange_destroy(fixture::Node* node) {
    // All exchange state is process-wide (the probe); nothing is kept per node.
    node->exchange = nullptr;
}

// --- exchange probe, read by tests/exchange_probe.py through ctypes --------------------------

// Forgets call copies, scripts, counters and wait state. Held payloads stay held.
FX_EXPORT void fx_reset(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls_dropped += s.calls.size();
    s.calls.clear();
    for (int k = 0; k < 2; ++k) {
        s.script[k].clear();
        s.script_status[k] = 0;
    }
    s.counts.clear();
    s.unblock_tokens = 0;
    s.entered = 0;
    s.rendezvous_arrived = 0;
    s.release_mismatches = 0;
    s.owned_retain_calls = 0;
    s.owned_release_calls = 0;
}

// Index one past the newest call copy (copies are numbered from the process start).
FX_EXPORT std::uint64_t fx_call_end(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls_dropped + s.calls.size();
}

FX_EXPORT std::uint64_t fx_call_begin(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls_dropped;
}

// -1 when the copy is gone; else 0 process, 1 flush.
FX_EXPORT int fx_call_kind(std::uint64_t call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const CallCopy* c = call_at(call);
    return c ? c->kind : -1;
}

FX_EXPORT std::uint64_t fx_call_input_count(std::uint64_t call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const CallCopy* c = call_at(call);
    return c ? c->count : 0;
}

FX_EXPORT int fx_call_inputs_null(std::uint64_t call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const CallCopy* c = call_at(call);
    return c ? (c->inputs_null ? 1 : 0) : -1;
}

// Copies the call's tag into `out` (up to `capacity` bytes); returns its full length.
FX_EXPORT std::uint64_t fx_call_tag(std::uint64_t call, char* out, std::uint64_t capacity) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const CallCopy* c = call_at(call);
    if (c == nullptr) return 0;
    if (capacity > 0) std::memcpy(out, c->tag.data(), c->tag.size() < capacity ? c->tag.size() : capacity);
    return c->tag.size();
}

// Copies the raw 320-byte record; returns 0 when there is no such input copy.
FX_EXPORT int fx_input_record(std::uint64_t call, std::uint64_t input, void* out) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const InputCopy* c = input_at(call, input);
    if (c == nullptr) return 0;
    std::memcpy(out, c->raw, sizeof c->raw);
    return 1;
}

// Copies correlation text `field` (0 pipeline_id .. 5 span_id) as read through its pointer;
// returns its length, or -1 when there is no such copy. `state_out` gets bit 0 for a null
// pointer and bit 1 when a NUL byte followed the text.
FX_EXPORT std::int64_t fx_input_text(std::uint64_t call, std::uint64_t input, int field, char* out,
                                     std::uint64_t capacity, int* state_out) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const InputCopy* c = input_at(call, input);
    if (c == nullptr || field < 0 || field >= kTextCount) return -1;
    const std::string& t = c->text[field];
    if (capacity > 0) std::memcpy(out, t.data(), t.size() < capacity ? t.size() : capacity);
    *state_out = (c->text_null[field] ? 1 : 0) | (c->nul_after[field] ? 2 : 0);
    return static_cast<std::int64_t>(t.size());
}

// Copies the payload bytes as read through the record's pointer; returns their number, or -1
// when the pointer was null or there is no such copy.
FX_EXPORT std::int64_t fx_input_payload(std::uint64_t call, std::uint64_t input, void* out, std::uint64_t capacity) {
    std::lock_guard<std::mutex> lock(state().mutex);
    const InputCopy* c = input_at(call, input);
    if (c == nullptr || c->payload_null) return -1;
    if (capacity > 0) {
        std::memcpy(out, c->payload.data(), c->payload.size() < capacity ? c->payload.size() : capacity);
    }
    return static_cast<std::int64_t>(c->payload.size());
}

// Queues one emission for the next script-mode call of `kind` (0 process, 1 flush). The record
// must stay valid until that call; `flags` bit 0 passes a null emit context, bit 1 overwrites
// the record's texts and payload bytes right after the emit call returns.
FX_EXPORT void fx_script_emit(int kind, std::uint32_t port, const plugin_message_v2* message, int flags) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script[kind == kFlush ? kFlush : kProcess].push_back({port, message, flags});
}

// Status returned by the next script-mode call of `kind`.
FX_EXPORT void fx_script_status(int kind, plugin_status status) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.script_status[kind == kFlush ? kFlush : kProcess] = status;
}

// Counting retain/release for records the tests build: they count per owner and touch nothing.
FX_EXPORT void fx_count_retain(void* owner) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts[owner].retains;
    }
    s.changed.notify_all();
}

FX_EXPORT void fx_count_release(void* owner) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts[owner].releases;
    }
    s.changed.notify_all();
}

FX_EXPORT std::uint64_t fx_retain_count(void* owner) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counts.find(owner);
    return it == s.counts.end() ? 0 : it->second.retains;
}

FX_EXPORT std::uint64_t fx_release_count(void* owner) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.counts.find(owner);
    return it == s.counts.end() ? 0 : it->second.releases;
}

// Lets one blocked process call go on.
FX_EXPORT void fx_unblock(void) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.unblock_tokens;
    }
    s.changed.notify_all();
}

// Waits until `n` blocking calls have entered (since the last reset); 1 on success.
FX_EXPORT int fx_wait_entered(std::uint64_t n, std::int64_t timeout_ms) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return wait_for(lock, timeout_ms, [&] { return s.entered >= n; }) ? 1 : 0;
}

// Held input payloads: how many are held now, how many were released in total, and how many
// had changed bytes by the time they were released.
FX_EXPORT std::uint64_t fx_held_count(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().held_now;
}

FX_EXPORT std::uint64_t fx_released_count(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().released_total;
}

FX_EXPORT std::uint64_t fx_release_mismatches(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().release_mismatches;
}

// Lets every "signal" holder release what it holds.
FX_EXPORT void fx_release_held(void) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.release_generation;
    }
    s.changed.notify_all();
}

// Releases every "caller" hold on the calling thread (with or without the interpreter lock, as
// the caller holds it); returns how many.
FX_EXPORT std::uint64_t fx_release_kept(void) {
    State& s = state();
    std::vector<Held> kept;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        kept.swap(s.kept);
    }
    for (Held& h : kept) release_held_payload(h);
    return kept.size();
}

// Waits until at least `n` held payloads have been released in total; 1 on success.
FX_EXPORT int fx_wait_released(std::uint64_t n, std::int64_t timeout_ms) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return wait_for(lock, timeout_ms, [&] { return s.released_total >= n; }) ? 1 : 0;
}

// Waits until at least `n` releases of held payloads have begun and the thread of the last one
// sleeps inside it: with the interpreter lock held by the caller (a call through ctypes.PyDLL),
// that thread is then waiting for the lock inside the host's release. Linux only (reads the
// thread's state in /proc); 1 on success, 0 on timeout or elsewhere.
FX_EXPORT int fx_wait_release_blocked(std::uint64_t n, std::int64_t timeout_ms) {
#ifdef __linux__
    State& s = state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long thread;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!wait_for(lock, timeout_ms, [&] { return s.releasing_total >= n; })) return 0;
        thread = s.releasing_thread;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", thread);
    while (std::chrono::steady_clock::now() < deadline) {
        // "tid (name) S ...": the state follows the last ')'. Plain reads, no allocation.
        char text[512];
        const int fd = ::open(path, O_RDONLY);
        if (fd < 0) return 0;
        const ssize_t got = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (got <= 0) return 0;
        text[got] = '\0';
        const char* end = std::strrchr(text, ')');
        if (end != nullptr && end[1] == ' ' && end[2] == 'S') return 1;
        std::this_thread::yield();
    }
#else
    (void)n;
    (void)timeout_ms;
#endif
    return 0;
}

// Waits until at least `n` releases of held payloads have returned (1), or until the thread of
// the last one begun sleeps inside it (2: with the interpreter lock held by the caller, waiting
// for it inside the host's release); 0 on timeout. Linux only for 2 (reads the thread's state in
// /proc); elsewhere only 1 or 0.
FX_EXPORT int fx_wait_release_settled(std::uint64_t n, std::int64_t timeout_ms) {
    State& s = state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long thread = 0;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (!wait_for(lock, timeout_ms, [&] { return s.releasing_total >= n; })) return 0;
        thread = s.releasing_thread;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.released_total >= n) return 1;
        }
#ifdef __linux__
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", thread);
        char text[512];
        const int fd = ::open(path, O_RDONLY);
        if (fd >= 0) {
            const ssize_t got = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            if (got > 0) {
                text[got] = '\0';
                const char* end = std::strrchr(text, ')');
                // Sleeping, and still not returned: not the probe's own mutex (held only briefly).
                if (end != nullptr && end[1] == ' ' && end[2] == 'S') {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    std::lock_guard<std::mutex> lock(s.mutex);
                    if (s.released_total < n) return 2;
                }
            }
        }
#else
        (void)thread;
#endif
        std::this_thread::yield();
    }
    return 0;
}

// Plugin-owned payloads (source mode with adopt): how many are alive, and how many retain and
// release calls the host has made on them.
FX_EXPORT std::uint64_t fx_owned_alive(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().owned_alive;
}

FX_EXPORT std::uint64_t fx_owned_retain_calls(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().owned_retain_calls;
}

FX_EXPORT std::uint64_t fx_owned_release_calls(void) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().owned_release_calls;
}

// Adds `n` to a counter that nothing synchronises but the caller: tests call it only with the
// interpreter lock held (through ctypes.PyDLL), so the lock alone orders the accesses. Returns
// the new value.
FX_EXPORT std::uint64_t fx_unguarded_add(std::uint64_t n) {
    static std::uint64_t counter = 0;
    counter += n;
    return counter;
}

// Arms the exit check once: at process exit (after the interpreter has finished), optionally
// let "signal" holders go, then require every held payload to be released within `timeout_ms`,
// else exit with status 3. Also stops comparing bytes at release, since an interpreter that is
// shutting down may no longer keep them.
FX_EXPORT void fx_arm_exit_check(int release_first, std::int64_t timeout_ms) {
    State& s = state();
    bool first;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        first = !s.exit_check_armed;
        s.exit_check_armed = true;
        s.exit_release_first = release_first != 0;
        s.exit_timeout_ms = timeout_ms;
        s.verify_on_release = false;
    }
    if (first) std::atexit(exit_check);
}
