// host_emit and what it fills: the per-call EmitContext and its PendingOutputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/correlation_fields.hpp"
#include "core/dynamic_library.hpp"
#include "core/error.hpp"
#include "core/payload_block.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

// The input records of the call an emission belongs to, whose texts stay valid and unchanged
// until every pending output of the call is gone (the host's own process call). An emitted text
// with the same bytes as the same text of one of them (the output's own port index first, then
// `template_index`) refers to those bytes instead of a copy of its own.
struct CallInputs {
    const plugin_message_v2* records = nullptr;
    std::uint64_t count = 0;
    std::uint64_t template_index = 0;
};

// One accepted emission. Movable, not copyable.
struct PendingOutput {
    static constexpr std::uint32_t no_input = UINT32_MAX;

    std::uint64_t port_index = 0;
    std::uint64_t type_id = 0;
    std::uint64_t sequence = 0;
    std::int64_t timestamp_ns = 0;
    std::int64_t monotonic_ns = 0;
    // Per correlation text (indexed by CorrelationText): the index of the call input whose equal
    // text holds the bytes (`input_text`), or no_input when the bytes are a copy (an empty text is
    // a copy of no bytes), `copy_length` bytes from `copy_offset` of `copies`. Read through text().
    // One string holds all the copies, so an output whose texts are its inputs' (the usual case)
    // makes and frees no text at all.
    std::string copies;
    std::string_view input_text[correlation_text_count];
    std::size_t copy_offset[correlation_text_count] = {};
    std::size_t copy_length[correlation_text_count] = {};
    std::uint32_t text_input[correlation_text_count] = {no_input, no_input, no_input, no_input, no_input, no_input};
    bool trace_id_numeric = false;
    PayloadBlockRef payload;  // empty when the emitted size was 0

    std::string_view text(std::size_t index) const noexcept {
        return text_input[index] == no_input ? std::string_view(copies.data() + copy_offset[index], copy_length[index])
                                             : input_text[index];
    }

    PendingOutput() = default;
    PendingOutput(PendingOutput&&) = default;
    PendingOutput& operator=(PendingOutput&&) = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
};

// The checks of one emitted record, in their fixed order, and the copy of what it carries.
// Throws HostError with the failure's text and, as detail, the port index and count or the
// record and field at fault. Calls the payload's retain only after every check passed, and its
// release again if taking the payload over fails. Texts equal to those of `inputs` refer to them
// (CallInputs). [any-thread]: touches no interpreter object.
PendingOutput accept_emitted(std::uint64_t output_port_count, const LibraryRef& library, std::uint32_t port_index,
                             const plugin_message_v2* message, const CallInputs& inputs = CallInputs{});

// One per process or flush call; lives only for that call. Members are destroyed in reverse
// order of declaration: the library reference (when owned), the texts, then the pending outputs
// from first to last (each payload's own references keep what it needs).
struct EmitContext {
    EmitContext(std::uint64_t port_count, LibraryRef library) noexcept
        : output_port_count(port_count), library_ref(std::move(library)), library(&library_ref) {}
    // Borrows `borrowed`, which the caller keeps for longer than the context: no count is taken
    // for the call (the host's process and flush, whose host object the call itself holds).
    EmitContext(std::uint64_t port_count, const LibraryRef* borrowed) noexcept
        : output_port_count(port_count), library(borrowed) {}
    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;

    bool failed() const noexcept { return failed_; }
    // The first failure's identity and text. Only meaningful when failed().
    ErrorId error_id() const noexcept { return first_error.empty() ? ErrorId::bad_allocation : first_id; }
    const std::string& error_text() const noexcept;
    // What the first failure was about (call, port, record field); may be empty.
    const std::string& error_detail() const noexcept { return first_detail; }
    // The first failure, with `detail` in place of its own.
    HostError failure(std::string detail) const;
    // Keeps the first failure only; later ones are never produced (emission stops at failed()).
    void record_failure(ErrorId id, const char* text, const std::string& detail) noexcept;

    std::vector<PendingOutput> pending;
    ErrorId first_id = ErrorId::bad_allocation;
    std::string first_error;
    std::string first_detail;
    std::uint64_t emit_count = 0;  // emissions seen by this context, the failing one included
    std::uint64_t output_port_count;
    LibraryRef library_ref;      // the context's own reference, or empty when it borrows one
    const LibraryRef* library;   // the reference adopted payloads take theirs from
    CallInputs inputs;  // none unless the caller keeps the call's input records (process)

private:
    // Set with the first failure, even when storing its text ran out of memory.
    bool failed_ = false;
};

// The plugin_emit_v2 handed to every process and flush call. Validates the record, copies its
// texts, adopts or copies the payload and queues a PendingOutput; the first failure is recorded
// and every later emission of the call is ignored. Runs with the interpreter lock released, on
// whatever thread the plugin calls it from: it touches no interpreter object, takes no lock and
// lets no exception reach the plugin. [any-thread][lock-free]
extern "C" void host_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message) noexcept;

}  // namespace varnok::host
