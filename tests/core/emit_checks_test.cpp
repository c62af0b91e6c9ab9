// The emitted-record checks: each malformed record's text and detail, in the checks' fixed order;
// no retain for a rejected record; first failure kept by host_emit; adopt versus copy.
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "emit_record.hpp"

namespace {

using coretest::EmitRecord;
using namespace varnok::host;

constexpr std::uint64_t output_ports = 2;

// The six texts as the ABI names them, in record order, independent of the core's own table.
struct TextField {
    const char* name;
    plugin_string_v2 plugin_correlation_v2::*field;
};
const TextField text_fields[6] = {
    {"pipeline_id", &plugin_correlation_v2::pipeline_id}, {"run_id", &plugin_correlation_v2::run_id},
    {"source_id", &plugin_correlation_v2::source_id},     {"stream_id", &plugin_correlation_v2::stream_id},
    {"trace_id", &plugin_correlation_v2::trace_id},       {"span_id", &plugin_correlation_v2::span_id},
};

struct Rejection {
    std::string name;
    std::function<void(EmitRecord&)> mutate;
    std::uint32_t port;
    std::string text;
    std::string detail;
    bool null_message = false;
};

// Failures name the row, not its bytes.
void PrintTo(const Rejection& row, std::ostream* out) { *out << row.name; }

std::string oversize_detail(std::uint64_t size) {
    return "payload.size " + std::to_string(size) + " exceeds the largest exposable size";
}

std::vector<Rejection> rejections() {
    static constexpr std::uint64_t over = static_cast<std::uint64_t>(PTRDIFF_MAX) + 1;
    std::vector<Rejection> rows = {
        {"null_message", nullptr, 0, texts::emit_invalid_message, "the message pointer is null", true},
        {"null_message_before_port", nullptr, 9, texts::emit_invalid_message, "the message pointer is null", true},
        {"short_message", [](EmitRecord& r) { r.message.struct_size = PLUGIN_MESSAGE_V2_SIZE - 1; }, 0,
         texts::emit_invalid_message, "message.struct_size is 319, expected at least 320"},
        {"zero_message_size", [](EmitRecord& r) { r.message.struct_size = 0; }, 0, texts::emit_invalid_message,
         "message.struct_size is 0, expected at least 320"},
        {"short_message_before_port", [](EmitRecord& r) { r.message.struct_size = 8; }, 5,
         texts::emit_invalid_message, "message.struct_size is 8, expected at least 320"},
        {"port_past_the_end", nullptr, 2, texts::emit_invalid_port, "port index 2, the node has 2 output ports"},
        {"largest_port", nullptr, UINT32_MAX, texts::emit_invalid_port,
         "port index 4294967295, the node has 2 output ports"},
        {"port_before_correlation", [](EmitRecord& r) { r.message.correlation.struct_size = 0; }, 2,
         texts::emit_invalid_port, "port index 2, the node has 2 output ports"},
        {"short_correlation",
         [](EmitRecord& r) { r.message.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE - 1; }, 1,
         texts::emit_invalid_correlation, "correlation.struct_size is 151, expected at least 152"},
        {"correlation_before_texts",
         [](EmitRecord& r) {
             r.message.correlation.struct_size = 4;
             r.message.correlation.pipeline_id.struct_size = 0;
         },
         0, texts::emit_invalid_correlation, "correlation.struct_size is 4, expected at least 152"},
        {"short_payload", [](EmitRecord& r) { r.message.payload.struct_size = PLUGIN_BUFFER_V2_SIZE - 1; }, 0,
         texts::emit_invalid_buffer, "payload.struct_size is 119, expected at least 120"},
        {"payload_before_memory",
         [](EmitRecord& r) {
             r.message.payload.struct_size = 0;
             r.message.payload.memory.struct_size = 0;
         },
         0, texts::emit_invalid_buffer, "payload.struct_size is 0, expected at least 120"},
        {"short_memory", [](EmitRecord& r) { r.message.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE - 1; }, 0,
         texts::emit_invalid_buffer, "payload.memory.struct_size is 71, expected at least 72"},
        {"domain_11", [](EmitRecord& r) { r.message.payload.memory.domain = 11; }, 0, texts::emit_invalid_buffer,
         "payload.memory.domain is 11, not a known domain code"},
        {"domain_254", [](EmitRecord& r) { r.message.payload.memory.domain = 254; }, 0, texts::emit_invalid_buffer,
         "payload.memory.domain is 254, not a known domain code"},
        {"domain_256", [](EmitRecord& r) { r.message.payload.memory.domain = 256; }, 0, texts::emit_invalid_buffer,
         "payload.memory.domain is 256, not a known domain code"},
        {"domain_checked_without_payload",
         [](EmitRecord& r) {
             r.message.payload.memory.domain = UINT32_MAX;
             r.message.payload.size = 0;
         },
         0, texts::emit_invalid_buffer, "payload.memory.domain is 4294967295, not a known domain code"},
        {"domain_before_data",
         [](EmitRecord& r) {
             r.message.payload.memory.domain = 11;
             r.message.payload.data = nullptr;
         },
         0, texts::emit_invalid_buffer, "payload.memory.domain is 11, not a known domain code"},
        {"host_visible_without_data", [](EmitRecord& r) { r.message.payload.data = nullptr; }, 0,
         texts::emit_visible_without_data, "payload.size is 100 and payload.data is null"},
        {"device_only",
         [](EmitRecord& r) {
             r.message.payload.data = nullptr;
             r.message.payload.memory.flags = 0;
         },
         1, texts::emit_device_only, "payload.size is 100 and payload.data is null"},
        {"device_only_other_flag_bits",
         [](EmitRecord& r) {
             r.message.payload.data = nullptr;
             r.message.payload.memory.flags = ~PLUGIN_MEMORY_HOST_VISIBLE;
         },
         0, texts::emit_device_only, "payload.size is 100 and payload.data is null"},
        {"device_only_copy_path",
         [](EmitRecord& r) {
             r.copied();
             r.message.payload.data = nullptr;
             r.message.payload.memory.flags = 0;
         },
         0, texts::emit_device_only, "payload.size is 100 and payload.data is null"},
        {"oversized_adopt", [](EmitRecord& r) { r.message.payload.size = over; }, 0, texts::bad_allocation,
         oversize_detail(over)},
        {"oversized_copy",
         [](EmitRecord& r) {
             r.copied();
             r.message.payload.size = over;
         },
         0, texts::bad_allocation, oversize_detail(over)},
        {"largest_size_copy",
         [](EmitRecord& r) {
             r.copied();
             r.message.payload.size = UINT64_MAX;
         },
         0, texts::bad_allocation, oversize_detail(UINT64_MAX)},
        {"largest_size_only_retain",
         [](EmitRecord& r) {
             r.message.payload.release = nullptr;
             r.message.payload.size = UINT64_MAX;
         },
         0, texts::bad_allocation, oversize_detail(UINT64_MAX)},
    };
    for (const TextField& f : text_fields) {
        const std::string name = f.name;
        const auto field = f.field;
        rows.push_back({"short_" + name,
                        [field](EmitRecord& r) { (r.message.correlation.*field).struct_size = PLUGIN_STRING_V2_SIZE - 1; },
                        0, texts::emit_undersized_field + name,
                        "correlation." + name + ".struct_size is 23, expected at least 24"});
        rows.push_back({"null_" + name,
                        [field](EmitRecord& r) {
                            (r.message.correlation.*field).data = nullptr;
                            (r.message.correlation.*field).length = 3;
                        },
                        1, texts::emit_null_field + name,
                        "correlation." + name + " has length 3 and a null data pointer"});
        // The size of a text is checked before its data, and before the payload.
        rows.push_back({"short_before_null_" + name,
                        [field](EmitRecord& r) {
                            (r.message.correlation.*field).struct_size = 0;
                            (r.message.correlation.*field).data = nullptr;
                            r.message.payload.struct_size = 0;
                        },
                        0, texts::emit_undersized_field + name,
                        "correlation." + name + ".struct_size is 0, expected at least 24"});
    }
    rows.push_back({"short_empty_text",
                    [](EmitRecord& r) {
                        r.message.correlation.stream_id.struct_size = 16;
                        r.message.correlation.stream_id.length = 0;
                    },
                    0, texts::emit_undersized_field + std::string("stream_id"),
                    "correlation.stream_id.struct_size is 16, expected at least 24"});
    // Texts are checked in record order: a fault in the first hides one in the last.
    rows.push_back({"texts_in_record_order",
                    [](EmitRecord& r) {
                        r.message.correlation.run_id.data = nullptr;
                        r.message.correlation.span_id.struct_size = 1;
                    },
                    0, texts::emit_null_field + std::string("run_id"),
                    "correlation.run_id has length 24 and a null data pointer"});
    return rows;
}

class EmitRejection : public ::testing::TestWithParam<Rejection> {
protected:
    EmitRecord record;
    const plugin_message_v2* message() {
        if (GetParam().mutate) {
            GetParam().mutate(record);
        }
        return GetParam().null_message ? nullptr : &record.message;
    }
};

TEST_P(EmitRejection, AcceptEmittedThrowsTheTextAndDetailWithoutRetaining) {
    const Rejection& row = GetParam();
    LibraryRef library = new_dynamic_library();
    const plugin_message_v2* rejected = message();
    try {
        accept_emitted(output_ports, library, row.port, rejected);
        FAIL() << "the record was accepted";
    } catch (const HostError& error) {
        EXPECT_EQ(error.text(), row.text);
        EXPECT_EQ(error.detail(), row.detail);
        EXPECT_EQ(error.kind(), ErrorKind::runtime_error);
    }
    EXPECT_EQ(record.owner.retains.load(), 0);
    EXPECT_EQ(record.owner.releases.load(), 0);
    EXPECT_EQ(library->refcount.load(), 1u);
}

TEST_P(EmitRejection, HostEmitRecordsTheFailureAndIgnoresLaterEmissions) {
    const Rejection& row = GetParam();
    EmitRecord valid;
    {
        EmitContext context(output_ports, new_dynamic_library());
        host_emit(&context, row.port, message());
        ASSERT_TRUE(context.failed());
        EXPECT_EQ(context.error_text(), row.text);
        EXPECT_EQ(context.error_detail(), "emit 1 of the call: " + row.detail);
        EXPECT_TRUE(context.pending.empty());

        host_emit(&context, 0, &valid.message);
        EXPECT_EQ(context.error_text(), row.text);
        EXPECT_EQ(context.emit_count, 1u);
        EXPECT_TRUE(context.pending.empty());
    }
    EXPECT_EQ(record.owner.retains.load(), 0);
    EXPECT_EQ(valid.owner.retains.load(), 0);
    EXPECT_EQ(valid.owner.releases.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Records, EmitRejection, ::testing::ValuesIn(rejections()),
                         [](const ::testing::TestParamInfo<Rejection>& info) { return info.param.name; });

// Records that pass: the value each check accepts at its edge.
struct Acceptance {
    const char* name;
    void (*mutate)(EmitRecord&);
    bool has_payload;
    std::uint32_t port = 0;
};

const Acceptance acceptances[] = {
    {"larger_records",
     [](EmitRecord& r) {
         r.message.struct_size = UINT32_MAX;
         r.message.correlation.struct_size = 1000;
         r.message.correlation.stream_id.struct_size = 25;
         r.message.payload.struct_size = 121;
         r.message.payload.memory.struct_size = 4096;
     },
     true},
    {"domain_10", [](EmitRecord& r) { r.message.payload.memory.domain = 10; }, true},
    {"domain_255", [](EmitRecord& r) { r.message.payload.memory.domain = 255; }, true},
    {"empty_text_with_null_data",
     [](EmitRecord& r) {
         r.message.correlation.source_id.data = nullptr;
         r.message.correlation.source_id.length = 0;
     },
     true},
    {"no_payload_nothing_else_read",
     [](EmitRecord& r) {
         r.message.payload.size = 0;
         r.message.payload.data = nullptr;
         r.message.payload.memory.flags = 0;
     },
     false},
    {"has_payload_not_read",
     [](EmitRecord& r) { r.message.has_payload = 0; },
     true},
    {"last_port", nullptr, true, 1},
};

TEST(EmitAcceptance, EdgeValuesPass) {
    for (const Acceptance& row : acceptances) {
        SCOPED_TRACE(row.name);
        EmitRecord record;
        if (row.mutate != nullptr) {
            row.mutate(record);
        }
        {
            PendingOutput output = accept_emitted(output_ports, new_dynamic_library(), row.port, &record.message);
            EXPECT_EQ(output.port_index, row.port);
            EXPECT_EQ(static_cast<bool>(output.payload), row.has_payload);
            EXPECT_EQ(record.owner.retains.load(), row.has_payload ? 1 : 0);
            EXPECT_EQ(record.owner.releases.load(), 0);
        }
        EXPECT_EQ(record.owner.releases.load(), record.owner.retains.load());
    }
}

TEST(EmitAcceptance, CopiesTheFieldsAndTexts) {
    EmitRecord record;
    record.message.correlation.span_id.length = 0;  // an empty text
    PendingOutput output = accept_emitted(output_ports, new_dynamic_library(), 1, &record.message);
    // Nothing of the record may be read after the emit call returns.
    std::memset(record.texts, 'x', sizeof record.texts);
    EXPECT_EQ(output.port_index, 1u);
    EXPECT_EQ(output.type_id, 0x1122334455667788u);
    EXPECT_EQ(output.sequence, 42u);
    EXPECT_EQ(output.timestamp_ns, -5);
    EXPECT_EQ(output.monotonic_ns, 77);
    EXPECT_TRUE(output.trace_id_numeric);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(output.correlation[i], coretest::record_texts[i]) << text_fields[i].name;
    }
    EXPECT_EQ(output.correlation[5], "");
}

TEST(EmitAcceptance, TextsMayHoldNulBytesAndTheFlagOnlyItsBit) {
    EmitRecord record;
    const char with_nul[] = {'a', '\0', 'b'};
    record.message.correlation.trace_id.data = with_nul;
    record.message.correlation.trace_id.length = 3;
    record.message.correlation.flags = ~PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    PendingOutput output = accept_emitted(output_ports, new_dynamic_library(), 0, &record.message);
    EXPECT_EQ(output.correlation[trace_id], std::string(with_nul, 3));
    EXPECT_FALSE(output.trace_id_numeric);
}

// Adopted only when both retain and release are given; otherwise copied once.
struct Trio {
    const char* name;
    bool retain;
    bool release;
};
void PrintTo(const Trio& trio, std::ostream* out) { *out << trio.name; }
class EmitOwnership : public ::testing::TestWithParam<Trio> {};

TEST_P(EmitOwnership, AdoptsWithBothFunctionsAndCopiesOtherwise) {
    const Trio& trio = GetParam();
    const bool adopted = trio.retain && trio.release;
    EmitRecord record;
    if (!trio.retain) {
        record.message.payload.retain = nullptr;
    }
    if (!trio.release) {
        record.message.payload.release = nullptr;
    }
    LibraryRef library = new_dynamic_library();
    {
        PendingOutput output = accept_emitted(output_ports, library, 0, &record.message);
        ASSERT_TRUE(output.payload);
        const PayloadBlock& block = *output.payload.get();
        EXPECT_EQ(block.size, sizeof record.bytes);
        EXPECT_EQ(record.owner.retains.load(), adopted ? 1 : 0);
        EXPECT_EQ(record.owner.releases.load(), 0);
        if (adopted) {
            EXPECT_EQ(block.data, record.bytes);
            // The adopted block keeps the library that holds the plugin's release.
            EXPECT_EQ(library->refcount.load(), 2u);
        } else {
            EXPECT_NE(block.data, record.bytes);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data) % 64, 0u);
            unsigned char original[sizeof record.bytes];
            std::memcpy(original, record.bytes, sizeof original);
            std::memset(record.bytes, 0, sizeof record.bytes);
            EXPECT_EQ(std::memcmp(block.data, original, sizeof original), 0);
            EXPECT_EQ(library->refcount.load(), 1u);
        }
        PendingOutput moved = std::move(output);
        EXPECT_EQ(record.owner.releases.load(), 0);
    }
    EXPECT_EQ(record.owner.releases.load(), adopted ? 1 : 0);
    EXPECT_EQ(library->refcount.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Trios, EmitOwnership,
                         ::testing::Values(Trio{"both", true, true}, Trio{"retain_only", true, false},
                                           Trio{"release_only", false, true}, Trio{"neither", false, false}),
                         [](const ::testing::TestParamInfo<Trio>& info) { return info.param.name; });

