// libFuzzer harness for host_emit and the record checks, on the interpreter-free core alone.
//
// Each input scripts one process call: an output port count, a sequence of emitted records
// (valid or broken in any field, payloads copied or offered for adoption, sizes up to and past
// the largest exposable one) and optionally the n-th allocation of the call failing. The oracle:
// a failure has a documented text, only the first failure counts and nothing is taken after it,
// accepted outputs are exact copies (or the very bytes, when adopted), and every retain is
// answered by exactly one release once the outputs are gone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/correlation_fields.hpp"
#include "core/emit.hpp"
#include "core/error_texts.hpp"
#include "fuzz/failing_new.hpp"

namespace {

using namespace varnok::host;

std::map<void*, int> retains;
std::map<void*, int> releases;

extern "C" void count_retain(void* owner) { ++retains[owner]; }
extern "C" void count_release(void* owner) { ++releases[owner]; }

[[noreturn]] void fail(const char* what, std::size_t emission = 0) {
    std::fprintf(stderr, "emit oracle: %s (emission %zu)\n", what, emission);
    std::abort();
}

bool documented(const std::string& text) {
    for (const char* fixed : {texts::emit_invalid_message, texts::emit_invalid_port, texts::emit_invalid_correlation,
                              texts::emit_invalid_buffer, texts::emit_device_only, texts::emit_visible_without_data,
                              texts::bad_allocation}) {
        if (text == fixed) return true;
    }
    for (const char* prefix : {texts::emit_undersized_field, texts::emit_null_field}) {
        for (const CorrelationField& field : correlation_fields) {
            if (text == std::string(prefix) + field.name) return true;
        }
    }
    return false;
}

// One emitted record and the memory it points to, kept for the whole call.
struct Emission {
    alignas(8) unsigned char storage[512] = {};
    bool null_record = false;
    bool null_context = false;
    std::uint32_t port = 0;
    std::string text[correlation_text_count];
    std::string payload;
    void* owner = nullptr;

    plugin_message_v2& record() { return *reinterpret_cast<plugin_message_v2*>(storage); }
};

std::uint32_t struct_size(FuzzedDataProvider& in, std::uint32_t exact) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return 0;
        case 1: return exact - 1;
        case 2: return exact + 8;
        case 3: return in.ConsumeIntegral<std::uint32_t>();
        default: return exact;
    }
}

std::uint64_t payload_size(FuzzedDataProvider& in, std::size_t bytes) {
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(PTRDIFF_MAX);
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return 0;
        case 1: return largest;
        case 2: return largest + 1;
        case 3: return ~std::uint64_t{0};
        case 4: return largest + 1 + in.ConsumeIntegral<std::uint32_t>();
        default: return bytes;
    }
}

void build(FuzzedDataProvider& in, Emission& e, std::size_t index) {
    plugin_message_v2& m = e.record();
    e.null_record = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    e.null_context = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    e.port = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
    if (in.ConsumeBool()) e.port = in.ConsumeIntegral<std::uint32_t>();
    m.struct_size = struct_size(in, PLUGIN_MESSAGE_V2_SIZE);
    m.type_id = in.ConsumeIntegral<std::uint64_t>();
    m.sequence = in.ConsumeIntegral<std::uint64_t>();
    m.timestamp_ns = in.ConsumeIntegral<std::int64_t>();
    m.monotonic_ns = in.ConsumeIntegral<std::int64_t>();
    m.correlation.struct_size = struct_size(in, PLUGIN_CORRELATION_V2_SIZE);
    m.correlation.flags = in.ConsumeIntegral<std::uint32_t>();
    for (std::size_t i = 0; i < correlation_text_count; ++i) {
        plugin_string_v2& s = m.correlation.*correlation_fields[i].field;
        s.struct_size = struct_size(in, PLUGIN_STRING_V2_SIZE);
        e.text[i] = in.ConsumeRandomLengthString(24);
        s.length = e.text[i].size();
        s.data = in.ConsumeIntegralInRange<int>(0, 11) == 0 ? nullptr : e.text[i].data();
    }
    plugin_buffer_v2& b = m.payload;
    b.struct_size = struct_size(in, PLUGIN_BUFFER_V2_SIZE);
    b.memory.struct_size = struct_size(in, PLUGIN_MEMORY_V2_SIZE);
    b.memory.domain = in.ConsumeBool() ? 0u : in.ConsumeIntegral<std::uint32_t>() % 16;
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) b.memory.domain = PLUGIN_MEMORY_DOMAIN_OTHER;
    b.memory.flags = in.ConsumeBool() ? PLUGIN_MEMORY_HOST_VISIBLE : in.ConsumeIntegral<std::uint64_t>();
    e.payload = in.ConsumeRandomLengthString(96);
    b.size = payload_size(in, e.payload.size());
    b.data = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? nullptr : e.payload.data();
    e.owner = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + index));
    b.owner = e.owner;
    retains[e.owner] = 0;  // made now: the counting retain and release must not allocate
    releases[e.owner] = 0;
    const int trio = in.ConsumeIntegralInRange<int>(0, 3);
    b.retain = (trio & 1) != 0 ? count_retain : nullptr;
    b.release = (trio & 2) != 0 ? count_release : nullptr;
    const bool adopt = b.retain != nullptr && b.release != nullptr;
    if (!adopt && b.size > e.payload.size() && b.size <= static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        // A copy reads `size` bytes: keep copies to the bytes that exist (their failure to be
        // allocated is what the injected allocation failure covers).
        b.size = e.payload.size();
    }
}

