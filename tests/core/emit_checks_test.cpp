// The emitted-record checks: each malformed record's text and detail, in the checks' fixed order;
// no retain for a rejected record; first failure kept by host_emit; adopt versus copy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "emit_record.hpp"

namespace {

using coretest::EmitRecord;
using namespace varnok::host;

// Valid port indices are 0 and 1. The "2 output ports" text in the HostEmit test below and the
// last_port row with port 1 both rely on this value, so they change together.
constexpr std::uint64_t output_ports = 2;

// The six texts as the ABI names them, in record order, independent of the core's own table.
struct TextField {
    const char* name;
    plugin_string_v2 plugin_correlation_v2::* field;
};
// A position here is also the index used with output.text(i), output.text_input[i] and
// coretest::record_texts[i], so reordering the entries would compare one field with another
// field's text.
const TextField text_fields[6] = {
    {"pipeline_id", &plugin_correlation_v2::pipeline_id}, {"run_id", &plugin_correlation_v2::run_id},
    {"source_id", &plugin_correlation_v2::source_id},     {"stream_id", &plugin_correlation_v2::stream_id},
    {"trace_id", &plugin_correlation_v2::trace_id},       {"span_id", &plugin_correlation_v2::span_id},
};

// A row of the rejection table the core's tests and the host's share (tests/emit_rejections.txt,
// whose head says how to read it).
struct Rejection {
    // Ends up as the gtest parameter name, which may not hold dashes and has to be unique within
    // the suite.
    std::string name;
    // Applied in the order listed, so a later change to the same path wins.
    std::vector<std::pair<std::string, std::string>> changes;  // field path, value
    bool copied = false;
    // The call gets a null pointer in place of the record.
    bool null_message = false;
    std::uint32_t port = 0;
    std::string text;
    // The detail as accept_emitted gives it; host_emit puts "emit 1 of the call: " in front.
    std::string detail;
};

// Failures name the row, not its bytes.
void PrintTo(const Rejection& row, std::ostream* out) { *out << row.name; }

// Cuts at each separator and keeps empty parts, so the result has at least one element, which
// parsed() needs when it calls front() on a bad row. The separator must not be empty: find would
// match at the same place without end.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Resumes after the inserted text, so a replacement that itself contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Turns the port column into an index. With two ports, "count" is 2, the first index out of range,
// and "last" is 1, the highest valid one. Anything else must be a number, or stoul throws.
std::uint32_t port_of(const std::string& text) {
    if (text == "count") return static_cast<std::uint32_t>(output_ports);
    if (text == "last") return static_cast<std::uint32_t>(output_ports - 1);
    if (text == "max") return UINT32_MAX;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

// Builds a row from the columns name, port, changes, text and detail. A name "bad-port" becomes
// bad_port, and with port "count" a detail of "port index {port}, the node has {count} output
// ports" becomes "port index 2, the node has 2 output ports".
Rejection parsed(const std::vector<std::string>& fields) {
    if (fields.size() != 5) {
        throw std::invalid_argument("a row needs five fields: " + fields.front());
    }
    Rejection row;
    row.name = replaced(fields[0], "-", "_");
    row.port = port_of(fields[1]);
    // A lone dash means an unchanged record. Without this test it would reach the FIELD=VALUE
    // parsing below and throw.
    if (fields[2] != "-") {
        for (const std::string& change : split(fields[2], " ")) {
            if (change == "copied") {
                row.copied = true;
            } else if (change == "null-message") {
                row.null_message = true;
            } else {
                // The first equals sign divides path from value; a further one would stay in the
                // value.
                const std::size_t equals = change.find('=');
                if (equals == std::string::npos) throw std::invalid_argument("not FIELD=VALUE: " + change);
                row.changes.emplace_back(change.substr(0, equals), change.substr(equals + 1));
            }
        }
    }
    row.text = fields[3];
    // Filled in from the parsed port rather than the column's word, so a row with port "max"
    // expects 4294967295 in its detail.
    row.detail = replaced(replaced(fields[4], "{port}", std::to_string(row.port)), "{count}",
                          std::to_string(output_ports));
    return row;
}

// Called while gtest registers the parameterized tests, before a test body runs. No assertion
// could report an unreadable file at that point, so it prints the path and aborts instead of
// leaving the suite without rows. A malformed row leaves as an exception from parsed().
std::vector<Rejection> rejections() {
    std::ifstream file(EMIT_REJECTIONS_FILE);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", EMIT_REJECTIONS_FILE);
        std::abort();
    }
    std::vector<Rejection> rows;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A line holding {text} stands for six rows, one per correlation text. The name is put in
        // before the line is split, so it reaches all columns; using {text} in the name column
        // keeps the six test names distinct.
        if (line.find("{text}") == std::string::npos) {
            rows.push_back(parsed(split(line, " | ")));
            continue;
        }
        for (const TextField& f : text_fields) {
            rows.push_back(parsed(split(replaced(line, "{text}", f.name), " | ")));
        }
    }
    return rows;
}