TEST(HostEmit, KeepsTheFirstFailureAndTheOutputsBeforeIt) {
    EmitRecord first, bad_port, bad_buffer, last;
    bad_buffer.message.payload.struct_size = 1;
    {
        EmitContext context(output_ports, new_dynamic_library());
        host_emit(&context, 1, &first.message);
        EXPECT_FALSE(context.failed());
        host_emit(&context, 7, &bad_port.message);
        host_emit(&context, 0, &bad_buffer.message);
        host_emit(&context, 0, &last.message);
        ASSERT_TRUE(context.failed());
        EXPECT_EQ(context.error_text(), texts::emit_invalid_port);
        EXPECT_EQ(context.error_detail(), "emit 2 of the call: port index 7, the node has 2 output ports");
        EXPECT_EQ(context.emit_count, 2u);
        ASSERT_EQ(context.pending.size(), 1u);
        EXPECT_EQ(context.pending[0].port_index, 1u);
        EXPECT_EQ(first.owner.releases.load(), 0);
    }
    // What was taken before the failure is released with the context.
    EXPECT_EQ(first.owner.retains.load(), 1);
    EXPECT_EQ(first.owner.releases.load(), 1);
    for (const EmitRecord* ignored : {&bad_port, &bad_buffer, &last}) {
        EXPECT_EQ(ignored->owner.retains.load(), 0);
    }
}