// The accepted output must carry exactly what the record said.
void check_copy(const PendingOutput& out, Emission& e, std::size_t index) {
    plugin_message_v2& m = e.record();
    if (out.port_index != e.port || out.type_id != m.type_id || out.sequence != m.sequence ||
        out.timestamp_ns != m.timestamp_ns || out.monotonic_ns != m.monotonic_ns) {
        fail("output header differs from the record", index);
    }
    for (std::size_t i = 0; i < correlation_text_count; ++i) {
        if (out.text(i) != e.text[i]) fail("correlation text not copied exactly", index);
    }
    if (out.trace_id_numeric != ((m.correlation.flags & PLUGIN_CORRELATION_TRACE_ID_NUMERIC) != 0)) {
        fail("numeric trace id flag not kept", index);
    }
    const plugin_buffer_v2& b = m.payload;
    if (b.size == 0) {
        if (out.payload) fail("payload block for size 0", index);
        return;
    }
    if (!out.payload || out.payload->size != b.size) fail("payload size not kept", index);
    if (b.size > static_cast<std::uint64_t>(PTRDIFF_MAX))
        fail("payload above the largest exposable size accepted", index);
    const bool adopt = b.retain != nullptr && b.release != nullptr;
    if (adopt) {
        if (out.payload->data != b.data) fail("adopted payload is not the plugin's bytes", index);
        if (retains[e.owner] != 1 || releases[e.owner] != 0) fail("adopted payload not retained exactly once", index);
    } else {
        if (out.payload->data == b.data) fail("copied payload points at the plugin's bytes", index);
        if (std::memcmp(out.payload->data, b.data, b.size) != 0) fail("payload not copied exactly", index);
        if (retains[e.owner] != 0 || releases[e.owner] != 0) fail("copied payload was retained", index);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    retains.clear();
    releases.clear();
    const std::uint64_t ports = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    const long fail_at = in.ConsumeIntegralInRange<long>(0, 24);
    std::vector<Emission> emissions(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::size_t i = 0; i < emissions.size(); ++i) build(in, emissions[i], i);

    {
        EmitContext context(ports, LibraryRef{});
        std::vector<std::size_t> accepted;  // emission index of each pending output
        long remaining = fail_at;  // allocations of the call left before the injected failure
        for (std::size_t i = 0; i < emissions.size(); ++i) {
            Emission& e = emissions[i];
            const bool failed_before = context.failed();
            const std::string text_before = failed_before ? context.error_text() : std::string();
            const std::size_t pending_before = context.pending.size();
            // Only the host's own allocations count towards the injected failure.
            fuzzing::fail_allocation(remaining);
            host_emit(e.null_context ? nullptr : &context, e.port, e.null_record ? nullptr : &e.record());
            const bool injected = fuzzing::allocation_failed();
            remaining = injected ? 0 : fuzzing::remaining_allocations();
            fuzzing::fail_allocation(0);
            if (retains[e.owner] > 1) fail("payload retained more than once", i);
            if (e.null_context || failed_before) {
                // Ignored: nothing taken, the first failure stays.
                if (context.pending.size() != pending_before || retains[e.owner] != 0)
                    fail("ignored emission taken", i);
                if (failed_before && context.error_text() != text_before) fail("first failure replaced", i);
                continue;
            }
            if (context.failed()) {
                if (context.pending.size() != pending_before) fail("failed emission added an output", i);
                if (retains[e.owner] != releases[e.owner]) fail("refused payload's retain not answered", i);
                if (!documented(context.error_text())) fail("undocumented failure text", i);
            } else {
                if (injected) fail("allocation failure not recorded", i);
                if (context.pending.size() != pending_before + 1) fail("accepted emission added no output", i);
                accepted.push_back(i);
            }
        }
        for (std::size_t k = 0; k < accepted.size(); ++k)
            check_copy(context.pending[k], emissions[accepted[k]], accepted[k]);
    }
    // The context and its outputs are gone: every retain has had its one release.
    for (const auto& [owner, count] : retains) {
        if (releases[owner] != count) fail("retain without its release");
    }
    for (const auto& [owner, count] : releases) {
        if (retains[owner] != count) fail("release without a retain");
    }
    return 0;
}