// Sets one field of the record from the table: a number, or null for a pointer.
void change(EmitRecord& r, const std::string& path, const std::string& value) {
    plugin_message_v2& m = r.message;
    const bool null = value == "null";
    // "null" must not reach stoull, which would throw on it. For a numeric field it therefore
    // writes 0.
    const std::uint64_t n = null ? 0 : std::stoull(value, nullptr, 0);
    // Keeps the low 32 bits: 0x100000018 would be stored as 24.
    const auto u32 = [n] { return static_cast<std::uint32_t>(n); };
    if (path == "struct_size") {
        m.struct_size = u32();
    } else if (path == "correlation.struct_size") {
        m.correlation.struct_size = u32();
    } else if (path == "payload.struct_size") {
        m.payload.struct_size = u32();
    } else if (path == "payload.size") {
        m.payload.size = n;
    } else if (path == "payload.data" && null) {
        // Pointer paths match only together with "null". A number given for a pointer falls
        // through to the last branch and ends in the throw.
        m.payload.data = nullptr;
    } else if (path == "payload.retain" && null) {
        m.payload.retain = nullptr;
    } else if (path == "payload.release" && null) {
        m.payload.release = nullptr;
    } else if (path == "payload.memory.struct_size") {
        m.payload.memory.struct_size = u32();
    } else if (path == "payload.memory.domain") {
        m.payload.memory.domain = u32();
    } else if (path == "payload.memory.flags") {
        m.payload.memory.flags = n;
    } else if (path == "payload.memory.size") {
        m.payload.memory.size = n;
    } else {
        // Looks for the text the path belongs to: "correlation.run_id.length" matches the prefix
        // "correlation.run_id." and leaves the member "length". The closing dot in the prefix
        // prevents a match on a longer field name that merely starts the same.
        for (const TextField& f : text_fields) {
            const std::string prefix = std::string("correlation.") + f.name + ".";
            if (path.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            plugin_string_v2& text = m.correlation.*f.field;
            const std::string member = path.substr(prefix.size());
            if (member == "struct_size") {
                text.struct_size = u32();
            } else if (member == "length") {
                text.length = n;
            } else if (member == "data" && null) {
                text.data = nullptr;
            } else {
                // Leaves the loop for the throw below, so an unknown member of a known text is
                // reported as well.
                break;
            }
            return;
        }
        // A misspelt path has to fail the test; otherwise the row would run with a record that was
        // not changed as the table says.
        throw std::invalid_argument("the table changes a field the test does not know: " + path + "=" + value);
    }
}

// Each test gets a fresh fixture, so the two tests run on a row do not share a record or its
// retain and release counts.
class EmitRejection : public ::testing::TestWithParam<Rejection> {
protected:
    EmitRecord record;
    // Prepares the fixture's record for the row and returns a pointer into it, or null. copied()
    // comes first so that the row's own changes land on top of what it sets. Call it once per
    // test, before the record is used.
    const plugin_message_v2* message() {
        const Rejection& row = GetParam();
        if (row.copied) {
            record.copied();
        }
        for (const auto& [path, value] : row.changes) {
            change(record, path, value);
        }
        return row.null_message ? nullptr : &record.message;
    }
};

// Calls the check directly, without a context, and expects a HostError. FAIL() returns from the
// test, so the counts at the end are compared only after a rejection. They show that the refused
// record left neither a retain nor a library reference behind.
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

// Runs the same row through host_emit, which stores the failure in the context instead of letting
// the exception out to its caller.
TEST_P(EmitRejection, HostEmitRecordsTheFailureAndIgnoresLaterEmissions) {
    const Rejection& row = GetParam();
    // Declared outside the block so that its counts can still be read once the context is
    // destroyed.
    EmitRecord valid;
    {
        EmitContext context(output_ports, new_dynamic_library());
        host_emit(&context, row.port, message());
        ASSERT_TRUE(context.failed());
        EXPECT_EQ(context.error_text(), row.text);
        EXPECT_EQ(context.error_detail(), "emit 1 of the call: " + row.detail);
        EXPECT_TRUE(context.pending.empty());

        // An unmodified record on port 0 would be accepted by a fresh context, so only the earlier
        // failure can keep it out.
        host_emit(&context, 0, &valid.message);
        EXPECT_EQ(context.error_text(), row.text);
        // The ignored emission is not counted either, so the count still names the one that
        // failed.
        EXPECT_EQ(context.emit_count, 1u);
        EXPECT_TRUE(context.pending.empty());
    }
    EXPECT_EQ(record.owner.retains.load(), 0);
    EXPECT_EQ(valid.owner.retains.load(), 0);
    EXPECT_EQ(valid.owner.releases.load(), 0);
}

// ValuesIn copies the rows, so the temporary vector may go away.
INSTANTIATE_TEST_SUITE_P(Records, EmitRejection, ::testing::ValuesIn(rejections()),
                         [](const ::testing::TestParamInfo<Rejection>& info) { return info.param.name; });

// Records that pass: the value each check accepts at its edge.
struct Acceptance {
    const char* name;
    // Null leaves the record as EmitRecord builds it.
    void (*mutate)(EmitRecord&);
    // Whether the output should carry a payload, which also decides if one retain or none is
    // expected.
    bool has_payload;
    std::uint32_t port = 0;
};

const Acceptance acceptances[] = {
    {"larger_records",
     [](EmitRecord& r) {
         // The size checks are lower bounds: a record that claims to be longer than the host needs
         // still passes.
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
    {"has_payload_not_read", [](EmitRecord& r) { r.message.has_payload = 0; }, true},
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
            // Lives in its own block so that its destructor runs before the final comparison,
            // where a retained payload must have been released.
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
    // Stops before span_id, the sixth text, which was emptied above and is compared on its own.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(output.text(i), coretest::record_texts[i]) << text_fields[i].name;
    }
    EXPECT_EQ(output.text(5), "");
}

TEST(EmitAcceptance, TextsMayHoldNulBytesAndTheFlagOnlyItsBit) {
    EmitRecord record;
    // An array with an explicit length of 3, since treating it as a C string would end at the NUL
    // and compare just "a".
    const char with_nul[] = {'a', '\0', 'b'};
    record.message.correlation.trace_id.data = with_nul;
    record.message.correlation.trace_id.length = 3;
    // Sets all the other bits, so reading the flag as "flags is not zero" would wrongly give true.
    record.message.correlation.flags = ~PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    PendingOutput output = accept_emitted(output_ports, new_dynamic_library(), 0, &record.message);
    EXPECT_EQ(output.text(index_of(CorrelationText::trace_id)), std::string(with_nul, 3));
    EXPECT_FALSE(output.trace_id_numeric);
}

// An emitted text equal to the same text of the call's inputs (the output's own port index, then
// the template) refers to the input's bytes; any other is copied, so it outlives the emitted record.
struct BorrowRow {
    const char* name;
    // Also the index of the input that is compared first.
    std::uint32_t port;
    // `inputs` needs at least this many letters, as the test reads one per input.
    std::uint64_t input_count;
    std::uint64_t template_index;
    // What input `i` holds for every text: 'S' the bytes the emitted record points at (a plugin
    // passing its input's texts on),
    // 'E' equal bytes elsewhere, 'D' bytes differing in the last byte, 'L' one byte longer,
    // 'F' the emitted texts one field over (equal texts of other fields).
    const char* inputs;
    std::uint32_t expected_input;  // PendingOutput::no_input: every text copied
};

void PrintTo(const BorrowRow& row, std::ostream* out) { *out << row.name; }

class EmitTextBorrowing : public ::testing::TestWithParam<BorrowRow> {};

constexpr std::uint32_t copied = PendingOutput::no_input;
// In "EE" with port 1 both inputs match and the own input 1 wins over template 0. With port 1 and
// a single input there is no input 1, so template 0 is used. In "DDE" input 2 matches but is
// neither the own input nor the template, so the texts are copied.
const BorrowRow borrow_rows[] = {
    {"own_input_same_pointers", 1, 2, 0, "DS", 1},
    {"own_input_equal_bytes", 1, 2, 0, "DE", 1},
    {"own_input_first", 1, 2, 0, "EE", 1},
    {"template_when_own_input_differs", 1, 3, 2, "EDE", 2},
    {"template_when_no_own_input", 1, 1, 0, "E", 0},
    {"differing_last_byte", 0, 1, 0, "D", copied},
    {"longer_input_text", 0, 1, 0, "L", copied},
    {"equal_texts_of_other_fields", 0, 1, 0, "F", copied},
    {"inputs_not_asked_beyond_template_and_own", 1, 3, 0, "DDE", copied},
    {"no_inputs", 0, 0, 0, "", copied},
};

TEST_P(EmitTextBorrowing, EqualInputTextsAreReferredTo) {
    const BorrowRow& row = GetParam();
    EmitRecord emitted;
    plugin_string_v2 plugin_correlation_v2::* fields[6];
    for (std::size_t i = 0; i < 6; ++i) {
        fields[i] = text_fields[i].field;
    }
    std::vector<plugin_message_v2> records(row.input_count);
    std::vector<std::string> bytes(row.input_count * 6);
    for (std::size_t k = 0; k < row.input_count; ++k) {
        records[k] = emitted.message;
        for (std::size_t i = 0; i < 6; ++i) {
            plugin_string_v2& text = records[k].correlation.*fields[i];
            std::string& own = bytes[k * 6 + i];
            switch (row.inputs[k]) {
                case 'S':
                    own = coretest::record_texts[i];
                    (emitted.message.correlation.*fields[i]).data = own.data();
                    break;
                case 'E': own = coretest::record_texts[i]; break;
                case 'D':
                    own = coretest::record_texts[i];
                    own.back() ^= 1;
                    break;
                case 'L': own = std::string(coretest::record_texts[i]) + "+"; break;
                case 'F': own = coretest::record_texts[(i + 1) % 6]; break;
            }
            text.data = own.data();
            text.length = own.size();
        }
    }
    const CallInputs inputs{records.data(), row.input_count, row.template_index};
    PendingOutput output = accept_emitted(output_ports, new_dynamic_library(), row.port, &emitted.message, inputs);
    std::memset(emitted.texts, 'x', sizeof emitted.texts);  // the emitted record is gone after the call
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(output.text(i), coretest::record_texts[i]) << text_fields[i].name;
        EXPECT_EQ(output.text_input[i], row.expected_input) << text_fields[i].name;
        if (row.expected_input != copied) {
            EXPECT_EQ(output.text(i).data(), (records[row.expected_input].correlation.*fields[i]).data)
                << text_fields[i].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EmitTextBorrowing, ::testing::ValuesIn(borrow_rows),
                         [](const ::testing::TestParamInfo<BorrowRow>& info) { return std::string(info.param.name); });

// Adopted only when both retain and release are given; otherwise copied once.
struct Trio {
    const char* name;
    // False means the pointer is set to null in the record.
    bool retain;
    bool release;
};
void PrintTo(const Trio& trio, std::ostream* out) { *out << trio.name; }
class EmitOwnership : public ::testing::TestWithParam<Trio> {};

// Tries the four combinations of retain and release. With one function missing the payload is
// copied, and the function that was given is not called.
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
            // The same address as the plugin's bytes: nothing was copied.
            EXPECT_EQ(block.data, record.bytes);
            // The adopted block keeps the library that holds the plugin's release.
            EXPECT_EQ(library->refcount.load(), 2u);
        } else {
            EXPECT_NE(block.data, record.bytes);
            // A copied payload starts on a 64-byte boundary.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data) % 64, 0u);
            unsigned char original[sizeof record.bytes];
            // Keeps the expected bytes aside before the source is wiped, so the comparison shows
            // that the block has storage of its own.
            std::memcpy(original, record.bytes, sizeof original);
            std::memset(record.bytes, 0, sizeof record.bytes);
            EXPECT_EQ(std::memcmp(block.data, original, sizeof original), 0);
            EXPECT_EQ(library->refcount.load(), 1u);
        }
        // The move hands the payload over without releasing it. If the moved-from output released
        // it too, the count after the block would be 2 instead of 1.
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
    // Would be rejected for a different reason than the bad port, so a later failure replacing the
    // first would show in the text.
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
        // Counting stops at the failing second emission; the third and fourth are not counted.
        EXPECT_EQ(context.emit_count, 2u);
        ASSERT_EQ(context.pending.size(), 1u);
        EXPECT_EQ(context.pending[0].port_index, 1u);
        // The queued output still holds its payload although the context has failed.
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
    // Declared before the context, so they are destroyed after it and their owners still exist
    // when it releases the adopted payload.
    EmitRecord records[3];
    records[1].copied();
    // No payload, yet the emission must be queued like the others.
    records[2].message.payload.size = 0;
    EmitContext context(output_ports, new_dynamic_library());
    // Alternating ports, so outputs grouped by port would not match the expected order.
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
    // With no outputs, port 0 already equals the port count and is out of range.
    EmitContext context(0, new_dynamic_library());
    host_emit(&context, 0, &record.message);
    EXPECT_EQ(context.error_text(), texts::emit_invalid_port);
    EXPECT_EQ(context.error_detail(), "emit 1 of the call: port index 0, the node has 0 output ports");
}

// The record itself is valid, so the zero retain count shows that host_emit took nothing from it
// without a context to queue it in.
TEST(HostEmit, NullContextIsIgnored) {
    EmitRecord record;
    host_emit(nullptr, 0, &record.message);
    EXPECT_EQ(record.owner.retains.load(), 0);
}

}  // namespace
