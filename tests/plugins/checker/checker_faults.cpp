// Plugin nodes that each make one mistake the host cannot see, for varnok-plugin-check's tests.
//
// Node types (parameters are ignored but for delay_ms):
//   late_emit              emits, during each process call, on the context of the call before it
//   late_emit_thread       each process call starts a detached thread that emits on the call's
//                          context delay_ms after the node's next call began (so always after the
//                          process call returned; the last process call's thread after flush began)
//   late_emit_loop         process call 1 starts a thread that, once the next call began, emits on
//                          call 1's context again and again until destroy begins
//   late_emit_after_failure every process call fails; its last_error starts a thread that emits on
//                          that call's context 1 ms later, while the checker goes on to the next call
//   late_double_release    each process call retains its input payload and starts a detached thread
//                          that releases it twice once the node's next call began
//   fail_null_text         open fails with status 5; last_error returns null
//   fail_empty_text        every process call fails with status -1; last_error returns ""
//   racing_emit            two threads emit at once on one context (both joined before returning)
//   null_context           emits with a null emit context
//   double_release         retains an input payload once and releases it twice
//   retain_after_release   retains, in each process call, the payload of the call before it, whose
//                          last reference has gone
//   close_joins_releaser   a worker thread holds every input payload until close, which then waits
//                          for the worker to release them: a close that hangs when the host's
//                          destruction holds the interpreter lock
//   emit_null_trace_id     emits a trace_id of length 3 with a null data pointer
//   emit_short_message     emits a message whose struct_size is 100
//   write_payload          casts away const and writes into its input payload
//   write_record           writes into its input record (the sequence)
//   write_text             writes into its input's trace_id text
//   read_payload_late      keeps the input's data pointer without a retain and reads it in the next call
//   read_record_late       keeps the input record's address and reads it in the next call
//   read_text_late         keeps the trace_id text's pointer and reads it in the next call
//   read_after_release     retains the payload, releases it in the next call, then reads it
//   read_past_end          reads sixteen float32 samples whatever the payload's size
//   batch_without_retain   keeps each input record (texts and payload trio, no retain) and emits the
//                          last one from flush, as a batching node that forgot the retain would
//   adopt_stack            emits an adopted payload that points into its stack, with retain and
//                          release that do nothing
//   adopt_reused           emits one heap buffer adopted in every call and rewrites it in the next
//   adopt_changed_in_call  emits an adopted buffer, then changes it before returning
//   retain_read_later      (correct) retains each payload, reads it in the next call, then releases it
//   adopt_stable           (correct) emits adopted heap bytes, unchanged until their release
//   strict_format          accepts only payloads that begin with "VNK1" (an author's fixture file)
//   optional_subsets       inputs "in", and "a" and "b" optional; emits one byte: bit 0 set when "a"
//                          was present, bit 1 when "b" was
//   shared_last_error      fails 1-byte and 333-byte payloads with texts naming the size, kept per
//                          node (and cleared by a call that succeeds)
//   thread_last_error      (correct) the same, its text kept per thread
//   stale_last_error       fails an empty payload with "empty payload", and a 1-byte one without
//                          setting a text of its own
//   last_error_on_stack    fails a 1-byte payload with a text formatted into a stack buffer
//   emit_text_not_utf8     emits a span_id that is not UTF-8
//   late_source_emit       a source node (no input) whose flush starts a thread that emits on the
//                          flush's context 50 ms after destroy began: only the settle wait sees it
//   two_emits_in_flush     a source node whose flush emits twice on its one port
//   crash                  process reads through a bad pointer
//   hang                   process never returns
//   hang_create            create never returns
// Every node has the input "in" (none for racing_emit, null_context, late_source_emit and
// two_emits_in_flush; optional_subsets has three) and the output "out".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varnok_plugin_abi.h"

