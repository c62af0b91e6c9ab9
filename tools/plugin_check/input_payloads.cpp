// The input_payloads check family: every retain answered by one release, none after the last, none without a retain.
#include "tools/plugin_check/input_payloads.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "core/input_records.hpp"
#include "core/steady_clock.hpp"
#include "tools/plugin_check/call_contexts.hpp"
#include "tools/plugin_check/checker.hpp"

namespace plugin_check {

using varnok::host::PortDescriptor;

namespace {

constexpr CheckId family = CheckId::input_payloads;

// `all` owns the new payload and the caller gets a plain pointer. That address stays the same when
// the vector grows, which matters because fill_payload hands it to the plugin as the owner.
// make_records holds mutex_ around this call.
InputPayload* new_payload(std::vector<std::unique_ptr<InputPayload>>& all, std::string label, const std::string& call,
                          const std::string& port_name, const std::vector<unsigned char>& bytes) {
    std::unique_ptr<InputPayload> payload(new InputPayload());
    payload->label = std::move(label);
    payload->region = new_region(RegionKind::payload, bytes.size(), call,
                                 {"input payload of port " + quoted(port_name)});
    if (payload->region != nullptr) {
        // An empty vector's data may be null, which memcpy must not be given even for zero bytes.
        if (!bytes.empty()) {
            std::memcpy(payload->region->data, bytes.data(), bytes.size());
        }
    } else {
        // No mapping could be had: the payload keeps an ordinary copy, so retains and releases are
        // still counted but accesses are not watched.
        payload->bytes = bytes;
    }
    all.push_back(std::move(payload));
    return all.back().get();
}

void fill_payload(plugin_buffer_v2& buffer, InputPayload* payload) {
    buffer.struct_size = PLUGIN_BUFFER_V2_SIZE;
    if (payload->region != nullptr) {
        buffer.data = payload->region->data;
        buffer.size = payload->region->size;
    } else {
        // An empty vector's data may be null; a payload's never is.
        buffer.data = payload->bytes.empty() ? static_cast<const void*>(&payload->bytes) : payload->bytes.data();
        buffer.size = payload->bytes.size();
    }
    // The payload's own address is the owner; input_retain and input_release get it back from the
    // plugin and look it up by that address.
    buffer.owner = payload;
    buffer.retain = input_retain;
    buffer.release = input_release;
    varnok::host::fill_memory(buffer.memory, buffer);
}

}  // namespace

// Builds one record for each input port, matching `contents` to ports by position. The result
// stays writable until call_begins, and the reference stays good while records_ grows because the
// vector holds pointers.
InputRecords& InputPayloads::make_records(const std::vector<PortDescriptor>& inputs, const std::string& call,
                                          std::uint64_t number, const std::vector<PortInput>& contents) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.emplace_back(new InputRecords());
    InputRecords& made = *records_.back();
    made.count = inputs.size();
    if (!inputs.empty()) {
        std::vector<std::string> labels;
        for (const PortDescriptor& port : inputs) {
            labels.push_back("input record of port " + quoted(port.name));
        }
        // One label per port, in record order, together with the size of a record lets label_at
        // turn a fault's offset into the port it belongs to.
        made.record_region = new_region(RegionKind::records, inputs.size() * sizeof(plugin_message_v2), call,
                                        std::move(labels), sizeof(plugin_message_v2));
        if (made.record_region != nullptr) {
            made.records = reinterpret_cast<plugin_message_v2*>(made.record_region->data);
        } else {
            made.unguarded_records.resize(inputs.size());
            made.records = made.unguarded_records.data();
        }
    }
    // Reserved for the case that all texts end up here. The records get pointers into these
    // strings, and if the vector had to grow, the bytes of short strings would move and leave
    // those pointers dangling.
    made.texts.reserve(inputs.size() * varnok::host::correlation_text_count);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const PortDescriptor& port = inputs[i];
        plugin_message_v2& record = made.records[i];
        std::memset(&record, 0, sizeof record);
        varnok::host::fill_absent(record, port.type_name);
        // A port without contents keeps its record, in the state fill_absent gave it, so record i
        // still belongs to port i.
        if (i >= contents.size() || !contents[i].present) {
            continue;
        }
        // The order must match correlation_fields, which the loop below walks with the same index.
        // For port 0 of call 3 the fourth and fifth texts are "port-0" and "1003".
        const std::string texts[varnok::host::correlation_text_count] = {
            "plugin-check", "run-1", "checker", "port-" + std::to_string(i), std::to_string(1000 + number), ""};
        for (std::size_t f = 0; f < varnok::host::correlation_text_count; ++f) {
            const std::string& text = texts[f];
            plugin_string_v2& field = record.correlation.*varnok::host::correlation_fields[f].field;
            // An empty text needs no guard. It takes the same path as a failed mapping: the string
            // is stored in made.texts, which gives a valid pointer even for size 0.
            GuardedRegion* region = text.empty() ? nullptr
                                                 : new_region(RegionKind::text, text.size(), call,
                                                              {std::string("input text ") +
                                                               varnok::host::correlation_fields[f].name + " of port " +
                                                               quoted(port.name)});
            if (region != nullptr) {
                std::memcpy(region->data, text.data(), text.size());
                made.text_regions.push_back(region);
                varnok::host::set_string(field, reinterpret_cast<const char*>(region->data), text.size());
            } else {
                made.texts.push_back(text);
                varnok::host::set_string(field, made.texts.back().data(), made.texts.back().size());
            }
        }
        record.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
        record.sequence = number;
        // One millisecond per call number, so call 3 carries 3000000 ns in every run, unlike the
        // clock reading on the next line.
        record.timestamp_ns = static_cast<std::int64_t>(number) * 1000000;
        record.monotonic_ns = varnok::host::steady_clock_ns();
        record.has_payload = 1;
        // This longer label names the call and is used in the retain and release findings; the
        // region has its own, shorter label for memory findings.
        InputPayload* payload = new_payload(all_,
                                            "input payload of " + call + ", port " + std::to_string(i) + " (" +
                                                quoted(port.name) + ")",
                                            call, port.name, contents[i].bytes);
        made.payloads.push_back(payload);
        fill_payload(record.payload, payload);
    }
    return made;
}

