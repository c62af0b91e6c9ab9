// Nodes that fail the way a process cannot survive: crashes, abort on a thread, exit, a hang; for the isolated node's tests.
//
// Node type "fault": input "in" and output "out" ("bytes", any memory). process emits its input
// record (no retain/release offered, so the host copies), `repeat` times with the sequence
// counting up from the input's and, once the node was opened, the open context's name as its
// source_id; flush emits nothing; both return 0. Parameters (a flat JSON
// object, every key optional):
//   repeat      emissions per process call (default 1)
//   emit_bytes  above 0: each emission's payload is that many bytes of the node's own (all 0x5A)
//               instead of the input's
//   fault_in    "open", "process", "flush", "close" or "destroy": the call that faults
//   fault_call  the number of that call (1 = its first, the default) that faults
//   fault       "segv" (default: a write through a null pointer), "abort_thread" (abort() on
//               a thread the call starts and joins), "exit0" (exit(0)), "hang" (never
//               returns), "illegal" (an undefined instruction), "divide" (an integer division
//               by zero) or "stack" (recursion past the stack's end)
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "varnok_plugin_abi.h"
#include "varnok_plugin_helpers.h"

namespace {

struct Node {
    std::string fault_in;
    std::string fault = "segv";
    double fault_call = 1;
    double repeat = 1;
    double emit_bytes = 0;
    std::string own;  // the payload of emit_bytes, made at create
    std::string opened_as;  // the name of the last open
    double calls[5] = {0, 0, 0, 0, 0};  // open, process, flush, close, destroy
};

const char* const call_names[5] = {"open", "process", "flush", "close", "destroy"};

volatile int* volatile nowhere = nullptr;
volatile int zero = 0;

// Each frame keeps a page of its own, so the recursion reaches the stack's end.
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    // `zero` is never changed: the compiler cannot tell, so it keeps the recursion.
    return zero == 0 ? recurse(depth + 1) + frame[0] : depth;
}

void fault_now(const std::string& how) {
    if (how == "abort_thread") {
        std::thread([] { std::abort(); }).join();
    } else if (how == "exit0") {
        std::exit(0);
    } else if (how == "illegal") {
        __builtin_trap();
    } else if (how == "divide") {
        std::exit(100 / zero);
    } else if (how == "stack") {
        std::exit(recurse(0));
    } else if (how == "hang") {
        for (;;) {
#if defined(_WIN32)
            Sleep(INFINITE);
#else
            pause();
#endif
        }
    }
    *nowhere = 1;
}

// Counts a call of kind `index` and faults when it is the one the parameters name.
void count_call(void* instance, int index) {
    Node* node = static_cast<Node*>(instance);
    node->calls[index] += 1;
    if (node->fault_in == call_names[index] && node->calls[index] == node->fault_call) {
        fault_now(node->fault);
    }
}

extern "C" {

uint64_t fault_port_count(void*) { return 1; }

plugin_status fault_port(void*, uint64_t, plugin_port_desc_v2* desc) {
    varnok_describe_port(desc, "in", "bytes", nullptr, 0);
    return 0;
}

plugin_status fault_output_port(void*, uint64_t, plugin_port_desc_v2* desc) {
    varnok_describe_port(desc, "out", "bytes", nullptr, 0);
    return 0;
}

uint8_t fault_is_source(void*) { return 0; }

plugin_status fault_open(void* instance, const plugin_open_context_v2* context) {
    count_call(instance, 0);
    static_cast<Node*>(instance)->opened_as = context->name;
    return 0;
}

plugin_status fault_process(void* instance, const plugin_message_v2* inputs, uint64_t count, plugin_emit_v2 emit,
                            void* context) {
    count_call(instance, 1);
    const Node* node = static_cast<Node*>(instance);
    for (double i = 0; count == 1 && i < node->repeat; ++i) {
        plugin_message_v2 out = inputs[0];
        if (!node->opened_as.empty()) {
            varnok_set_text(&out.correlation.source_id, node->opened_as.data(), node->opened_as.size());
        }
        out.sequence += static_cast<uint64_t>(i);
        if (!node->own.empty()) {
            out.payload.data = node->own.data();
            out.payload.size = node->own.size();
        }
        out.payload.owner = nullptr;
        out.payload.retain = nullptr;
        out.payload.release = nullptr;
        emit(context, 0, &out);
    }
    return 0;
}

plugin_status fault_flush(void* instance, plugin_emit_v2, void*) {
    count_call(instance, 2);
    return 0;
}

plugin_status fault_close(void* instance) {
    count_call(instance, 3);
    return 0;
}

void fault_destroy(void* instance) {
    count_call(instance, 4);
    delete static_cast<Node*>(instance);
}

}  // extern "C"

std::string text_parameter(const char* json, const char* key, const char* fallback) {
    char text[64];
    size_t length = 0;
    return varnok_param_text(json, key, text, sizeof text, &length) == VARNOK_PARAM_FOUND ? std::string(text, length)
                                                                                          : std::string(fallback);
}

}  // namespace

extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) { return PLUGIN_ABI_VERSION_V2; }

extern "C" VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_features_v2(void) { return PLUGIN_REQUIRED_FEATURES_V2; }

extern "C" VARNOK_PLUGIN_EXPORT plugin_status varnok_plugin_create_v2(uint32_t, const char* node_type,
                                                                      const char* parameters, plugin_node_v2* node) {
    if (std::strcmp(node_type, "fault") != 0) {
        return -22;
    }
    Node* state = new Node;
    state->fault_in = text_parameter(parameters, "fault_in", "");
    state->fault = text_parameter(parameters, "fault", "segv");
    varnok_param_number(parameters, "fault_call", &state->fault_call);
    varnok_param_number(parameters, "repeat", &state->repeat);
    varnok_param_number(parameters, "emit_bytes", &state->emit_bytes);
    state->own.assign(static_cast<std::size_t>(state->emit_bytes), '\x5a');
    node->abi_version = PLUGIN_ABI_VERSION_V2;
    node->instance = state;
    node->input_count = fault_port_count;
    node->output_count = fault_port_count;
    node->input_port = fault_port;
    node->output_port = fault_output_port;
    node->is_source = fault_is_source;
    node->open = fault_open;
    node->process = fault_process;
    node->flush = fault_flush;
    node->close = fault_close;
    node->destroy = fault_destroy;
    return 0;
}
