// The emit contexts the checker hands to process and flush, and its emit callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dynamic_library.hpp"
#include "core/emit.hpp"
#include "core/port_discovery.hpp"
#include "varnok_plugin_abi.h"

namespace plugin_check {

// An adopted payload as it was emitted, kept (as a Python view would keep it) until the end of the
// check, and compared with what it holds when its call returns, at the end and before its release.
struct AdoptedPayload {
    std::string emitted;  // "adopted payload emitted on port 'out' in process call 4"
    std::uint64_t port = 0;
    varnok::host::PayloadBlockRef block;
    std::vector<unsigned char> copy;
    bool changed = false;
};

// One process or flush call's context. Kept until the process ends and marked expired when its
// call returns, so that an emit through it afterwards is found instead of touching freed memory.
struct CallContext {
    std::string call;  // "process call 3", "flush"
    std::thread::id caller = std::this_thread::get_id();  // the thread that makes the call
    std::vector<std::string> output_names;  // a copy: the session may be gone when a late emit comes
    std::vector<std::string> output_types;
    varnok::host::LibraryRef library;
    std::atomic<bool> expired{false};
    std::atomic<int> inside{0};  // emits under way, to see two threads emit at once
    std::atomic<bool> overlapped{false};
    std::mutex mutex;            // guards what follows
    bool rejected = false;
    std::uint64_t emits = 0;
    std::vector<std::uint64_t> per_port;
    std::vector<varnok::host::PendingOutput> pending;
    std::vector<std::unique_ptr<AdoptedPayload>> adopted;
};

class CallContexts {
public:
    // [caller]: on the thread that then makes the call.
    CallContext* open(const std::string& call, const std::vector<varnok::host::PortDescriptor>& outputs,
                      const varnok::host::LibraryRef& library);
    // After the call returned: the context expires, repeated emits on one port are reported, and
    // the outputs are dropped as the host hands them on.
    void expire(CallContext* context);
    bool handed_out(const void* context);
    bool any_handed_out();

    // At the end of the check (the lock stand-in held): every adopted payload compared once more,
    // then each compared and released, as its last view goes.
    void release_adopted();

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<AdoptedPayload>> adopted_;  // of every expired context
    std::set<const void*> known_;
    std::vector<std::unique_ptr<CallContext>> all_;
};

// The plugin_emit_v2 of every process and flush call: the host's checks, plus the misuse only the
// checker can see. [any-thread]: called by the plugin on whatever thread it emits from.
extern "C" void checker_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message) noexcept;

// "'name'" of a plugin text, for findings.
std::string quoted(const std::string& text);

// "output port 2 ('out')", or "output port 7" for an index beyond the node's ports.
std::string output_port_name(const std::vector<std::string>& output_names, std::uint64_t index);

}  // namespace plugin_check
