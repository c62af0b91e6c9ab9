// The isolated node on Windows under test: the same emissions as in process, faults of the node's process as failed calls, no process left behind.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dynamic_library.hpp"
#include "core/error.hpp"
#include "core/handshake.hpp"
#include "varnok_plugin_abi.h"

namespace {

using namespace varnok::host;

const char* const lost = "the node's process ended with ";
const char* const restarted = "; a new process was started and opened again: the node's state was lost";
constexpr plugin_status status_process_lost = -10001;

// CMake's paths of the cross build are Unix paths; wine's drive Z: is the Unix root.
std::string windows_path(const char* path) {
    std::string out = path[0] == '/' ? std::string("Z:") + path : std::string(path);
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

const std::string proxy = windows_path(VARNOK_PROXY_PATH);
const std::string signal_plugin = windows_path(SIGNAL_PLUGIN_PATH);
const std::string stream_plugin = windows_path(STREAM_PLUGIN_PATH);
const std::string fault_plugin = windows_path(FAULT_PLUGIN_PATH);

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The proxy's parameters for the real `library` node `node_type` with `parameters` and `extra` members.
std::string isolated(const char* library, const char* node_type, const std::string& parameters,
                     const std::string& extra = "") {
    return "{\"library\": " + json_text(library) + ", \"node_type\": " + json_text(node_type) +
           ", \"parameters\": " + json_text(parameters) + extra + "}";
}

// One emission as the host would keep it: every field it reads, the payload's bytes copied.
struct Emitted {
    std::uint32_t port = 0;
    std::uint64_t sequence = 0;
    std::int64_t timestamp_ns = 0;
    std::int64_t monotonic_ns = 0;
    std::uint32_t correlation_flags = 0;
    std::string texts[6];
    bool text_null[6] = {};
    std::uint32_t domain = 0;
    std::uint64_t flags = 0;
    std::string payload;

    bool operator==(const Emitted& other) const {
        for (int t = 0; t < 6; ++t) {
            if (texts[t] != other.texts[t] || text_null[t] != other.text_null[t]) {
                return false;
            }
        }
        return port == other.port && sequence == other.sequence && timestamp_ns == other.timestamp_ns &&
               monotonic_ns == other.monotonic_ns && correlation_flags == other.correlation_flags &&
               domain == other.domain && flags == other.flags && payload == other.payload;
    }
};

std::ostream& operator<<(std::ostream& out, const Emitted& e) {
    out << "{port " << e.port << ", sequence " << e.sequence << ", source_id '" << e.texts[2] << "', "
        << e.payload.size() << " payload bytes}";
    return out;
}

// What the emissions of one call left: copies, and the payloads retained for a later look.
struct Collected {
    std::vector<Emitted> emitted;
    std::vector<plugin_buffer_v2> kept;  // retained on emit when `keep` is set
    bool keep = false;
};

extern "C" void collect(void* context, std::uint32_t port, const plugin_message_v2* message) noexcept {
    auto* into = static_cast<Collected*>(context);
    if (message == nullptr) {
        return;
    }
    Emitted e;
    e.port = port;
    e.sequence = message->sequence;
    e.timestamp_ns = message->timestamp_ns;
    e.monotonic_ns = message->monotonic_ns;
    const plugin_correlation_v2& c = message->correlation;
    e.correlation_flags = c.flags;
    const plugin_string_v2* fields[6] = {&c.pipeline_id, &c.run_id,   &c.source_id,
                                         &c.stream_id,   &c.trace_id, &c.span_id};
    for (int t = 0; t < 6; ++t) {
        e.text_null[t] = fields[t]->data == nullptr;
        if (fields[t]->data != nullptr) {
            e.texts[t].assign(fields[t]->data, fields[t]->length);
        }
    }
    e.domain = message->payload.memory.domain;
    e.flags = message->payload.memory.flags;
    if (message->payload.data != nullptr) {
        e.payload.assign(static_cast<const char*>(message->payload.data), message->payload.size);
    }
    if (into->keep && message->payload.retain != nullptr && message->payload.size != 0) {
        message->payload.retain(message->payload.owner);
        into->kept.push_back(message->payload);
    }
    into->emitted.push_back(e);
}

// A node made through the host's own load and handshake.
struct Node {
    LibraryRef library = new_dynamic_library();
    plugin_node_v2 node{};
    bool made = false;
    bool source = false;  // asked once, after the ports

    Node(const char* path, const char* node_type, const std::string& parameters) {
        try {
            run_handshake(*library.get(), path, node_type, parameters.c_str(), node);
            made = true;
            // The host's port discovery: the counts, then each port.
            for (int input = 1; input >= 0; --input) {
                const std::uint64_t count = (input ? node.input_count : node.output_count)(node.instance);
                for (std::uint64_t i = 0; i < count; ++i) {
                    plugin_port_desc_v2 desc{};
                    desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE;
                    EXPECT_EQ((input ? node.input_port : node.output_port)(node.instance, i, &desc), 0);
                }
            }
            source = node.is_source(node.instance) != 0;
        } catch (const HostError& error) {
            ADD_FAILURE() << path << " " << node_type << ": " << error.text() << " " << error.detail();
        }
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { destroy(); }
    void destroy() {
        if (made) {
            node.destroy(node.instance);
            made = false;
        }
    }

    std::string last_error() const {
        const char* text = node.last_error != nullptr ? node.last_error(node.instance) : nullptr;
        return text != nullptr ? text : "";
    }
    plugin_status open(const char* name) {
        plugin_open_context_v2 context{};
        context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
        context.name = name;
        context.parameters_json = "{}";
        context.run_dir = "";
        context.device = "cpu";
        return node.open(node.instance, &context);
    }
    plugin_status process(const std::string& payload, std::uint64_t sequence, Collected& into) {
        plugin_message_v2 input{};
        input.struct_size = PLUGIN_MESSAGE_V2_SIZE;
        input.type_id = 0x1234;
        input.sequence = sequence;
        input.timestamp_ns = 20833;
        input.monotonic_ns = 7;
        input.has_payload = 1;
        plugin_correlation_v2& c = input.correlation;
        c.struct_size = PLUGIN_CORRELATION_V2_SIZE;
        plugin_string_v2* fields[6] = {&c.pipeline_id, &c.run_id, &c.source_id, &c.stream_id, &c.trace_id, &c.span_id};
        const char* texts[6] = {"p", "r", "s", "st", "42", "sp"};
        for (int t = 0; t < 6; ++t) {
            fields[t]->struct_size = PLUGIN_STRING_V2_SIZE;
            fields[t]->data = texts[t];
            fields[t]->length = std::strlen(texts[t]);
        }
        c.flags = 1;
        input.payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
        input.payload.data = payload.data();
        input.payload.size = payload.size();
        input.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
        input.payload.memory.size = payload.size();
        input.payload.memory.flags = 3;
        // A source node has no input ports: no records, as the host calls it.
        return node.process(node.instance, source ? nullptr : &input, source ? 0 : 1, collect, &into);
    }
    plugin_status flush(Collected& into) { return node.flush(node.instance, collect, &into); }
};

// The runners this process has started that still run, by process id.
std::vector<DWORD> live_runners() {
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "CreateToolhelp32Snapshot failed with error " << GetLastError();
        return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _wcsicmp(entry.szExeFile, L"varnok-node-runner.exe") == 0) {
            found.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

std::string floats(std::initializer_list<float> values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(&bytes[0], values.begin(), bytes.size());
    return bytes;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131) >> 3);
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The same emissions in process and isolated
// ---------------------------------------------------------------------------------------------

struct SameCase {
    const char* name;
    const char* library;
    const char* node_type;
    std::string parameters;
    std::string extra;  // more proxy members
    std::string payload;
    bool hold = false;  // every emitted payload held until the node is closed, as a framework may
};

std::ostream& operator<<(std::ostream& out, const SameCase& c) { return out << c.name; }

class SameResults : public ::testing::TestWithParam<SameCase> {};

// is_source, open, two process calls, flush and close; every status, last_error and emission.
struct Outcome {
    std::vector<plugin_status> statuses;
    std::vector<std::string> errors;
    Collected collected;
};

Outcome run(const char* library, const char* node_type, const std::string& parameters, const std::string& payload,
            bool hold) {
    Outcome result;
    result.collected.keep = hold;
    Node node(library, node_type, parameters);
    if (!node.made) {
        return result;
    }
    auto record = [&](plugin_status status) {
        result.statuses.push_back(status);
        result.errors.push_back(status != 0 ? node.last_error() : "");
    };
    result.statuses.push_back(node.source ? 1 : 0);
    result.errors.push_back("");
    record(node.open("n1"));
    record(node.process(payload, 1, result.collected));
    record(node.process(payload.substr(0, payload.size() / 2), 2, result.collected));
    record(node.flush(result.collected));
    record(node.node.close(node.node.instance));
    for (const plugin_buffer_v2& held : result.collected.kept) {
        held.release(held.owner);
    }
    result.collected.kept.clear();
    return result;
}

TEST_P(SameResults, AsInProcess) {
    const SameCase& c = GetParam();
    const Outcome direct = run(c.library, c.node_type, c.parameters, c.payload, c.hold);
    const Outcome proxied = run(proxy.c_str(), c.node_type, isolated(c.library, c.node_type, c.parameters, c.extra),
                                c.payload, c.hold);
    EXPECT_EQ(proxied.statuses, direct.statuses);
    EXPECT_EQ(proxied.errors, direct.errors);
    EXPECT_EQ(proxied.collected.emitted, direct.collected.emitted);
    // Each row shows something: emissions, or a refusal.
    EXPECT_TRUE(!direct.collected.emitted.empty() || (direct.statuses.size() > 2 && direct.statuses[2] != 0));
    EXPECT_TRUE(live_runners().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, SameResults,
    ::testing::Values(
        SameCase{"gain", signal_plugin.c_str(), "gain", "{\"gain\": 0.5}", "", floats({1.0f, -2.0f, 0.25f, 8.0f})},
        SameCase{"gain_refuses_a_partial_sample", signal_plugin.c_str(), "gain", "{\"gain\": 2}", "", "abcdefg"},
        SameCase{"passthrough_adopt", stream_plugin.c_str(), "passthrough", "{\"mode\": \"adopt\"}", "", pattern(4096)},
        SameCase{"passthrough_copy", stream_plugin.c_str(), "passthrough", "{\"mode\": \"copy\"}", "", pattern(333)},
        // Larger than the 1 MiB rings: a mapping of its own each way.
        SameCase{"payload_past_the_rings", stream_plugin.c_str(), "passthrough", "{\"mode\": \"copy\"}",
                 ", \"ring_mib\": 1", pattern(3 << 20)},
        SameCase{"pattern_source", signal_plugin.c_str(), "pattern_source",
                 "{\"samples\": 64, \"messages\": 3, \"run_id\": \"r-1\"}", "", ""},
        SameCase{"checksum_sink", stream_plugin.c_str(), "checksum_sink", "{\"type\": \"bytes\"}", "", pattern(1000)},
        // 400 payloads of 64 KiB held by the host: past the full 1 MiB output ring each has a
        // mapping of its own, more than the channel holds in one batch.
        SameCase{"many_emitted_mappings", fault_plugin.c_str(), "fault", "{\"repeat\": 400, \"emit_bytes\": 65536}",
                 ", \"ring_mib\": 1, \"call_timeout_s\": 60", pattern(64), true},
        SameCase{"fault_node_repeats", fault_plugin.c_str(), "fault", "{\"repeat\": 3}", "", pattern(64)}),
    [](const ::testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Faults of the node's process
// ---------------------------------------------------------------------------------------------

enum class Step { open, process, flush, close };

struct FaultCase {
    const char* name;
    std::string parameters;  // the fault node's
    std::string extra;  // more proxy members
    Step step;  // the call that faults, at its first call
    std::string expected;  // the call's last_error text
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class ProcessFaults : public ::testing::TestWithParam<FaultCase> {};

plugin_status call(Node& node, Step step, Collected& into) {
    switch (step) {
        case Step::open: return node.open("n1");
        case Step::process: return node.process(pattern(64), 1, into);
        case Step::flush: return node.flush(into);
        case Step::close: return node.node.close(node.node.instance);
    }
    return 0;
}

// The call fails with the text, the next call of the node fails with the same text, adopted
// payloads of the lost process stay readable, and no process is left after destroy.
TEST_P(ProcessFaults, FailTheCall) {
    const FaultCase& c = GetParam();
    {
        Node node(proxy.c_str(), "fault", isolated(fault_plugin.c_str(), "fault", c.parameters, c.extra));
        ASSERT_TRUE(node.made);
        Collected kept;
        kept.keep = true;
        const std::string before = pattern(64);
        if (c.step != Step::open) {
            ASSERT_EQ(node.open("n1"), 0);
            ASSERT_EQ(node.process(before, 9, kept), 0) << node.last_error();
        }
        Collected after;
        EXPECT_EQ(call(node, c.step, after), status_process_lost);
        EXPECT_EQ(node.last_error(), c.expected);
        EXPECT_EQ(call(node, c.step, after), status_process_lost);
        EXPECT_EQ(node.last_error(), c.expected);
        EXPECT_EQ(kept.kept.size(), c.step == Step::open ? 0u : 1u);
        for (const plugin_buffer_v2& payload : kept.kept) {
            EXPECT_EQ(std::string(static_cast<const char*>(payload.data), payload.size), before);
            payload.release(payload.owner);
        }
    }
    EXPECT_TRUE(live_runners().empty());
}

const std::string segv = "exception 0xC0000005 (access violation)";

INSTANTIATE_TEST_SUITE_P(
    Faults, ProcessFaults,
    ::testing::Values(
        FaultCase{"crash_in_open", "{\"fault_in\": \"open\"}", "", Step::open, lost + segv + " during open call 1"},
        // The fault node counts its own calls: its second process call is the proxy's second.
        FaultCase{"crash_in_process", "{\"fault_in\": \"process\", \"fault_call\": 2}", "", Step::process,
                  lost + segv + " during process call 2"},
        FaultCase{"crash_in_flush", "{\"fault_in\": \"flush\"}", "", Step::flush, lost + segv + " during flush call 1"},
        FaultCase{"crash_in_close", "{\"fault_in\": \"close\"}", "", Step::close, lost + segv + " during close call 1"},
        FaultCase{"abort_on_a_plugin_thread",
                  "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"abort_thread\"}", "", Step::process,
                  std::string(lost) + "exit status 3 (abort) during process call 2"},
        FaultCase{"illegal_instruction", "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"illegal\"}", "",
                  Step::process,
                  std::string(lost) + "exception 0xC000001D (illegal instruction) during process call 2"},
        FaultCase{"integer_divide_by_zero", "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"divide\"}", "",
                  Step::process,
                  std::string(lost) + "exception 0xC0000094 (integer divide by zero) during process call 2"},
        FaultCase{"stack_overflow", "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"stack\"}", "",
                  Step::process, std::string(lost) + "exception 0xC00000FD (stack overflow) during process call 2"},
        FaultCase{"exit_0", "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"exit0\"}", "", Step::process,
                  std::string(lost) + "exit status 0 during process call 2"},
        FaultCase{"hang_past_the_timeout", "{\"fault_in\": \"process\", \"fault_call\": 2, \"fault\": \"hang\"}",
                  ", \"call_timeout_s\": 1", Step::process,
                  "the node's process was ended after process call 2 ran longer than call_timeout_s (1 s)"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The runner killed from outside (TerminateProcess, exit code 9): the next call fails and says so.
TEST(IsolatedNode, RunnerKilledFromOutside) {
    {
        Node node(proxy.c_str(), "fault", isolated(fault_plugin.c_str(), "fault", "{}"));
        ASSERT_TRUE(node.made);
        Collected collected;
        ASSERT_EQ(node.process(pattern(64), 1, collected), 0) << node.last_error();
        const std::vector<DWORD> runners = live_runners();
        ASSERT_EQ(runners.size(), 1u);
        const HANDLE runner = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, runners[0]);
        ASSERT_NE(runner, nullptr);
        ASSERT_TRUE(TerminateProcess(runner, 9));
        WaitForSingleObject(runner, INFINITE);
        CloseHandle(runner);
        EXPECT_EQ(node.process(pattern(64), 2, collected), status_process_lost);
        EXPECT_EQ(node.last_error(), std::string(lost) + "exit status 9 during process call 2");
    }
    EXPECT_TRUE(live_runners().empty());
}

// destroy hanging in the node's process: call_timeout_s ends it there too, and destroy returns.
TEST(IsolatedNode, HangInDestroy) {
    {
        Node node(proxy.c_str(), "fault",
                  isolated(fault_plugin.c_str(), "fault", "{\"fault_in\": \"destroy\", \"fault\": \"hang\"}",
                           ", \"call_timeout_s\": 0.5"));
        ASSERT_TRUE(node.made);
        EXPECT_EQ(live_runners().size(), 1u);
    }
    EXPECT_TRUE(live_runners().empty());
}

// The runner inherits only what it needs: an inheritable handle of the framework's process
// (here the write end of a pipe) does not reach it, so closing this process's copy ends the pipe.
TEST(IsolatedNode, RunnerInheritsOnlyItsChannel) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    {
        Node node(proxy.c_str(), "fault", isolated(fault_plugin.c_str(), "fault", "{}"));
        ASSERT_TRUE(node.made);
        ASSERT_EQ(live_runners().size(), 1u);
        CloseHandle(write_end);
        DWORD waiting = 0;
        // With no write end left anywhere the pipe is broken; a runner holding one keeps it open.
        EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    CloseHandle(read_end);
}

// "restart": "on-crash": the failed call says the state was lost; the new process was opened
// again with the last open context and serves the next call.
TEST(IsolatedNode, RestartOnCrash) {
    {
        Node node(proxy.c_str(), "fault",
                  isolated(fault_plugin.c_str(), "fault", "{\"fault_in\": \"process\", \"fault_call\": 2}",
                           ", \"restart\": \"on-crash\""));
        ASSERT_TRUE(node.made);
        ASSERT_EQ(node.open("opened-before"), 0);
        Collected collected;
        ASSERT_EQ(node.process(pattern(64), 1, collected), 0) << node.last_error();
        const std::vector<DWORD> first = live_runners();
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(node.process(pattern(64), 2, collected), status_process_lost);
        EXPECT_EQ(node.last_error(), lost + segv + " during process call 2" + restarted);
        // The new node counts from 1 again: its second call would fault, its first does not.
        collected.emitted.clear();
        EXPECT_EQ(node.process(pattern(64), 3, collected), 0) << node.last_error();
        ASSERT_EQ(collected.emitted.size(), 1u);
        EXPECT_EQ(collected.emitted[0].texts[2], "opened-before");
        const std::vector<DWORD> second = live_runners();
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(second, first);
    }
    EXPECT_TRUE(live_runners().empty());
}

// The runner is in a job, whose closing kills it: the framework's process ending for any
// reason closes the job's last handle.
TEST(IsolatedNode, RunnerIsInAJob) {
    Node node(proxy.c_str(), "fault", isolated(fault_plugin.c_str(), "fault", "{}"));
    ASSERT_TRUE(node.made);
    const std::vector<DWORD> runners = live_runners();
    ASSERT_EQ(runners.size(), 1u);
    const HANDLE runner = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, runners[0]);
    ASSERT_NE(runner, nullptr);
    BOOL in_job = FALSE;
    EXPECT_TRUE(IsProcessInJob(runner, nullptr, &in_job)) << GetLastError();
    EXPECT_TRUE(in_job);
    node.destroy();
    EXPECT_EQ(WaitForSingleObject(runner, 0), WAIT_OBJECT_0);
    CloseHandle(runner);
}

// The handles this process holds: the system's count, or where that answers 0 (wine) the
// entries of the system's handle list that are this process's.
std::size_t handle_count() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) {
        return count;
    }
    struct Entry {
        void* object;
        ULONG_PTR process;
        ULONG_PTR handle;
        ULONG access;
        USHORT creator_back_trace;
        USHORT object_type;
        ULONG attributes;
        ULONG reserved;
    };
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG extended_handle_information = 64;
    std::vector<unsigned char> buffer(1 << 20);
    ULONG needed = 0;
    LONG status = 0;
    while (query != nullptr &&
           (status = query(extended_handle_information, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
               static_cast<LONG>(0xC0000004)) {  // the buffer is too small
        buffer.resize(buffer.size() * 2);
    }
    if (query == nullptr || status != 0) {
        ADD_FAILURE() << "no handle count: NtQuerySystemInformation returned " << std::hex << status;
        return 0;
    }
    ULONG_PTR entries = 0;
    std::memcpy(&entries, buffer.data(), sizeof entries);
    const auto* entry = reinterpret_cast<const Entry*>(buffer.data() + 2 * sizeof(ULONG_PTR));
    std::size_t mine = 0;
    for (ULONG_PTR i = 0; i < entries; ++i) {
        mine += entry[i].process == GetCurrentProcessId() ? 1 : 0;
    }
    return mine;
}

// The views of shared memory mapped into this process.
std::size_t mapped_views() {
    std::size_t views = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<unsigned char*>(nullptr); VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
        if (region.Type == MEM_MAPPED && region.AllocationBase == region.BaseAddress) {
            ++views;
        }
    }
    return views;
}

// Many nodes made, used with payloads in the rings and past them, and destroyed: every one's
// runner gone, and no handle or mapped view piling up in this process.
TEST(IsolatedNode, CreateProcessDestroyCycles) {
    auto cycle = [] {
        Node node(proxy.c_str(), "passthrough",
                  isolated(stream_plugin.c_str(), "passthrough", "{\"mode\": \"copy\"}", ", \"ring_mib\": 1"));
        ASSERT_TRUE(node.made);
        Collected collected;
        ASSERT_EQ(node.process(pattern(100), 1, collected), 0) << node.last_error();
        ASSERT_EQ(node.process(pattern(2 << 20), 2, collected), 0) << node.last_error();
        ASSERT_EQ(collected.emitted.size(), 2u);
    };
    cycle();  // what the first node makes once for the process
    const std::size_t handles_before = handle_count();
    EXPECT_NE(handles_before, 0u);
    const std::size_t views_before = mapped_views();
    for (int i = 0; i < 25; ++i) {
        cycle();
    }
    EXPECT_TRUE(live_runners().empty());
    EXPECT_EQ(handle_count(), handles_before);
    EXPECT_EQ(mapped_views(), views_before);
}

// ---------------------------------------------------------------------------------------------
// The framework's process ending while its node's process runs
// ---------------------------------------------------------------------------------------------

// This program started again with --hold: it makes a node, writes its runner's process id on
// its standard output and waits to be killed, the node never destroyed.
int hold_a_node() {
    Node node(proxy.c_str(), "fault", isolated(fault_plugin.c_str(), "fault", "{}"));
    std::printf("%lu\n", live_runners().empty() ? 0ul : static_cast<unsigned long>(live_runners()[0]));
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

TEST(IsolatedNode, RunnerEndsWithTheFramework) {
    wchar_t self[32768];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, 32768), 0u);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --hold";
    PROCESS_INFORMATION framework{};
    ASSERT_TRUE(CreateProcessW(self, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &framework));
    CloseHandle(write_end);
    CloseHandle(framework.hThread);
    char text[32] = {};
    DWORD got = 0;
    ReadFile(read_end, text, sizeof text - 1, &got, nullptr);
    CloseHandle(read_end);
    const DWORD runner_id = static_cast<DWORD>(std::strtoul(text, nullptr, 10));
    ASSERT_NE(runner_id, 0u) << "the framework's process made no runner";
    const HANDLE runner = OpenProcess(SYNCHRONIZE, FALSE, runner_id);
    ASSERT_NE(runner, nullptr);
    // Killed from outside: nothing of the framework's process runs after this.
    TerminateProcess(framework.hProcess, 9);
    WaitForSingleObject(framework.hProcess, INFINITE);
    CloseHandle(framework.hProcess);
    // A liveness bound, not a timing check: the runner ends by itself or the test fails.
    EXPECT_EQ(WaitForSingleObject(runner, 60000), WAIT_OBJECT_0);
    CloseHandle(runner);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) {
        return hold_a_node();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