namespace {

// What a detached thread shares with the node: how many node calls have begun. Outlives the node.
struct CallCount {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t begun = 0;
    std::atomic<bool> destroyed{false};
};

// Counts one node call beginning, waking the threads that wait for it.
void call_begins(const std::shared_ptr<CallCount>& calls) {
    {
        std::lock_guard<std::mutex> lock(calls->mutex);
        ++calls->begun;
    }
    calls->changed.notify_all();
}

// [detached thread] Waits until a node call after call number `after` has begun.
void wait_for_next_call(const std::shared_ptr<CallCount>& calls, std::uint64_t after) {
    std::unique_lock<std::mutex> lock(calls->mutex);
    calls->changed.wait(lock, [&] { return calls->begun > after; });
}

std::uint64_t calls_begun(const std::shared_ptr<CallCount>& calls) {
    std::lock_guard<std::mutex> lock(calls->mutex);
    return calls->begun;
}

// A block of the library's own, never freed (views of it may outlive every node), kept reachable
// from a global so that leak checks of a host process that loads this library do not report it.
std::vector<unsigned char>& library_block(std::size_t size) {
    static std::mutex mutex;
    static auto* blocks = new std::vector<std::vector<unsigned char>*>();
    std::lock_guard<std::mutex> lock(mutex);
    blocks->push_back(new std::vector<unsigned char>(size, 0));
    return *blocks->back();
}

struct Node {
    std::string kind;
    bool has_input = true;
    // late_emit
    void* previous_context = nullptr;
    plugin_emit_v2 previous_emit = nullptr;
    // retain_after_release
    plugin_buffer_v2 previous_payload{};
    // close_joins_releaser
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::vector<plugin_buffer_v2> held;
    std::thread worker;
    // late_emit_thread, late_double_release
    std::shared_ptr<CallCount> calls = std::make_shared<CallCount>();
    unsigned long delay_ms = 0;
    // The memory mistakes: what the previous call handed over.
    const plugin_message_v2* previous_records = nullptr;
    const void* previous_data = nullptr;
    std::uint64_t previous_size = 0;
    const char* previous_text = nullptr;
    plugin_message_v2 batched{};
    bool have_batched = false;
    // adopt_reused, adopt_changed_in_call: memory of the library's own, which outlives the node
    // (the views may), so that only its changes are wrong.
    std::vector<unsigned char>& reused = library_block(64);
    // The last_error nodes.
    std::string error;
    const char* error_on_stack = nullptr;
};

thread_local std::string thread_error;

// The text of shared_last_error and thread_last_error for a payload of `size` bytes, or null.
const char* size_error(std::uint64_t size) {
    return size == 1     ? "a payload of 1 byte is too short"
           : size == 333 ? "a payload of 333 bytes is not whole records"
                         : nullptr;
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
plugin_status fail_with_stack_text(Node* node) {
    char text[64];
    std::snprintf(text, sizeof text, "payload of %d byte is too short", 1);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    node->error_on_stack = text;  // the mistake (which GCC sees too): gone once this returns
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    return -22;
}

// An adopted payload's trio for memory the node manages itself: the host's retain and release
// change nothing, which is what the adopt_* nodes get wrong or, for adopt_stable, right.
void no_op(void*) {}

// adopt_stable's bytes: one heap block per emit, freed at its release.
void free_block(void* owner) { delete[] static_cast<unsigned char*>(owner); }

// Reads every byte, as a node that uses the data would; the sum keeps the reads.
unsigned sum_of(const void* data, std::uint64_t size) {
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(data);
    unsigned sum = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

void fill_message(plugin_message_v2& message, std::uint64_t sequence) {
    std::memset(&message, 0, sizeof message);
    message.struct_size = PLUGIN_MESSAGE_V2_SIZE;
    message.sequence = sequence;
    message.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    plugin_string_v2* texts[] = {&message.correlation.pipeline_id, &message.correlation.run_id,
                                 &message.correlation.source_id,   &message.correlation.stream_id,
                                 &message.correlation.trace_id,    &message.correlation.span_id};
    for (plugin_string_v2* text : texts) {
        text->struct_size = PLUGIN_STRING_V2_SIZE;
    }
    message.payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
    message.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
}

void emit_adopted(plugin_emit_v2 emit, void* context, const void* data, std::uint64_t size, void* owner,
                  plugin_release_fn release) {
    plugin_message_v2 message;
    fill_message(message, 0);
    message.payload.data = data;
    message.payload.size = size;
    message.payload.owner = owner;
    message.payload.retain = no_op;
    message.payload.release = release;
    emit(context, 0, &message);
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
void emit_from_stack(plugin_emit_v2 emit, void* context) {
    unsigned char on_stack[256];
    std::memset(on_stack, 0x5A, sizeof on_stack);
    emit_adopted(emit, context, on_stack, sizeof on_stack, nullptr, no_op);
}


std::uint64_t input_count(void* instance) {
    const Node* node = static_cast<Node*>(instance);
    return node->kind == "optional_subsets" ? 3 : node->has_input ? 1 : 0;
}
std::uint64_t output_count(void*) { return 1; }

plugin_status input_port(void*, std::uint64_t index, plugin_port_desc_v2* desc) {
    const char* const names[] = {"in", "a", "b"};
    desc->name = names[index < 3 ? index : 0];
    desc->type_name = "bytes";
    desc->optional = index == 0 ? 0 : 1;
    return PLUGIN_STATUS_OK;
}

plugin_status output_port(void*, std::uint64_t, plugin_port_desc_v2* desc) {
    desc->name = "out";
    desc->type_name = "bytes";
    return PLUGIN_STATUS_OK;
}

std::uint8_t is_source(void* instance) { return static_cast<Node*>(instance)->has_input ? 0 : 1; }

// [worker] Holds the payloads it is given until close, then releases them.
void release_at_close(Node* node) {
    std::unique_lock<std::mutex> lock(node->mutex);
    node->changed.wait(lock, [node] { return node->closing; });
    for (const plugin_buffer_v2& buffer : node->held) {
        buffer.release(buffer.owner);
    }
    node->held.clear();
}

plugin_status open(void* instance, const plugin_open_context_v2*) {
    Node* node = static_cast<Node*>(instance);
    call_begins(node->calls);
    if (node->kind == "fail_null_text") {
        return 5;
    }
    if (node->kind == "close_joins_releaser" && !node->worker.joinable()) {
        node->closing = false;
        node->worker = std::thread(release_at_close, node);
    }
    return PLUGIN_STATUS_OK;
}

plugin_status process(void* instance, const plugin_message_v2* inputs, std::uint64_t count, plugin_emit_v2 emit,
                      void* emit_context) {
    Node* node = static_cast<Node*>(instance);
    call_begins(node->calls);
    const plugin_buffer_v2* payload = count > 0 && inputs[0].has_payload ? &inputs[0].payload : nullptr;
    plugin_message_v2 out;
    fill_message(out, 1);

    if (node->kind == "late_emit_after_failure") {
        node->previous_context = emit_context;
        node->previous_emit = emit;
        return -1;
    }
    if (node->kind == "late_emit_loop" && calls_begun(node->calls) == 2) {
        std::thread([calls = node->calls, after = calls_begun(node->calls), emit, emit_context] {
            wait_for_next_call(calls, after);
            plugin_message_v2 late;
            fill_message(late, 9);
            while (!calls->destroyed.load()) {
                emit(emit_context, 0, &late);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
    } else if (node->kind == "late_emit_thread") {
        std::thread([calls = node->calls, after = calls_begun(node->calls), delay = node->delay_ms, emit,
                     emit_context] {
            wait_for_next_call(calls, after);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            plugin_message_v2 late;
            fill_message(late, 9);
            emit(emit_context, 0, &late);
        }).detach();
    } else if (node->kind == "late_double_release" && payload != nullptr) {
        payload->retain(payload->owner);
        std::thread([calls = node->calls, after = calls_begun(node->calls), held = *payload] {
            wait_for_next_call(calls, after);
            held.release(held.owner);
            held.release(held.owner);
        }).detach();
    } else if (node->kind == "fail_empty_text") {
        return -1;
    } else if (node->kind == "late_emit") {
        if (node->previous_context != nullptr) {
            node->previous_emit(node->previous_context, 0, &out);
        }
        node->previous_context = emit_context;
        node->previous_emit = emit;
    } else if (node->kind == "racing_emit") {
        // The threads keep step: neither begins an emit more than one ahead of the other, so that
        // however the machine schedules them, their emits stay interleaved rather than one
        // thread's all running before the other's first.
        std::mutex mutex;
        std::condition_variable changed;
        int begun[2] = {0, 0};
        auto body = [&](int self) {
            plugin_message_v2 mine;
            fill_message(mine, 2);
            for (int i = 0; i < 200; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return begun[1 - self] >= i; });
                    ++begun[self];
                }
                changed.notify_all();
                emit(emit_context, 0, &mine);
            }
        };
        std::thread first(body, 0);
        std::thread second(body, 1);
        first.join();
        second.join();
    } else if (node->kind == "null_context") {
        emit(nullptr, 0, &out);
    } else if (node->kind == "double_release" && payload != nullptr) {
        payload->retain(payload->owner);
        payload->release(payload->owner);
        payload->release(payload->owner);
    } else if (node->kind == "retain_after_release" && payload != nullptr) {
        if (node->previous_payload.retain != nullptr) {
            node->previous_payload.retain(node->previous_payload.owner);
        }
        node->previous_payload = *payload;
    } else if (node->kind == "close_joins_releaser" && payload != nullptr) {
        payload->retain(payload->owner);
        std::lock_guard<std::mutex> lock(node->mutex);
        node->held.push_back(*payload);
    } else if (node->kind == "emit_null_trace_id") {
        out.correlation.trace_id.length = 3;
        emit(emit_context, 0, &out);
    } else if (node->kind == "emit_short_message") {
        out.struct_size = 100;
        emit(emit_context, 0, &out);
    } else if (node->kind == "write_payload" && payload != nullptr && payload->size > 0) {
        const_cast<unsigned char*>(static_cast<const unsigned char*>(payload->data))[0] = 'A';
    } else if (node->kind == "write_record" && count > 0) {
        const_cast<plugin_message_v2*>(inputs)[0].sequence = 99;
    } else if (node->kind == "write_text" && count > 0 && inputs[0].correlation.trace_id.length > 0) {
        const_cast<char*>(inputs[0].correlation.trace_id.data)[0] = '7';
    } else if (node->kind == "read_payload_late" && payload != nullptr) {
        if (node->previous_data != nullptr) {
            sum_of(node->previous_data, node->previous_size);
        }
        node->previous_data = payload->data;
        node->previous_size = payload->size;
    } else if (node->kind == "read_record_late" && count > 0) {
        if (node->previous_records != nullptr) {
            volatile std::uint64_t sequence = node->previous_records[0].sequence;
            (void)sequence;
        }
        node->previous_records = inputs;
    } else if (node->kind == "read_text_late" && count > 0) {
        if (node->previous_text != nullptr) {
            sum_of(node->previous_text, 1);
        }
        node->previous_text = inputs[0].correlation.trace_id.data;
    } else if (node->kind == "read_after_release" && payload != nullptr) {
        if (node->previous_payload.release != nullptr) {
            node->previous_payload.release(node->previous_payload.owner);
            sum_of(node->previous_payload.data, node->previous_payload.size);
        }
        payload->retain(payload->owner);
        node->previous_payload = *payload;
    } else if (node->kind == "read_past_end" && payload != nullptr) {
        sum_of(payload->data, 16 * sizeof(float));
    } else if (node->kind == "batch_without_retain" && count > 0) {
        node->batched = inputs[0];
        node->have_batched = true;
    } else if (node->kind == "adopt_stack") {
        emit_from_stack(emit, emit_context);
    } else if (node->kind == "adopt_reused") {
        std::memset(node->reused.data(), static_cast<int>(calls_begun(node->calls)), node->reused.size());
        emit_adopted(emit, emit_context, node->reused.data(), node->reused.size(), nullptr, no_op);
    } else if (node->kind == "adopt_changed_in_call") {
        std::memset(node->reused.data(), 1, node->reused.size());
        emit_adopted(emit, emit_context, node->reused.data(), node->reused.size(), nullptr, no_op);
        node->reused[3] = 2;
    } else if (node->kind == "retain_read_later" && payload != nullptr) {
        if (node->previous_payload.release != nullptr) {
            sum_of(node->previous_payload.data, node->previous_payload.size);
            node->previous_payload.release(node->previous_payload.owner);
        }
        payload->retain(payload->owner);
        node->previous_payload = *payload;
    } else if (node->kind == "adopt_stable") {
        unsigned char* block = new unsigned char[64];
        std::memset(block, 0x33, 64);
        emit_adopted(emit, emit_context, block, 64, block, free_block);
    } else if (node->kind == "strict_format" && payload != nullptr) {
        if (payload->size < 4 || std::memcmp(payload->data, "VNK1", 4) != 0) {
            return 22;
        }
    } else if (node->kind == "optional_subsets" && count == 3) {
        unsigned char present = static_cast<unsigned char>((inputs[1].has_payload ? 1 : 0) |
                                                           (inputs[2].has_payload ? 2 : 0));
        out.payload.data = &present;
        out.payload.size = 1;
        emit(emit_context, 0, &out);
    } else if ((node->kind == "shared_last_error" || node->kind == "thread_last_error") && payload != nullptr) {
        std::string& error = node->kind == "shared_last_error" ? node->error : thread_error;
        const char* text = size_error(payload->size);
        error = text != nullptr ? text : "";
        return text != nullptr ? -22 : PLUGIN_STATUS_OK;
    } else if (node->kind == "stale_last_error" && payload != nullptr) {
        if (payload->size == 0) {
            node->error = "empty payload";
            return -22;
        }
        if (payload->size == 1) {
            return -22;  // the mistake: the text of the failure before
        }
    } else if (node->kind == "last_error_on_stack" && payload != nullptr && payload->size == 1) {
        return fail_with_stack_text(node);
    } else if (node->kind == "emit_text_not_utf8") {
        out.correlation.span_id.data = "span\xff";
        out.correlation.span_id.length = 5;
        emit(emit_context, 0, &out);
    } else if (node->kind == "crash") {
        volatile std::uintptr_t address = static_cast<std::uintptr_t>(std::strtoul("16", nullptr, 10));
        return *reinterpret_cast<volatile plugin_status*>(address);
    } else if (node->kind == "hang") {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return PLUGIN_STATUS_OK;
}

plugin_status flush(void* instance, plugin_emit_v2 emit, void* emit_context) {
    Node* node = static_cast<Node*>(instance);
    call_begins(node->calls);
    if (node->kind == "late_source_emit") {
        // open, process calls and flush have begun; close is next, then destroy.
        std::thread([calls = node->calls, after = calls_begun(node->calls) + 1, emit, emit_context] {
            wait_for_next_call(calls, after);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            plugin_message_v2 late;
            fill_message(late, 9);
            emit(emit_context, 0, &late);
        }).detach();
    } else if (node->kind == "two_emits_in_flush") {
        plugin_message_v2 out;
        fill_message(out, 1);
        emit(emit_context, 0, &out);
        emit(emit_context, 0, &out);
    }
    if (node->kind == "batch_without_retain" && node->have_batched) {
        // The mistake: the record, its texts and its payload were the last call's.
        emit(emit_context, 0, &node->batched);
        node->have_batched = false;
    }
    return PLUGIN_STATUS_OK;
}

void stop_worker(Node* node) {
    if (!node->worker.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(node->mutex);
        node->closing = true;
    }
    node->changed.notify_all();
    node->worker.join();  // the mistake: the worker's release may need what the caller holds
}

plugin_status close(void* instance) {
    call_begins(static_cast<Node*>(instance)->calls);
    stop_worker(static_cast<Node*>(instance));
    return PLUGIN_STATUS_OK;
}

const char* last_error(void* instance) {
    const Node* node = static_cast<Node*>(instance);
    const std::string& kind = node->kind;
    if (kind == "late_emit_after_failure" && node->previous_context != nullptr) {
        std::thread([emit = node->previous_emit, context = node->previous_context] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            plugin_message_v2 late;
            fill_message(late, 9);
            emit(context, 0, &late);
        }).detach();
        return "always fails";
    }
    if (kind == "shared_last_error" || kind == "stale_last_error") {
        return node->error.c_str();
    }
    if (kind == "thread_last_error") {
        return thread_error.c_str();
    }
    if (kind == "last_error_on_stack") {
        return node->error_on_stack;
    }
    return kind == "fail_empty_text" ? "" : kind == "strict_format" ? "not a VNK1 payload" : nullptr;
}

void destroy(void* instance) {
    Node* node = static_cast<Node*>(instance);
    call_begins(node->calls);
    node->calls->destroyed.store(true);
    stop_worker(node);
    if ((node->kind == "retain_read_later" || node->kind == "read_after_release") &&
        node->previous_payload.release != nullptr) {
        node->previous_payload.release(node->previous_payload.owner);
    }
    delete node;
}

const char* const kinds[] = {"late_emit",
                             "late_emit_thread",
                             "late_double_release",
                             "fail_null_text",
                             "fail_empty_text",
                             "racing_emit",
                             "null_context",
                             "double_release",
                             "retain_after_release",
                             "close_joins_releaser",
                             "emit_null_trace_id",
                             "emit_short_message",
                             "crash",
                             "hang",
                             "hang_create",
                             "write_payload",
                             "write_record",
                             "write_text",
                             "read_payload_late",
                             "read_record_late",
                             "read_text_late",
                             "read_after_release",
                             "read_past_end",
                             "batch_without_retain",
                             "adopt_stack",
                             "adopt_reused",
                             "adopt_changed_in_call",
                             "retain_read_later",
                             "adopt_stable",
                             "strict_format",
                             "optional_subsets",
                             "shared_last_error",
                             "thread_last_error",
                             "stale_last_error",
                             "last_error_on_stack",
                             "emit_text_not_utf8",
                             "late_source_emit",
                             "two_emits_in_flush",
                             "late_emit_loop",
                             "late_emit_after_failure"};

// The number after "delay_ms": in the parameters, or 0.
unsigned long delay_parameter(const char* parameters_json) {
    const char* at = parameters_json != nullptr ? std::strstr(parameters_json, "\"delay_ms\":") : nullptr;
    return at != nullptr ? std::strtoul(at + std::strlen("\"delay_ms\":"), nullptr, 10) : 0;
}

}  // namespace

extern "C" {

VARNOK_PLUGIN_EXPORT std::uint32_t varnok_plugin_abi_version_v2(void) { return PLUGIN_ABI_VERSION_V2; }

VARNOK_PLUGIN_EXPORT std::uint32_t varnok_plugin_features_v2(void) { return PLUGIN_REQUIRED_FEATURES_V2; }

VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(std::uint32_t, const char* node_type,
                                                           const char* parameters_json, plugin_node_v2* table) {
    const std::string kind = node_type;
    bool known = false;
    for (const char* name : kinds) {
        known = known || kind == name;
    }
    if (!known) {
        return 404;
    }
    while (kind == "hang_create") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Node* node = new Node();
    node->kind = kind;
    node->delay_ms = delay_parameter(parameters_json);
    node->has_input = kind != "racing_emit" && kind != "null_context" && kind != "late_source_emit" &&
                      kind != "two_emits_in_flush";
    table->abi_version = PLUGIN_ABI_VERSION_V2;
    table->instance = node;
    table->input_count = input_count;
    table->output_count = output_count;
    table->input_port = input_port;
    table->output_port = output_port;
    table->is_source = is_source;
    table->open = open;
    table->process = process;
    table->flush = flush;
    table->close = close;
    table->last_error = last_error;
    table->destroy = destroy;
    return PLUGIN_STATUS_OK;
}

}  // extern "C"
