// The six correlation texts of a message, named once for marshalling, emit and conversion.
#pragma once

#include <cstddef>

#include "varnok_plugin_abi.h"

namespace varnok::host {

// The six texts in ABI order. Arrays with one entry per text (InputSlot, PendingOutput,
// InternedNames, correlation_fields) are indexed by index_of(text).
enum class CorrelationText : std::size_t { pipeline_id, run_id, source_id, stream_id, trace_id, span_id };
inline constexpr std::size_t correlation_text_count = 6;

constexpr std::size_t index_of(CorrelationText text) noexcept { return static_cast<std::size_t>(text); }

struct CorrelationField {
    const char* name;  // the record field's and the Message attribute's name
    plugin_string_v2 plugin_correlation_v2::* field;
};

inline constexpr CorrelationField correlation_fields[correlation_text_count] = {
    {"pipeline_id", &plugin_correlation_v2::pipeline_id}, {"run_id", &plugin_correlation_v2::run_id},
    {"source_id", &plugin_correlation_v2::source_id},     {"stream_id", &plugin_correlation_v2::stream_id},
    {"trace_id", &plugin_correlation_v2::trace_id},       {"span_id", &plugin_correlation_v2::span_id},
};

}  // namespace varnok::host