// Comes after make_records and before the plugin is called. Parts that got no region are skipped,
// as ordinary memory cannot be protected.
void InputPayloads::call_begins(InputRecords& records) {
    if (records.record_region != nullptr) {
        protect_for_call(*records.record_region);
    }
    for (GuardedRegion* region : records.text_regions) {
        protect_for_call(*region);
    }
    for (InputPayload* payload : records.payloads) {
        if (payload->region != nullptr) {
            protect_for_call(*payload->region);
        }
    }
}

void InputPayloads::call_returned(InputRecords& records) {
    for (InputPayload* payload : records.payloads) {
        // A thread of the plugin may release the payload at this very moment. Dropping the host's
        // reference and looking at the plugin's under one lock means that either this code or
        // input_release sees the count run out, never both and never neither.
        std::lock_guard<std::mutex> lock(payload->mutex);
        payload->host_reference = false;
        payload->gone = payload->plugin_references == 0;
        if (payload->region != nullptr) {
            // Needs the namespace because this method has the same name. A payload the plugin
            // still holds stays readable; one without references is closed.
            plugin_check::call_returned(*payload->region, !payload->gone);
        }
    }
    // Texts and records are closed in any case, even when the plugin retained the payload that
    // came with them.
    for (GuardedRegion* region : records.text_regions) {
        plugin_check::call_returned(*region, false);
    }
    if (records.record_region != nullptr) {
        plugin_check::call_returned(*records.record_region, false);
    }
}

// Compares addresses and never follows `owner`, so a made-up or null value from the plugin just
// gives null.
InputPayload* InputPayloads::find(const void* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<InputPayload>& payload : all_) {
        if (payload.get() == owner) {
            return payload.get();
        }
    }
    return nullptr;
}

bool InputPayloads::any_handed_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !all_.empty();
}

