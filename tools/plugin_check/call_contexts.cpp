// The emit_context check family: each context valid only during its own call and used by one thread at a time.
#include "tools/plugin_check/call_contexts.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/error.hpp"
#include "tools/plugin_check/checker.hpp"
#include "tools/plugin_check/text.hpp"

namespace plugin_check {

using varnok::host::HostError;
using varnok::host::PortDescriptor;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string output_port_name(const std::vector<std::string>& output_names, std::uint64_t index) {
    std::string name = "output port " + std::to_string(index);
    if (index < output_names.size()) {
        name += " (" + quoted(output_names[index]) + ")";
    }
    return name;
}

CallContext* CallContexts::open(const std::string& call, const std::vector<PortDescriptor>& outputs,
                                const varnok::host::LibraryRef& library) {
    std::unique_ptr<CallContext> context(new CallContext());
    context->call = call;
    for (const PortDescriptor& port : outputs) {
        context->output_names.push_back(port.name);
        context->output_types.push_back(port.type_name);
    }
    context->library = library;
    context->per_port.assign(outputs.size(), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    known_.insert(context.get());
    all_.push_back(std::move(context));
    return all_.back().get();
}

bool CallContexts::handed_out(const void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_.count(context) != 0;
}

bool CallContexts::any_handed_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !all_.empty();
}

namespace {

// Reports the first change of an adopted payload's bytes since its emit, once per payload.
void compare(AdoptedPayload& adopted, const char* when) {
    if (adopted.changed) {
        return;
    }
    const unsigned char* now = static_cast<const unsigned char*>(adopted.block->data);
    std::size_t at = 0;
    while (at < adopted.copy.size() && now[at] == adopted.copy[at]) {
        ++at;
    }
    if (at == adopted.copy.size()) {
        return;
    }
    adopted.changed = true;
    Checker::current().fail(
        CheckId::adopted_payloads, "changed:" + std::to_string(adopted.port),
        adopted.emitted + " changed after the emit (first differing byte at offset " + std::to_string(at) +
            "), found " + when + ": under the host the Python view of it shows other bytes than the node emitted",
        "keep adopted bytes valid and unchanged until the host's release(owner); emit with null retain and release "
        "(a copy) when the memory is reused or lives on the stack");
}

}  // namespace

void CallContexts::release_adopted() {
    std::vector<std::unique_ptr<AdoptedPayload>> adopted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        adopted.swap(adopted_);
    }
    if (adopted.empty()) {
        return;
    }
    Checker::current().phase("comparing adopted payloads with what was emitted, at the end of the check");
    for (std::unique_ptr<AdoptedPayload>& payload : adopted) {
        compare(*payload, "at the end of the check");
    }
    for (std::unique_ptr<AdoptedPayload>& payload : adopted) {
        Checker::current().phase("release of the " + payload->emitted);
        compare(*payload, "just before its release");
        payload->block = varnok::host::PayloadBlockRef();
    }
}

void CallContexts::expire(CallContext* context) {
    context->expired.store(true);
    std::lock_guard<std::mutex> lock(context->mutex);
    for (std::unique_ptr<AdoptedPayload>& adopted : context->adopted) {
        compare(*adopted, "when the call returned");
    }
    {
        std::lock_guard<std::mutex> all(mutex_);
        for (std::unique_ptr<AdoptedPayload>& adopted : context->adopted) {
            adopted_.push_back(std::move(adopted));
        }
    }
    context->adopted.clear();
    for (std::size_t port = 0; port < context->per_port.size(); ++port) {
        const std::uint64_t count = context->per_port[port];
        if (count > 1) {
            Checker::current().fail(
                CheckId::life, "repeated-port:" + std::to_string(port),
                context->call + " emitted " + std::to_string(count) + " messages on " +
                    output_port_name(context->output_names, port) +
                    ": the host keeps only the last message of a call per port, the others are lost",
                "emit at most one message per output port in one process or flush call");
        }
    }
    context->pending.clear();
}

