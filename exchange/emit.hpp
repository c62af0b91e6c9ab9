// host_emit and what it fills: the per-call EmitContext and its PendingOutputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/payload_block.hpp"
#include "loader/dynamic_library.hpp"
#include "varnok_plugin_abi.h"

namespace varnok {

// One accepted emission. Movable, not copyable.
struct PendingOutput {
    std::uint64_t port_index = 0;
    std::uint64_t type_id = 0;
    std::uint64_t sequence = 0;
    std::int64_t timestamp_ns = 0;
    std::int64_t monotonic_ns = 0;
    std::string pipeline_id;
    std::string run_id;
    std::string source_id;
    std::string stream_id;
    std::string trace_id;
    std::string span_id;
    bool trace_id_numeric = false;
    PayloadBlockRef payload;  // empty when the emitted size was 0

    PendingOutput() = default;
    PendingOutput(PendingOutput&&) = default;
    PendingOutput& operator=(PendingOutput&&) = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
};

// One per process or flush call; lives only for that call.
struct EmitContext {
    EmitContext(std::uint64_t port_count, LibraryRef library) noexcept
        : output_port_count(port_count), library_ref(std::move(library)) {}
    EmitContext(const EmitContext&) = delete;
    EmitContext& operator=(const EmitContext&) = delete;
    // Drops the library reference, the error text, then the pending outputs in order.
    ~EmitContext();

    bool failed() const noexcept { return failed_; }
    // The first failure's text. Only meaningful when failed().
    const std::string& error_text() const noexcept;
    // Keeps the first failure only; later ones are never produced (emission stops at failed()).
    void record_failure(const char* text) noexcept;

    std::vector<PendingOutput> pending;
    std::string first_error;
    std::uint64_t output_port_count;
    LibraryRef library_ref;

private:
    // Set with the first failure, even when storing its text ran out of memory.
    bool failed_ = false;
};

// The plugin_emit_v2 handed to every process and flush call. Validates the record, copies its
// texts, adopts or copies the payload and queues a PendingOutput; the first failure is recorded
// and every later emission of the call is ignored. Runs with the interpreter lock released, on
// whatever thread the plugin calls it from: it touches no interpreter object, takes no lock and
// lets no exception reach the plugin. [any-thread][lock-free]
extern "C" void host_emit(void* emit_context, std::uint32_t port_index, const plugin_message_v2* message);

}  // namespace varnok