void InputPayloads::report_unbalanced(Checker& checker, unsigned long limit_ms) {
    std::vector<InputPayload*> payloads;
    {
        // The pointers are copied so that mutex_ is free during the wait. The releases being
        // waited for go through find(), which needs it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::unique_ptr<InputPayload>& payload : all_) {
            payloads.push_back(payload.get());
        }
    }
    LockReleased released(checker);
    checker.phase("waiting for late releases of input payloads");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
        // Assumed until a payload says otherwise, so with no payloads at all the wait ends at
        // once. The deadline is tested after the look, so a limit of 0 still checks every payload
        // once.
        bool all_gone = true;
        for (InputPayload* payload : payloads) {
            std::lock_guard<std::mutex> lock(payload->mutex);
            all_gone = all_gone && payload->gone;
        }
        if (all_gone || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The payloads are looked at again rather than taken from the loop, so a release that arrives
    // just after the deadline still counts.
    std::uint64_t unbalanced = 0;
    std::string first;
    for (InputPayload* payload : payloads) {
        std::lock_guard<std::mutex> lock(payload->mutex);
        // The count rises only for payloads not yet gone, and the comparison uses the value before
        // the increment. With two of three outstanding, `unbalanced` ends at 2 and `first`
        // describes the earlier one.
        if (!payload->gone && unbalanced++ == 0) {
            first = payload->label + ": retained " + std::to_string(payload->retains) + " times, released " +
                    std::to_string(payload->releases) + " times";
        }
    }
    if (unbalanced != 0) {
        checker.fail(family, "unbalanced",
                     std::to_string(unbalanced) + " input payloads still retained after destroy and a wait of " +
                         std::to_string(limit_ms) + " ms (first: " + first +
                         "); the host keeps their Python buffers for good",
                     "release(owner) once for every retain(owner), at the latest while destroy runs");
    }
}

// Called by the plugin through the buffer, with nothing but the owner, so the checker has to come
// from Checker::current().
extern "C" void input_retain(void* owner) noexcept {
    Checker& checker = Checker::current();
    InputPayload* payload = checker.payloads.find(owner);
    if (payload == nullptr) {
        checker.fail(family, "retain-unknown", "retain was called with an owner the host never handed out",
                     "pass the `owner` of the buffer whose payload you keep");
        return;
    }
    std::lock_guard<std::mutex> lock(payload->mutex);
    // Tested before counting, so a retain that comes too late is reported and does not bring the
    // payload back to life. The counter can still be read because the InputPayload outlives its
    // last release.
    if (payload->gone) {
        checker.fail(family, "retain-after-last-release",
                     "retain of the " + payload->label +
                         " after its last release: the host has given the buffer back to Python and freed its "
                         "count by then",
                     "retain an input payload during the process call that received it, or while you still hold a "
                     "reference of your own");
        return;
    }
    // The first counter falls again with each release and decides when the payload is gone;
    // `retains` only grows and serves the report of unbalanced payloads.
    ++payload->plugin_references;
    ++payload->retains;
}

extern "C" void input_release(void* owner) noexcept {
    Checker& checker = Checker::current();
    InputPayload* payload = checker.payloads.find(owner);
    if (payload == nullptr) {
        checker.fail(family, "release-unknown", "release was called with an owner the host never handed out",
                     "pass the `owner` of the buffer whose payload you retained");
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(payload->mutex);
        // Has to come before the test for zero references: after the last release both conditions
        // hold, and this order picks the message about a second release.
        if (payload->gone) {
            checker.fail(family, "release-after-last-release",
                         "release of the " + payload->label +
                             " after its last release (a second release): the host has freed the payload's count by "
                             "then, so under the host this release writes to freed memory",
                         "call release(owner) exactly once for every retain(owner)");
            return;
        }
        // Here only the host's reference is left. Returning before the decrement also keeps the
        // count from going below zero.
        if (payload->plugin_references == 0) {
            checker.fail(family, "release-without-retain",
                         "release of the " + payload->label +
                             " with no retain of its own left: under the host it drops the host's own reference, "
                             "so the buffer goes back to Python while the call may still read it",
                         "call release(owner) exactly once for every retain(owner), never without one");
            return;
        }
        --payload->plugin_references;
        ++payload->releases;
        // A release during the call is never the last, since the host's reference is still there;
        // call_returned then marks the payload gone. Retained once and released after the call,
        // the count goes from 1 to 0 with no host reference, and this is the last.
        last = !payload->host_reference && payload->plugin_references == 0;
        payload->gone = last;
        if (last && payload->region != nullptr) {
            // Done under the payload's mutex, so it cannot overlap with call_returned changing the
            // protection of the same region.
            last_release(*payload->region);
        }
    }
    // Done after the payload's mutex is given up, so any waiting in there does not hold up other
    // threads using this payload.
    if (last) {
        checker.take_lock_for_last_release();
    }
}

}  // namespace plugin_check