namespace {

// An OUTPUT report line (--show-outputs): call, port, type, size, the first bytes, the texts.
void show_output(const CallContext& context, const varnok::host::PendingOutput& output) {
    const std::size_t port = static_cast<std::size_t>(output.port_index);
    std::string first;
    const std::uint64_t size = output.payload ? output.payload->size : 0;
    if (output.payload) {
        const unsigned char* bytes = static_cast<const unsigned char*>(output.payload->data);
        for (std::uint64_t i = 0; i < size && i < 16; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            first += (i == 0 ? "" : " ") + std::string(hex);
        }
        first += size > 16 ? " ..." : "";
    }
    std::string texts = "sequence=" + std::to_string(output.sequence) +
                        " timestamp_ns=" + std::to_string(output.timestamp_ns);
    for (std::size_t f = 0; f < varnok::host::correlation_text_count; ++f) {
        const std::string_view text = output.text(f);
        if (!text.empty()) {
            texts += " " + std::string(varnok::host::correlation_fields[f].name) + "=" + quoted(std::string(text));
        }
    }
    Checker::current().write_line({"OUTPUT", context.call, output_port_name(context.output_names, port),
                                   printable(port < context.output_types.size() ? context.output_types[port] : ""),
                                   std::to_string(size), first, printable(texts)});
}

// The host's checks of one emit on a live context; the first rejection fails the call under the
// host, which then ignores later emits.
void accept(CallContext& context, std::uint32_t port_index, const plugin_message_v2* message) {
    std::lock_guard<std::mutex> lock(context.mutex);
    const std::uint64_t number = ++context.emits;
    if (context.rejected) {
        return;
    }
    try {
        varnok::host::PendingOutput output = varnok::host::accept_emitted(context.per_port.size(), context.library,
                                                                          port_index, message);
        ++context.per_port[port_index];
        const varnok::host::PayloadBlockRef& block = output.payload;
        if (block && block->release != nullptr) {
            std::unique_ptr<AdoptedPayload> adopted(new AdoptedPayload());
            adopted->emitted = "adopted payload emitted on port " +
                               (port_index < context.output_names.size() ? quoted(context.output_names[port_index])
                                                                         : std::to_string(port_index)) +
                               " in " + context.call;
            adopted->port = port_index;
            adopted->block = block;
            const unsigned char* bytes = static_cast<const unsigned char*>(block->data);
            adopted->copy.assign(bytes, bytes + block->size);
            context.adopted.push_back(std::move(adopted));
        }
        if (Checker::current().target().show_outputs) {
            show_output(context, output);
        }
        for (std::size_t f = 0; f < varnok::host::correlation_text_count; ++f) {
            const std::string_view text = output.text(f);
            if (!is_utf8(text.data(), text.size())) {
                const char* field = varnok::host::correlation_fields[f].name;
                Checker::current().fail(CheckId::life,
                                        std::string("emit-utf8:") + field + ":" + std::to_string(port_index),
                                        context.call + " emitted a " + field + " that is not valid UTF-8 on " +
                                            output_port_name(context.output_names, port_index) + " (" +
                                            quoted(std::string(text)) +
                                            "): the host cannot make the Message's str, so the "
                                            "call raises UnicodeDecodeError and every output of it is lost",
                                        "emit UTF-8 texts");
            }
        }
        context.pending.push_back(std::move(output));
    } catch (const HostError& error) {
        context.rejected = true;
        const char* advice = varnok::host::error_entry(error.id()).advice;
        // One finding per kind of rejection: the identity of the host's error.
        Checker::current().fail(CheckId::life, "reject:" + std::to_string(static_cast<unsigned>(error.id())),
                                error.text() + " (emit " + std::to_string(number) + " of " + context.call + ": " +
                                    error.detail() + "); the host fails the call with this text",
                                advice != nullptr ? advice : "emit records the host accepts");
    }
}

}  // namespace

extern "C" void checker_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message) noexcept {
    try {
        Checker& checker = Checker::current();
        if (emit_context == nullptr) {
            checker.fail(CheckId::emit_context, "null-context",
                         "emit with a null emit_context: the host ignores it and the message is lost",
                         "pass the emit_context received with the same process or flush call");
            return;
        }
        if (!checker.contexts.handed_out(emit_context)) {
            checker.fail(CheckId::emit_context, "unknown-context",
                         "emit with an emit_context the host never handed out",
                         "pass the emit_context received with the same process or flush call");
            return;
        }
        CallContext& context = *static_cast<CallContext*>(emit_context);
        if (context.expired.load()) {
            // The record is not read: what it points to may be gone as well.
            checker.fail(CheckId::emit_context, "late-emit",
                         "emit on " + output_port_name(context.output_names, port_index) + " through the context of " +
                             context.call +
                             " after that call returned: the host frees the context when the call "
                             "returns, so under the host this emit crashes the process or lands in a later call's "
                             "output",
                         "emit only while process or flush runs; a plugin thread may emit only if the call joins it "
                         "before returning");
            return;
        }
        if (context.inside.fetch_add(1) != 0) {
            context.overlapped.store(true);
            checker.fail(CheckId::emit_context, "concurrent-emit",
                         "two threads emitted at once on the context of " + context.call,
                         "emit from one thread at a time: serialise your threads' emits with a lock of your own");
        }
        // Gives a second emitting thread the chance to show itself while this emit is inside, even
        // on one core, until one has. Two emits at once come from two threads, one of them not the
        // caller's, so only that one waits: a node emitting from its calling thread alone pays
        // nothing. The wait is bounded in time as well, since on a loaded machine each yield may
        // cost a time slice.
        if (std::this_thread::get_id() != context.caller) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            for (int i = 0; i < 64 && !context.overlapped.load() && std::chrono::steady_clock::now() < until; ++i) {
                std::this_thread::yield();
            }
        }
        accept(context, port_index, message);
        context.inside.fetch_sub(1);
    } catch (...) {
    }
}

}  // namespace plugin_check