TEST(HostEmit, QueuesEveryAcceptedEmissionInOrder) {
    EmitRecord records[3];
    records[1].copied();
    records[2].message.payload.size = 0;
    EmitContext context(output_ports, new_dynamic_library());
    const std::uint32_t ports[3] = {1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        records[i].message.sequence = 100 + i;
        host_emit(&context, ports[i], &records[i].message);
    }
    EXPECT_FALSE(context.failed());
    EXPECT_EQ(context.emit_count, 3u);
    ASSERT_EQ(context.pending.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(context.pending[i].port_index, ports[i]);
        EXPECT_EQ(context.pending[i].sequence, 100u + i);
    }
    EXPECT_FALSE(context.pending[2].payload);
}

TEST(HostEmit, NodeWithoutOutputsRejectsPortZero) {
    EmitRecord record;
    EmitContext context(0, new_dynamic_library());
    host_emit(&context, 0, &record.message);
    EXPECT_EQ(context.error_text(), texts::emit_invalid_port);
    EXPECT_EQ(context.error_detail(), "emit 1 of the call: port index 0, the node has 0 output ports");
}

TEST(HostEmit, NullContextIsIgnored) {
    EmitRecord record;
    host_emit(nullptr, 0, &record.message);
    EXPECT_EQ(record.owner.retains.load(), 0);
}

}  // namespace
