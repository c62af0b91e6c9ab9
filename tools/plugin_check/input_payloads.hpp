// The input payloads the checker hands to process: counted retains and releases, and the records that carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/correlation_fields.hpp"
#include "core/port_discovery.hpp"
#include "varnok_plugin_abi.h"

namespace plugin_check {

class Checker;

struct InputPayload {
    std::string label;  // "input payload of process call 2, port 0 ('in')"
    std::vector<unsigned char> bytes;
    std::mutex mutex;            // guards what follows
    bool host_reference = true;  // the host's own, dropped when the process call has returned
    bool gone = false;           // the last reference was dropped
    std::int64_t plugin_references = 0;
    std::uint64_t retains = 0;
    std::uint64_t releases = 0;
};

// Everything one process call's input records point to.
struct InputRecords {
    std::vector<plugin_message_v2> records;
    std::vector<InputPayload*> payloads;
    std::vector<std::string> texts;  // correlation texts, six per input port
};

// Every payload handed out, kept until the process ends: a plugin that misuses an owner late must
// find it still there.
class InputPayloads {
public:
    // Records for every input port of one process call; optional ports absent unless
    // `optional_present`. The records stay readable after the call, for a plugin that reads late.
    InputRecords& make_records(const std::vector<varnok::host::PortDescriptor>& inputs, const std::string& call,
                               std::uint64_t number, bool optional_present);
    // After the process call returned (the lock stand-in held): the host drops its own references.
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
