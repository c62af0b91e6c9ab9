// The input payloads the checker hands to process: counted retains and releases, and the records that carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/correlation_fields.hpp"
#include "core/port_discovery.hpp"
#include "tools/plugin_check/guarded_memory.hpp"
#include "varnok_plugin_abi.h"

namespace plugin_check {

class Checker;

struct InputPayload {
    std::string label;  // "input payload of process call 2, port 0 ('in')"
    GuardedRegion* region = nullptr;   // the bytes, or null when no mapping could be had:
    std::vector<unsigned char> bytes;  // then here, unguarded
    std::mutex mutex;            // guards what follows
    bool host_reference = true;  // the host's own, dropped when the process call has returned
    bool gone = false;           // the last reference was dropped
    std::int64_t plugin_references = 0;
    std::uint64_t retains = 0;
    std::uint64_t releases = 0;
};

// What one input port carries in one process call.
struct PortInput {
    bool present = true;
    std::vector<unsigned char> bytes;
};

// Everything one process call's input records point to: the records, their texts and payloads,
// each in a guarded region of its own (read-only during the call, inaccessible after it unless a
// retained payload), or in the vectors below when no mapping could be had.
struct InputRecords {
    plugin_message_v2* records = nullptr;
    std::size_t count = 0;
    GuardedRegion* record_region = nullptr;
    std::vector<plugin_message_v2> unguarded_records;
    std::vector<InputPayload*> payloads;
    std::vector<GuardedRegion*> text_regions;
    std::vector<std::string> texts;  // unguarded correlation texts
};

// Every payload handed out, kept until the process ends: a plugin that misuses an owner late must
// find it still there.
class InputPayloads {
public:
    // Records for every input port of one process call, with what `contents` gives each port.
    InputRecords& make_records(const std::vector<varnok::host::PortDescriptor>& inputs, const std::string& call,
                               std::uint64_t number, const std::vector<PortInput>& contents);
    // Just before the call: everything it is handed becomes read-only.
    void call_begins(InputRecords& records);
    // After the process call returned (the lock stand-in held): the host drops its own references,
    // and what the plugin did not retain becomes inaccessible.
    void call_returned(InputRecords& records);
    InputPayload* find(const void* owner);
    bool any_handed_out();

    // Waits (lock stand-in released) up to `limit_ms` for late releases, then reports what is left.
    void report_unbalanced(Checker& checker, unsigned long limit_ms);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<InputPayload>> all_;
    std::vector<std::unique_ptr<InputRecords>> records_;
};

// The retain and release of every input payload. [any-thread], with or without the lock stand-in.
extern "C" void input_retain(void* owner) noexcept;
extern "C" void input_release(void* owner) noexcept;

}  // namespace plugin_check
