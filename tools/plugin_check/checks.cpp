// The checks' bodies: the handshake and ports as the host does them, and the node's scripted life under
// the checker's own emit callback, counted input payloads, a stand-in for the interpreter lock and a watchdog.
#include "tools/plugin_check/checks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dynamic_library.hpp"
#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/handshake.hpp"
#include "core/port_discovery.hpp"
#include "core/status_text.hpp"
#include "core/steady_clock.hpp"
#include "tools/plugin_check/text.hpp"
#include "varnok_plugin_abi.h"

namespace plugin_check {

// The names are also keys: run_check compares against them, and fail drops a finding whose
// category is not the running name. A renamed entry must change in those places too. life,
// emit_context and input_payloads run the same script and differ in which findings count.
const CheckInfo check_list[] = {
    {"handshake", "load, version, features, create and the node table"},
    {"ports", "port descriptors, unique names, UTF-8 texts"},
    {"life", "open, process with each optional input absent and present, flush, close, destroy; every emit"},
    {"emit_context", "emits only during their own call and from one thread at a time"},
    {"input_payloads", "every retain of an input payload released once, none after the last"},
    {"close_at_destruction", "close and destroy return while the interpreter lock is held"},
};
// Taken from the array itself, so an added entry is counted without further change.
const std::size_t check_count = sizeof(check_list) / sizeof(check_list[0]);

namespace {

using varnok::host::HostError;
using varnok::host::LibraryRef;
using varnok::host::PendingOutput;
using varnok::host::PortDescriptor;
using varnok::host::PortDirection;

// ---------------------------------------------------------------------------------------------
// Report lines
// ---------------------------------------------------------------------------------------------

std::mutex report_mutex;
std::set<std::string> reported;  // finding keys already written: repeated faults are reported once
// Set once by run_check before the watchdog thread starts and before the plugin is loaded, which
// is why the threads that later read it in fail find it settled.
std::string running_check;
// Guarded by report_mutex, like the set of keys; finish turns it into the exit status.
int finding_count = 0;

void write_line(const std::vector<std::string>& fields) {
    // Holding the mutex over the write keeps lines from different threads whole, and the flush
    // gets each line out even if the plugin then crashes the process.
    std::lock_guard<std::mutex> lock(report_mutex);
    std::fputs((report_line(fields) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A finding of `category` counts only in the check of that name; a null category counts in any.
void fail(const char* category, const std::string& key, const std::string& reason, const std::string& fix) noexcept {
    try {
        std::lock_guard<std::mutex> lock(report_mutex);
        // The category is tested first, so a finding that belongs to another check leaves its key
        // unstored. While life runs, a late-emit of category emit_context is dropped here, whereas
        // a hang, with its null category, counts whatever check is running.
        if ((category != nullptr && running_check != category) || !reported.insert(key).second) {
            return;
        }
        ++finding_count;
        // Written directly and not through write_line, which would lock report_mutex a second time
        // on the same thread; that mutex is not recursive.
        std::fputs((report_line({"FAIL", printable(reason), printable(fix)}) + "\n").c_str(), stdout);
        std::fflush(stdout);
    } catch (...) {
    }
}

void phase(const std::string& what) { write_line({"PHASE", printable(what)}); }

[[noreturn]] void finish() {
    int code;
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        // Status 0 means no finding was counted, 1 at least one. The lock makes a finding that is
        // being written on another thread finish before the count is read.
        code = finding_count == 0 ? 0 : 1;
    }
    std::fflush(stdout);
    // Plugin threads may still run: end without running static destructors under them.
    std::_Exit(code);
}

// ---------------------------------------------------------------------------------------------
// The interpreter lock stand-in and the watchdog
// ---------------------------------------------------------------------------------------------

// Held by the checker's host thread wherever the host holds the interpreter lock (handshake,
// port queries, is_source, last_error, close at destruction, destroy). The release that drops an
// input payload's last reference takes it too, as the host's does to free the Python buffer.
std::recursive_mutex interpreter_lock;
std::atomic<int> releases_waiting{0};

struct LockReleased {
    LockReleased() { interpreter_lock.unlock(); }
    ~LockReleased() { interpreter_lock.lock(); }
};

// Turns a plugin call that does not return within the limit into a finding, then ends the child.
class Watchdog {
public:
    explicit Watchdog(unsigned long limit_ms) : limit_ms_(limit_ms) {
        // Started in the body because the thread uses the mutex and flags, which are initialised
        // by then. It is detached and refers to this object for good, so the Watchdog must not be
        // destroyed while the process runs.
        std::thread([this] { watch(); }).detach();
    }
    void arm(const std::string& call, bool lock_held) {
        std::lock_guard<std::mutex> lock(mutex_);
        call_ = call;
        lock_held_ = lock_held;
        // With a limit of 5000 ms the call has five seconds from here. The notify wakes a thread
        // that is idle or still waiting on an earlier deadline, so that it picks up the new one.
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms_);
        armed_ = true;
        changed_.notify_all();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must follow each armed call that returns; otherwise the old deadline runs out during
        // later work and is reported as a hang of a call that has ended.
        armed_ = false;
        changed_.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (!armed_) {
                // Idle until arm() notifies. A spurious wakeup does no harm, as the loop tests
                // armed_ again.
                changed_.wait(lock);
                continue;
            }
            // Being woken before the deadline means arm() or disarm() ran, or the wakeup was
            // spurious; in each case the state has to be read afresh.
            if (changed_.wait_until(lock, deadline_) == std::cv_status::no_timeout) {
                continue;
            }
            // A timeout alone proves nothing: while this thread was getting the mutex back, the
            // call may have returned, or a new one may have been armed with a later deadline.
            if (!armed_ || std::chrono::steady_clock::now() < deadline_) {
                continue;
            }
            char seconds_text[32];
            std::snprintf(seconds_text, sizeof seconds_text, "%.1f", limit_ms_ / 1000.0);
            const std::string seconds = seconds_text;
            if (lock_held_ && releases_waiting.load() > 0) {
                fail(nullptr, "deadlock",
                     call_ + " did not return within " + seconds +
                         " s while a plugin thread releasing an input payload waits for the interpreter lock, "
                         "which the host holds during this call: under the host it would never return",
                     "do not wait in close or destroy for a thread that may still release an input payload; "
                     "release retained payloads before close returns, or let that thread end on its own");
            } else {
                fail(nullptr, "hang", call_ + " did not return within " + seconds + " s",
                     "make sure the call cannot block indefinitely");
            }
            lock.unlock();
            // Ends the whole child, because a plugin call that is stuck cannot be interrupted from
            // here. The finding just written makes the status 1.
            finish();
        }
    }

    unsigned long limit_ms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string call_;
    bool lock_held_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Created by run_check before any check starts; guarded uses it without a null test.
Watchdog* watchdog = nullptr;

// One plugin call: announced, watched, and made with or without the interpreter lock stand-in.
template <typename Call>
auto guarded(const std::string& what, bool lock_held, Call call) -> decltype(call()) {
    // The line goes out before the call starts, so if the plugin crashes, the last PHASE line
    // names the call that did it.
    phase(what);
    watchdog->arm(what, lock_held);
    // A destructor disarms on every way out, including an exception. It is declared before the
    // lock is released below, so it runs last: the wait to take the lock back is still under the
    // watchdog.
    struct Disarm {
        ~Disarm() { watchdog->disarm(); }
    } disarm;
    if (lock_held) {
        return call();
    }
    LockReleased released;
    return call();
}

// ---------------------------------------------------------------------------------------------
// Counted input payloads
// ---------------------------------------------------------------------------------------------

struct InputPayload {
    std::string label;  // "input payload of process call 2, port 0 ('in')"
    std::vector<unsigned char> bytes;
    std::mutex mutex;
    bool host_reference = true;  // the host's own, dropped when the process call has returned
    bool gone = false;           // the last reference was dropped
    // Retains not yet matched by a release. The host's own reference is kept apart in
    // host_reference, so a release too many shows even while the host still holds the payload.
    std::int64_t plugin_references = 0;
    // Running totals for the unbalanced report; unlike plugin_references they do not go down
    // again.
    std::uint64_t retains = 0;
    std::uint64_t releases = 0;
};

// Never freed: a plugin that misuses an owner must find it still there.
std::mutex payloads_mutex;
// Keyed by the address handed out as owner. Looking the address up lets a bad owner be recognised
// without reading the memory it points to.
std::map<const void*, InputPayload*> payloads;

InputPayload* find_payload(void* owner) {
    // The lock covers only the lookup. The pointer may be used after it is dropped because
    // payloads stay allocated; their counts have a mutex of their own.
    std::lock_guard<std::mutex> lock(payloads_mutex);
    const auto found = payloads.find(owner);
    return found == payloads.end() ? nullptr : found->second;
}

void input_retain(void* owner) noexcept {
    InputPayload* payload = find_payload(owner);
    if (payload == nullptr) {
        fail("input_payloads", "retain-unknown", "retain was called with an owner the host never handed out",
             "pass the `owner` of the buffer whose payload you keep");
        return;
    }
    std::lock_guard<std::mutex> lock(payload->mutex);
    // Once gone is set, a retain is refused and not counted, so a payload does not come back to
    // life and its totals keep showing what happened up to the last reference.
    if (payload->gone) {
        fail("input_payloads", "retain-after-last",
             "retain of the " + payload->label + " after its last release: the host may have freed it already",
             "retain an input payload during the process call that received it, or while you still hold a "
             "reference of your own");
        return;
    }
    // These counts move under the payload's mutex, as plugin threads may retain and release the
    // same payload at once.
    ++payload->plugin_references;
    ++payload->retains;
}

void input_release(void* owner) noexcept {
    InputPayload* payload = find_payload(owner);
    if (payload == nullptr) {
        fail("input_payloads", "release-unknown", "release was called with an owner the host never handed out",
             "pass the `owner` of the buffer whose payload you retained");
        return;
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(payload->mutex);
        // Judged by the plugin's own count, even if the host still has its reference. One retain
        // and two releases during a process call: the first takes the count from 1 to 0, the
        // second lands here and changes nothing.
        if (payload->plugin_references == 0) {
            fail("input_payloads", "second-release",
                 "release of the " + payload->label + " without a retain of its own (a second release): the host "
                 "would free the payload under its other holders",
                 "call release(owner) exactly once for every retain(owner)");
            return;
        }
        --payload->plugin_references;
        ++payload->releases;
        // True only when the host has already let go. After one retain kept past the call, the
        // release brings the count from 1 to 0 with host_reference false, so it is the last; the
        // same release during the call is not, and drop_host_reference settles gone later.
        last = !payload->host_reference && payload->plugin_references == 0;
        payload->gone = last;
    }
    if (last) {
        // The host frees the Python buffer of the last reference under the interpreter lock.
        if (!interpreter_lock.try_lock()) {
            // Counted only when the lock was not free, and for exactly as long as the wait lasts,
            // so that the watchdog sees the releases which are stuck at that moment.
            releases_waiting.fetch_add(1);
            interpreter_lock.lock();
            releases_waiting.fetch_sub(1);
        }
        // Given back at once: the payload stays allocated, and taking the lock serves only to make
        // this thread wait where it would under the host.
        interpreter_lock.unlock();
    }
}

// The host's own reference goes once the process call has returned (the lock stand-in is held).
void drop_host_reference(InputPayload* payload) {
    std::lock_guard<std::mutex> lock(payload->mutex);
    payload->host_reference = false;
    // With nothing retained the payload is gone right away. With one retain left it stays alive
    // until input_release finds the count at zero.
    payload->gone = payload->plugin_references == 0;
}

// ---------------------------------------------------------------------------------------------
// The checker's emit callback
// ---------------------------------------------------------------------------------------------

struct CallContext {
    std::string call;  // "process call 3", "flush"
    // Points into the session of the running check, so it may be read only while that session
    // exists. close_context uses it for port names; the emit callback does not touch it.
    const std::vector<PortDescriptor>* outputs = nullptr;
    LibraryRef library;
    // Atomic because an emit tests it before taking the mutex.
    std::atomic<bool> closed{false};
    // Emits under way on this context; more than one at a time is the concurrent-emit finding.
    std::atomic<int> inside{0};
    std::mutex mutex;
    // Set by the first rejection. Later emits are still numbered but no longer examined.
    bool rejected = false;
    std::uint64_t emits = 0;
    // Accepted emits for each output port. Its size doubles as the port count that an emit's index
    // is checked against.
    std::vector<std::uint64_t> per_port;
    std::vector<PendingOutput> pending;
};

// Every context handed out, kept to the end so that a late emit finds it marked closed.
std::mutex contexts_mutex;
// Holds addresses only, so an unknown emit_context can be looked up before anything is read
// through it.
std::set<const void*> contexts;

// Searching backwards from position 0 can match only at the very start, so a long text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string emit_advice(const std::string& text) {
    namespace t = varnok::host::texts;
    // Fixed texts are compared whole; the undersized and null field texts by prefix, because they
    // carry more after it. A text that matches none of them gets the general advice at the end.
    if (text == t::emit_invalid_message) return "emit a plugin_message_v2 whose struct_size is PLUGIN_MESSAGE_V2_SIZE (320)";
    if (text == t::emit_invalid_port) return "emit only on output port indices below output_count";
    if (text == t::emit_invalid_correlation) return "set correlation.struct_size to PLUGIN_CORRELATION_V2_SIZE (152)";
    if (starts_with(text, t::emit_undersized_field)) return "set struct_size of every correlation text to PLUGIN_STRING_V2_SIZE (24)";
    if (starts_with(text, t::emit_null_field)) return "give every non-empty correlation text a data pointer, or set its length to 0";
    if (text == t::emit_invalid_buffer) return "set payload.struct_size to 120, payload.memory.struct_size to 72 and memory.domain to 0..10 or 255";
    if (text == t::emit_device_only || text == t::emit_visible_without_data) return "point payload.data at host-visible bytes, or emit payload.size 0 for no payload";
    return "emit payloads whose size the host can address";
}

extern "C" void checker_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message) noexcept {
    try {
        if (emit_context == nullptr) {
            // The tests run from what needs no trust in the pointer to what reads through it:
            // null, then known address, then closed. Only after these is the message looked at.
            fail("emit_context", "null-context", "emit with a null emit_context: the host ignores it and the message is lost",
                 "pass the emit_context received with the same process or flush call");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(contexts_mutex);
            if (contexts.count(emit_context) == 0) {
                fail("emit_context", "unknown-context", "emit with an emit_context the host never handed out",
                     "pass the emit_context received with the same process or flush call");
                return;
            }
        }
        // The cast is valid because the address was found in contexts, where new_context puts
        // nothing but CallContext objects that are kept allocated.
        CallContext& context = *static_cast<CallContext*>(emit_context);
        if (context.closed.load()) {
            fail("emit_context", "late-emit",
                 "emit on the context of " + context.call + " after that call returned: the host has freed it by then",
                 "emit only while process or flush runs; a plugin thread may emit only if the call joins it before "
                 "returning");
            return;
        }
        // fetch_add returns the value before the addition: a lone emit gets 0, a second one
        // arriving meanwhile gets 1 and is reported. The overlapping emit then goes on like any
        // other, serialised by the context's mutex.
        if (context.inside.fetch_add(1) != 0) {
            fail("emit_context", "concurrent-emit", "two threads emitted at once on the context of " + context.call,
                 "emit from one thread at a time: serialise your threads' emits with a lock of your own");
        }
        // Gives a second emitting thread the chance to show itself while this emit is inside.
        for (int i = 0; i < 64; ++i) {
            std::this_thread::yield();
        }
        {
            std::lock_guard<std::mutex> lock(context.mutex);
            // Counts every emit that gets this far, also those after a rejection. If two emits are
            // accepted and the next is refused, the finding says emit 3.
            const std::uint64_t number = ++context.emits;
            if (!context.rejected) {
                try {
                    PendingOutput output =
                        varnok::host::accept_emitted(context.per_port.size(), context.library, port_index, message);
                    // Reached only if accept_emitted did not throw, so a rejected emit adds
                    // neither to the port's count nor to the pending outputs.
                    ++context.per_port[port_index];
                    context.pending.push_back(std::move(output));
                } catch (const HostError& error) {
                    // The host fails the whole call with the first rejection and ignores later emits.
                    context.rejected = true;
                    fail("life", "reject:" + error.text(),
                         error.text() + " (emit " + std::to_string(number) + " of " + context.call + ": " +
                             error.detail() + "); the host fails the call with this text",
                         emit_advice(error.text()));
                }
            }
        }
        context.inside.fetch_sub(1);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// The node under test
// ---------------------------------------------------------------------------------------------

struct Session {
    LibraryRef library = varnok::host::new_dynamic_library();
    // Zeroed at the start, so that after a failed handshake a null instance, last_error or destroy
    // shows what create did not fill in.
    plugin_node_v2 node{};
    std::vector<PortDescriptor> inputs;
    std::vector<PortDescriptor> outputs;
    bool is_source = false;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string handshake_advice(const HostError& error) {
    namespace t = varnok::host::texts;
    // Follows the order of the handshake: load, symbols, version, features, create, table. Two
    // texts are matched by prefix; for a missing symbol the rest of the text is the symbol name,
    // which the advice repeats as the function to export.
    const std::string& text = error.text();
    if (text == t::load_failed) return "check the path, that the library is built for this platform, and that its own dependencies can be found";
    if (starts_with(text, t::missing_symbol)) return "export " + text.substr(std::strlen(t::missing_symbol)) + " as extern \"C\" with VARNOK_PLUGIN_EXPORT";
    if (text == t::version_mismatch) return "return PLUGIN_ABI_VERSION_V2 from varnok_plugin_abi_version_v2";
    if (text == t::missing_features) return "report every bit of PLUGIN_REQUIRED_FEATURES_V2 from varnok_plugin_features_v2";
    if (starts_with(text, t::create_refused)) return "accept this node type and parameters, or return the reason from last_error";
    if (text == t::bad_table) return "fill every field of plugin_node_v2 in create: struct_size 112, abi_version PLUGIN_ABI_VERSION_V2, instance and every function but last_error";
    return "see the text above";
}

// The handshake as the host runs it. On failure, reports it (with a refused create's own reason)
// in any check, frees what create left as the host does, and returns false.
bool start_session(Session& session, const CheckTarget& target) {
    // Returns true only with a usable node, which the caller must then destroy. After false the
    // clean-up has already been done here, and the caller must not call destroy for the session.
    phase("handshake");
    try {
        varnok::host::run_handshake(*session.library.get(), target.library.c_str(), target.node_type.c_str(),
                              target.parameters_json.c_str(), session.node);
        return true;
    } catch (const HostError& error) {
        const plugin_node_v2& node = session.node;
        std::string reason = error.text();
        bool reason_not_utf8 = false;
        if (starts_with(error.text(), varnok::host::texts::create_refused)) {
            // The host never asks a refused create for its reason; the checker does.
            reason += " (node type " + quoted(target.node_type) + "; ";
            const char* why = nullptr;
            // A refused create may have left either field null, and last_error needs the instance,
            // so both are tested before the call.
            if (node.instance != nullptr && node.last_error != nullptr) {
                phase("last_error after the refused create");
                why = node.last_error(node.instance);
            }
            if (why != nullptr && why[0] != '\0') {
                // Copies the text into reason at once, because it belongs to the plugin and the
                // node is destroyed further down.
                reason += "the plugin's last_error says: " + quoted(why) + ")";
                reason_not_utf8 = !is_utf8(why, std::strlen(why));
            } else {
                reason += "the plugin gave no reason: fill instance and last_error before refusing to explain it)";
            }
        } else if (!error.detail().empty()) {
            reason += " (" + error.detail() + ")";
        }
        fail(nullptr, "handshake", reason, handshake_advice(error));
        // Reported after the handshake finding, so the reason itself comes first; the invalid
        // bytes are a second fault with a key of its own.
        if (reason_not_utf8) {
            fail(nullptr, "refusal-utf8", "the refused create's last_error text is not valid UTF-8",
                 "return UTF-8 texts from last_error");
        }
        // Only these two failures come after create has run and may have left an instance. The
        // earlier ones, such as a failed load, leave nothing to destroy, and an instance without a
        // destroy function cannot be freed from here.
        if (node.instance != nullptr && node.destroy != nullptr &&
            (starts_with(error.text(), varnok::host::texts::create_refused) || error.text() == varnok::host::texts::bad_table)) {
            phase("destroy after the failed construction");
            node.destroy(node.instance);
        }
        return false;
    } catch (const std::exception& error) {
        fail(nullptr, "handshake", std::string("the handshake failed: ") + error.what(), "see the text above");
        return false;
    }
}

// Port discovery as the host runs it; reports a failure in any check and returns false.
bool discover(Session& session) {
    try {
        phase("input port queries");
        // Input and output ports are asked for one after the other with a PHASE line before each,
        // so a crash inside the plugin's port functions shows which of them was running.
        session.inputs = varnok::host::discover_ports(session.node, PortDirection::input);
        phase("output port queries");
        session.outputs = varnok::host::discover_ports(session.node, PortDirection::output);
        phase("is_source");
        // Only the low byte of the answer decides: 0x01 and 0x101 both mean a source, 0x100 does
        // not.
        session.is_source = (session.node.is_source(session.node.instance) & 0xFF) != 0;
        return true;
    } catch (const HostError& error) {
        // The advice depends on the text: an unknown memory name gets the list of names, every
        // other discovery failure the rules for filling a port descriptor.
        fail(nullptr, "ports", error.text() + (error.detail().empty() ? "" : " (" + error.detail() + ")"),
             error.text() == varnok::host::texts::unknown_memory_domain
                 ? "use one of the memory names of the header (any, cpu, pinned_cpu, shared, ...) or null"
                 : "fill name and type_name of every port, keep struct_size at 40, and return 0 for every index below the count");
        return false;
    } catch (const std::exception& error) {
        fail(nullptr, "ports", std::string("port discovery failed: ") + error.what(), "report a port count the node really has");
        return false;
    }
}

void destroy(Session& session) {
    guarded("destroy", true, [&] { session.node.destroy(session.node.instance); });
}

// A non-zero status of `call`, explained with last_error (asked under the lock stand-in, once).
void check_status(const char* category, Session& session, const std::string& call, plugin_status status) {
    if (status == PLUGIN_STATUS_OK) {
        return;
    }
    // A guarded call of its own, so a last_error that blocks is reported under its own name and
    // not under that of the failed call.
    const std::string text = guarded("last_error after " + call, true,
                                     [&] { return varnok::host::status_error_text(session.node, status); });
    // The key contains the call, so failures of process call 1 and process call 2 both appear. The
    // UTF-8 finding below has one key for all calls and appears once.
    fail(category, "status:" + call, call + " failed: " + text,
         "a node that passes this check should accept synthetic input; if the failure is intended, ignore it");
    if (!is_utf8(text)) {
        fail(category, "last-error-utf8",
             "the last_error text after " + call + " is not valid UTF-8: the host cannot turn it into a Python "
             "string, so the failure surfaces as a decoding error instead",
             "return UTF-8 texts from last_error");
    }
}

// Everything one synthetic input record points to; kept to the end of the child.
struct InputRecord {
    // The plugin's records point straight into these strings, so they must neither change nor move
    // once make_inputs has set the pointers.
    std::string texts[varnok::host::correlation_text_count];
    InputPayload* payload = nullptr;
};

// Records for every input port; optional ports absent when `optional_present` is false.
std::vector<plugin_message_v2> make_inputs(const Session& session, const std::string& call, std::uint64_t number,
                                           bool optional_present, std::vector<InputPayload*>& made) {
    std::vector<plugin_message_v2> records(session.inputs.size());
    for (std::size_t i = 0; i < session.inputs.size(); ++i) {
        const PortDescriptor& port = session.inputs[i];
        plugin_message_v2& record = records[i];
        // Clears every field that is not set below, which gives an absent input its null pointers,
        // zero sizes and has_payload 0.
        std::memset(&record, 0, sizeof record);
        record.struct_size = PLUGIN_MESSAGE_V2_SIZE;
        record.type_id = type_id_hash(port.type_name.data(), port.type_name.size());
        record.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
        record.payload.struct_size = PLUGIN_BUFFER_V2_SIZE;
        record.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
        record.payload.memory.flags = PLUGIN_MEMORY_FLAGS_HOST_WRITTEN;
        // A required port always gets a message. An optional port gets one only if
        // optional_present is true.
        const bool present = !port.optional || optional_present;
        InputRecord* keep = new InputRecord();
        // Runs for absent inputs as well, so every record carries valid struct sizes, whether or
        // not there is a message in it.
        for (std::size_t f = 0; f < varnok::host::correlation_text_count; ++f) {
            plugin_string_v2& text = record.correlation.*varnok::host::correlation_fields[f].field;
            text.struct_size = PLUGIN_STRING_V2_SIZE;
        }
        if (!present) {
            continue;
        }
        keep->texts[0] = "plugin-check";
        keep->texts[1] = "run-1";
        keep->texts[2] = "checker";
        keep->texts[3] = "port-" + std::to_string(i);
        keep->texts[4] = std::to_string(1000 + number);
        // Differs from call to call: process call 3 sends 1003 here, sequence 3 and a timestamp of
        // 3000000 ns, so each call is 1 ms after the one before.
        for (std::size_t f = 0; f < varnok::host::correlation_text_count; ++f) {
            plugin_string_v2& text = record.correlation.*varnok::host::correlation_fields[f].field;
            // An empty text is sent as a null pointer with length 0, and no terminating zero is
            // promised: the length is what counts.
            text.data = keep->texts[f].empty() ? nullptr : keep->texts[f].data();
            text.length = keep->texts[f].size();
        }
        record.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
        record.sequence = number;
        record.timestamp_ns = static_cast<std::int64_t>(number) * 1000000;
        record.monotonic_ns = varnok::host::steady_clock_ns();
        record.has_payload = 1;

        InputPayload* payload = new InputPayload();
        payload->label = "input payload of " + call + ", port " + std::to_string(i) + " (" + quoted(port.name) + ")";
        // Sixteen float32 samples of 0.25: fits audio-like types and any byte-oriented one.
        const unsigned char quarter[4] = {0x00, 0x00, 0x80, 0x3E};
        // Sixteen rounds of four bytes give a payload of 64 bytes. The vector has to be complete
        // before its address goes into the record, as further growth could move the bytes.
        for (int s = 0; s < 16; ++s) {
            payload->bytes.insert(payload->bytes.end(), quarter, quarter + 4);
        }
        {
            std::lock_guard<std::mutex> lock(payloads_mutex);
            // Registered before the plugin sees the record, otherwise its first retain would be
            // reported as an unknown owner.
            payloads[payload] = payload;
        }
        keep->payload = payload;
        made.push_back(payload);
        plugin_buffer_v2& buffer = record.payload;
        buffer.data = payload->bytes.data();
        buffer.size = payload->bytes.size();
        // The buffer and its memory description name the same owner and the same two functions, so
        // a plugin may retain through one and release through the other and the counts still
        // balance.
        buffer.owner = payload;
        buffer.retain = input_retain;
        buffer.release = input_release;
        buffer.memory.size = buffer.size;
        buffer.memory.owner = payload;
        buffer.memory.retain = input_retain;
        buffer.memory.release = input_release;
    }
    return records;
}

CallContext* new_context(Session& session, const std::string& call) {
    CallContext* context = new CallContext();
    context->call = call;
    context->outputs = &session.outputs;
    context->library = session.library;
    // One zero for each output port, so a node without outputs has a port count of 0.
    context->per_port.assign(session.outputs.size(), 0);
    std::lock_guard<std::mutex> lock(contexts_mutex);
    // Inserted once all fields are filled and before the plugin gets the pointer, so the emit
    // callback cannot meet a half-built context.
    contexts.insert(context);
    return context;
}

// After a process or flush call: the context closes, then (lock stand-in held) the outputs are
// dropped as the host hands them on, and repeated emits on one port are reported.
void close_context(CallContext* context) {
    // Set before the mutex is taken: an emit that starts from here on is turned away as late,
    // while one that is just storing its output is waited for.
    context->closed.store(true);
    std::lock_guard<std::mutex> lock(context->mutex);
    for (std::size_t port = 0; port < context->per_port.size(); ++port) {
        const std::uint64_t count = context->per_port[port];
        if (count > 1) {
            // One accepted message on a port is normal; from the second on there is a finding with
            // the total. The key holds only the port, so the same port repeating in a later call
            // is not reported again.
            fail("life", "repeated-port:" + std::to_string(port),
                 context->call + " emitted " + std::to_string(count) + " messages on output port " +
                     std::to_string(port) + " (" + quoted((*context->outputs)[port].name) +
                     "): the host keeps only the last message of a call per port, the others are lost",
                 "emit at most one message per output port in one process or flush call");
        }
    }
    context->pending.clear();
}

plugin_status run_process(Session& session, const std::string& call, std::uint64_t number, bool optional_present,
                          std::vector<InputPayload*>& made) {
    // Kept apart from made, which collects the payloads of all calls: after this call only its own
    // payloads lose the host's reference.
    std::vector<InputPayload*> these;
    std::vector<plugin_message_v2> records = make_inputs(session, call, number, optional_present, these);
    // Records stay readable after the call too, for a plugin that reads them late.
    plugin_message_v2* kept = records.empty() ? nullptr : new plugin_message_v2[records.size()];
    // The copies are shallow: the texts and payloads they point to belong to the InputRecord and
    // InputPayload objects, which outlive the call. With no input ports the plugin gets a null
    // pointer and a count of 0.
    for (std::size_t i = 0; i < records.size(); ++i) {
        kept[i] = records[i];
    }
    CallContext* context = new_context(session, call);
    // The host's reference to each payload stays in place throughout this call, so whatever the
    // plugin retains and releases inside it, no payload can become gone before process returns.
    const plugin_status status = guarded(call, false, [&] {
        return session.node.process(session.node.instance, kept, records.size(), checker_emit, context);
    });
    close_context(context);
    for (InputPayload* payload : these) {
        drop_host_reference(payload);
        made.push_back(payload);
    }
    return status;
}

plugin_status run_flush(Session& session) {
    // Flush gets a context of its own, so an emit through the context of an earlier process call
    // is late even while flush runs.
    CallContext* context = new_context(session, "flush");
    const plugin_status status = guarded("flush", false, [&] {
        return session.node.flush(session.node.instance, checker_emit, context);
    });
    close_context(context);
    return status;
}

// Waits (lock stand-in released) up to `limit_ms` for late releases, then reports what is left.
void report_unbalanced(const std::vector<InputPayload*>& made, unsigned long limit_ms) {
    // A plugin thread blocked in a last release can continue only when this lock is free; without
    // that its further releases would be missed and counted as unbalanced.
    LockReleased released;
    phase("waiting for late releases of input payloads");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
        bool all_gone = true;
        for (InputPayload* payload : made) {
            std::lock_guard<std::mutex> lock(payload->mutex);
            all_gone = all_gone && payload->gone;
        }
        // Tested after each full pass, so there is at least one look even with a limit of 0, and
        // the wait ends as soon as all payloads are gone. With 2000 ms and a sleep of 10 ms there
        // are at most about 200 passes.
        if (all_gone || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint64_t unbalanced = 0;
    std::string first;
    for (InputPayload* payload : made) {
        std::lock_guard<std::mutex> lock(payload->mutex);
        // Looked at afresh, so a payload released since the last pass is not counted.
        if (!payload->gone) {
            // The count is compared before it is raised, so only the first payload found supplies
            // the example in the message, for instance retained 2 times, released 1 times.
            if (unbalanced++ == 0) {
                first = payload->label + ": retained " + std::to_string(payload->retains) + " times, released " +
                        std::to_string(payload->releases) + " times";
            }
        }
    }
    if (unbalanced != 0) {
        fail("input_payloads", "unbalanced",
             std::to_string(unbalanced) + " input payloads still retained after destroy and a wait of " +
                 std::to_string(limit_ms) + " ms (first: " + first + "); the host keeps their Python buffers for good",
             "release(owner) once for every retain(owner), at the latest while destroy runs");
    }
}

// ---------------------------------------------------------------------------------------------
// The checks
// ---------------------------------------------------------------------------------------------

void check_handshake(const CheckTarget& target) {
    Session session;
    if (!start_session(session, target)) {
        return;
    }
    if (session.node.last_error == nullptr) {
        // A note and not a finding, so a node without last_error still ends with status 0.
        write_line({"NOTE", "last_error is null: failures will carry only their status"});
    }
    destroy(session);
}

void check_ports(const CheckTarget& target) {
    Session session;
    if (!start_session(session, target)) {
        return;
    }
    if (discover(session)) {
        // Tells the reader of the report that discovery succeeded and that PORT lines may follow;
        // a node without ports has none.
        write_line({"DISCOVERED"});
        const std::vector<PortDescriptor>* lists[2] = {&session.inputs, &session.outputs};
        for (int d = 0; d < 2; ++d) {
            const char* direction = d == 0 ? "input" : "output";
            // Made anew for each direction, so an input and an output may share a name without a
            // finding.
            std::map<std::string, std::size_t> seen;
            for (std::size_t i = 0; i < lists[d]->size(); ++i) {
                const PortDescriptor& port = (*lists[d])[i];
                write_line({"PORT", direction, std::to_string(i), printable(port.name), printable(port.type_name),
                            port.memory, port.optional ? "1" : "0"});
                const std::string where = std::string(direction) + " port " + std::to_string(i);
                if (!is_utf8(port.name)) {
                    fail(nullptr, "name-utf8:" + where,
                         where + " name " + quoted(port.name) + " is not valid UTF-8: the host has no key for it, so " +
                             (d == 0 ? "its input always counts as absent" : "its outputs are lost"),
                         "name ports in UTF-8");
                }
                if (!is_utf8(port.type_name)) {
                    fail(nullptr, "type-utf8:" + where,
                         where + " (" + quoted(port.name) + ") type text " + quoted(port.type_name) +
                             " is not valid UTF-8: the host's port type views fail on it",
                         "write type texts in UTF-8");
                }
                // emplace leaves an existing entry alone, so later duplicates are compared with
                // the first port of that name: if ports 0, 1 and 2 share one, the findings name 0
                // and 1, then 0 and 2.
                const auto inserted = seen.emplace(port.name, i);
                if (!inserted.second) {
                    fail(nullptr, "duplicate:" + where,
                         std::string(direction) + " ports " + std::to_string(inserted.first->second) + " and " +
                             std::to_string(i) + " are both named " + quoted(port.name) + ": " +
                             (d == 0 ? "the host gives both the message of that one key"
                                     : "the host's result dictionary holds one output per name, so one of them is lost"),
                         "give every " + std::string(direction) + " port a name of its own");
                }
            }
        }
        write_line({"SOURCE", session.is_source ? "1" : "0"});
    }
    // Also reached when discovery failed, as the handshake did produce a node.
    destroy(session);
}

// open, process several times (optional inputs present, then absent), flush, close, destroy.
void check_life(const CheckTarget& target) {
    Session session;
    if (!start_session(session, target) || !discover(session)) {
        return;
    }
    // Used only for the wording of the call names; the alternation itself takes place for every
    // node.
    bool any_optional = false;
    for (const PortDescriptor& port : session.inputs) {
        any_optional = any_optional || port.optional;
    }
    const std::string parameters = target.parameters_json;
    // Zeroed first, so a field not set below reaches the plugin as zero or null. The texts it
    // points to live until the end of this function, past destroy.
    plugin_open_context_v2 open_context{};
    open_context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
    open_context.name = "plugin-check";
    open_context.parameters_json = parameters.c_str();
    open_context.run_dir = ".";
    open_context.device = "auto";
    const plugin_status opened =
        guarded("open", false, [&] { return session.node.open(session.node.instance, &open_context); });
    check_status("life", session, "open", opened);
    std::vector<InputPayload*> made;
    // If open fails, process, flush and close are skipped, but the node exists and still has to be
    // destroyed.
    if (opened == PLUGIN_STATUS_OK) {
        const int calls = 6;
        for (int k = 1; k <= calls; ++k) {
            // Odd calls have the optional inputs and even ones lack them: 1, 3 and 5 with, 2, 4
            // and 6 without. The node thus meets the change in both directions more than once.
            const bool optional_present = (k % 2) == 1;
            std::string call = "process call " + std::to_string(k);
            if (any_optional) {
                call += optional_present ? " (optional inputs present)" : " (optional inputs absent)";
            }
            // run_process is an argument, so it has finished, with its context closed and the
            // host's references dropped, before last_error is asked. A failed call does not stop
            // the loop; the next one is still made.
            check_status("life", session, call,
                         run_process(session, call, static_cast<std::uint64_t>(k), optional_present, made));
        }
        check_status("life", session, "flush", run_flush(session));
        const plugin_status closed = guarded("close", false, [&] { return session.node.close(session.node.instance); });
        check_status("life", session, "close", closed);
    }
    destroy(session);
    // Only the input payload check waits for late releases; the others report nothing about them.
    if (running_check == "input_payloads") {
        // Placed after destroy because releases made there are still in time; 2000 ms are then
        // left for threads that release later.
        report_unbalanced(made, 2000);
    }
}

// The host destroyed with the interpreter lock held while the node is open and retains inputs:
// close and destroy both run lock-held.
void check_close_at_destruction(const CheckTarget& target) {
    Session session;
    if (!start_session(session, target) || !discover(session)) {
        return;
    }
    plugin_open_context_v2 open_context{};
    open_context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
    open_context.name = "plugin-check";
    open_context.parameters_json = target.parameters_json.c_str();
    open_context.run_dir = ".";
    open_context.device = "auto";
    const plugin_status opened =
        guarded("open", false, [&] { return session.node.open(session.node.instance, &open_context); });
    std::vector<InputPayload*> made;
    if (opened == PLUGIN_STATUS_OK) {
        // Two calls with all inputs present give the node payloads to hold on to. Their status is
        // not looked at, because this check is about whether the calls return.
        for (int k = 1; k <= 2; ++k) {
            run_process(session, "process call " + std::to_string(k), static_cast<std::uint64_t>(k), true, made);
        }
        // If close joins a thread that is dropping a last reference, that thread waits for the
        // lock held here, neither side moves, and the watchdog reports the deadlock. A status
        // returned by close is no finding.
        guarded("close at destruction (interpreter lock held)", true,
                [&] { return session.node.close(session.node.instance); });
    }
    destroy(session);
}

}  // namespace

[[noreturn]] void run_check(const std::string& name, const CheckTarget& target) {
    // The name has to be in place before the watchdog thread exists, since fail reads it from
    // there too.
    running_check = name;
    interpreter_lock.lock();
    watchdog = new Watchdog(target.call_limit_ms);
    if (name == "handshake") {
        check_handshake(target);
    } else if (name == "ports") {
        check_ports(target);
    } else if (name == "life" || name == "emit_context" || name == "input_payloads") {
        check_life(target);
    } else if (name == "close_at_destruction") {
        check_close_at_destruction(target);
    } else {
        std::fflush(stdout);
        // An unknown name gets status 3, apart from 0 for no findings and 1 for findings, so a
        // wrong argument is not taken for the result of a check.
        std::_Exit(3);
    }
    // Also reached when a check gave up early, for example after a failed handshake; the finding
    // written then makes the status 1.
    finish();
}

}  // namespace plugin_check
