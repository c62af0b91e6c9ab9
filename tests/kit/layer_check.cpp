// Direct checks of the kit's headers without a host: payload owners, counted bytes, kept messages, parameter readers, records.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "varnok_plugin.hpp"

namespace {

// Exercises the kit's headers by playing the host: it builds buffers and records by hand, passes
// them to the owners and readers, and compares the results with fixed expectations. Fake owners
// count retain and release calls, so a missing or doubled call shows as a wrong number. Each
// failed check prints a line and raises this shared counter, and the run goes on. main calls the
// groups one after another and turns the counter into the exit status.
int failures = 0;

// The do/while wrapper makes the macro a single statement, so it can stand before an else. The
// condition is evaluated once and printed as written. A failure does not leave the function, so
// later checks still run on whatever state is there.
#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            std::printf("line %d: CHECK(%s) failed\n", __LINE__, #condition); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

// An input payload's owner as the host would hand it over, counting the calls.
struct CountingOwner {
    int retains = 0;
    int releases = 0;
};

void count_retain(void* owner) { ++static_cast<CountingOwner*>(owner)->retains; }
void count_release(void* owner) { ++static_cast<CountingOwner*>(owner)->releases; }

// Stores the address of the owner, which must therefore outlive every holder of the buffer. It
// does not call retain itself, so both counts still stand at zero when the buffer is handed to the
// code under test.
plugin_buffer_v2 buffer_of(CountingOwner& owner, const char* bytes, std::uint64_t size) {
    plugin_buffer_v2 buffer{};
    buffer.struct_size = PLUGIN_BUFFER_V2_SIZE;
    buffer.data = bytes;
    buffer.size = size;
    buffer.owner = &owner;
    buffer.retain = count_retain;
    buffer.release = count_release;
    return buffer;
}

// Follows one retain through construction, moves, reset and destruction. The inner scope matters:
// the counts after it include what the destructors did.
void retained_payload() {
    const char bytes[] = "abcd";
    CountingOwner a;
    CountingOwner b;
    {
        // Construction takes its own reference, so the retain count goes from 0 to 1.
        varnok::RetainedPayload first(buffer_of(a, bytes, 4));
        CHECK(a.retains == 1 && a.releases == 0);
        CHECK(!first.empty() && first.size() == 4 && first.data() == reinterpret_cast<const unsigned char*>(bytes));

        varnok::RetainedPayload moved(std::move(first));
        // Reading a moved-from payload is intended here: the kit promises an empty state, not just
        // a valid one.
        CHECK(first.empty() && first.data() == nullptr && first.size() == 0 && first.owner() == nullptr);
        CHECK(!moved.empty() && moved.owner() == &a);
        CHECK(a.retains == 1 && a.releases == 0);

        // Move assignment lets go of what the target held, exactly once.
        varnok::RetainedPayload other(buffer_of(b, bytes, 2));
        other = std::move(moved);
        CHECK(b.retains == 1 && b.releases == 1);
        CHECK(moved.empty() && other.owner() == &a);

        // Self move assignment keeps the payload.
        varnok::RetainedPayload& alias = other;
        other = std::move(alias);
        CHECK(!other.empty() && a.releases == 0);

        other.reset();
        CHECK(other.empty() && a.releases == 1);
        // A second reset finds nothing to let go, so the release count stays at 1.
        other.reset();
        CHECK(a.releases == 1);
    }
    // Three handles held this payload in turn, and all are empty when the scope ends, so their
    // destructors add no release.
    CHECK(a.retains == 1 && a.releases == 1);
    CHECK(b.retains == 1 && b.releases == 1);

    // Nothing to keep: no bytes, or an owner without both functions.
    CountingOwner c;
    // The data pointer is still set here; the size of 0 alone makes the payload count as empty.
    plugin_buffer_v2 empty = buffer_of(c, bytes, 0);
    plugin_buffer_v2 no_release = buffer_of(c, bytes, 4);
    no_release.release = nullptr;
    {
        varnok::RetainedPayload none(empty);
        varnok::RetainedPayload half(no_release);
        CHECK(none.empty() && half.empty());
    }
    // A buffer that was not retained must not be released either, or the host's count would drop
    // below what it handed out.
    CHECK(c.retains == 0 && c.releases == 0);
}

// Traces the references: the first handle holds one, the host's retain adds a second and the copy
// a third. The move adds none, the scope's end drops one, and clearing the first handle leaves
// just the host's, which the final release gives back.
void shared_bytes() {
    varnok::SharedBytes bytes = varnok::SharedBytes::copy_of("xyz", 3);
    CHECK(bytes.size() == 3 && std::memcmp(bytes.data(), "xyz", 3) == 0);
    // Both pointers are taken now because the handle returns null once it has been cleared, while
    // the bytes are still to be read and released.
    void* owner = bytes.owner();
    const unsigned char* data = bytes.data();
    // The host's side of an adoption: one retain during emit, one release later.
    varnok::SharedBytes::retain(owner);
    {
        varnok::SharedBytes copy = bytes;
        varnok::SharedBytes moved = std::move(copy);
        CHECK(copy.data() == nullptr && moved.data() == bytes.data());
    }
    bytes = varnok::SharedBytes();
    CHECK(bytes.data() == nullptr && bytes.size() == 0);
    // The bytes outlive the node's handles while the host holds them (a use after free shows
    // under AddressSanitizer), and the host's release frees them (a leak shows too).
    CHECK(std::memcmp(data, "xyz", 3) == 0);
    varnok::SharedBytes::release(owner);
    // Zero bytes still get an owner, so an empty payload can be retained and released like a
    // filled one.
    varnok::SharedBytes none = varnok::SharedBytes::allocate(0);
    CHECK(none.size() == 0 && none.owner() != nullptr);
}

// An input record as the host fills one, its six texts in a heap block of its own, so that a
// read of them once the block is freed shows under AddressSanitizer.
struct InputRecord {
    // Its six text fields point into the block below, so they are valid only as long as this
    // object lives.
    plugin_message_v2 record;
    std::unique_ptr<char[]> texts;

    // Works in two passes: the first adds up the lengths with one NUL each, the second copies the
    // texts end to end and points the fields at them. For the values in owned_message that is 5 +
    // 4 + 1 + 7 + 21 + 5 = 43 bytes.
    InputRecord(const char* const (&values)[6], const plugin_buffer_v2& payload) {
        std::size_t total = 0;
        for (const char* value : values) {
            total += std::strlen(value) + 1;
        }
        texts.reset(new char[total]);
        varnok_init_message(&record);
        // The order must match that of the values passed in and the order in which texts_of reads
        // them, or the joined texts would not compare equal.
        plugin_string_v2* fields[] = {&record.correlation.pipeline_id, &record.correlation.run_id,
                                      &record.correlation.source_id,   &record.correlation.stream_id,
                                      &record.correlation.trace_id,    &record.correlation.span_id};
        char* at = texts.get();
        for (std::size_t i = 0; i < 6; ++i) {
            const std::size_t length = std::strlen(values[i]);
            // The NUL is copied too but not counted in the field's length.
            std::memcpy(at, values[i], length + 1);
            varnok_set_text(fields[i], at, length);
            at += length + 1;
        }
        record.sequence = 41;
        record.timestamp_ns = -5;
        record.type_id = type_id_hash("bytes", 5);
        record.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
        record.has_payload = 1;
        record.payload = payload;
        // Set after the payload is assigned, because that assignment overwrites the whole memory
        // record with the zeros from buffer_of. The memory size is left at 0 on purpose of the
        // check on the kept record, which expects it filled in from the payload size.
        record.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE;
        record.payload.memory.domain = 3;
        record.payload.memory.flags = PLUGIN_MEMORY_FLAGS_HOST_WRITTEN;
    }
};

// Puts a bar after each text, so an empty one still leaves its mark and six empty ones give six
// bars. It also checks each field's form, so a call can raise the failure count by itself.
std::string texts_of(const plugin_message_v2& record) {
    std::string all;
    for (const plugin_string_v2* text :
         {&record.correlation.pipeline_id, &record.correlation.run_id, &record.correlation.source_id,
          &record.correlation.stream_id, &record.correlation.trace_id, &record.correlation.span_id}) {
        all += std::string(varnok::text_of(*text)) + "|";
        // Each kept text ends with a NUL, as the host's own do; an empty one has null data.
        CHECK(text->length == 0 ? text->data == nullptr : text->data[text->length] == '\0');
        CHECK(text->struct_size == PLUGIN_STRING_V2_SIZE);
    }
    return all;
}

// Checks that a kept message stays whole after its input is gone, in three cases: a payload that
// can be retained, one that has to be copied, and none at all.
void owned_message() {
    const char bytes[] = "payload";
    // The empty third text covers the null data case, and the digits suit the numeric trace flag
    // that InputRecord sets.
    const char* const values[6] = {"pipe", "run", "", "stream", "12345678901234567890", "span"};
    const std::string expected = "pipe|run||stream|12345678901234567890|span|";
    CountingOwner a;
    CountingOwner b;
    {
        // Held by pointer so that the record and its texts can be destroyed while the kept message
        // lives on.
        std::unique_ptr<InputRecord> input(new InputRecord(values, buffer_of(a, bytes, 7)));
        varnok::OwnedMessage kept(input->record);
        CHECK(a.retains == 1 && a.releases == 0 && !kept.empty());
        // The call that passed the record is over: its texts are gone, the kept ones stay.
        input.reset();
        const plugin_message_v2& record = kept.record();
        CHECK(texts_of(record) == expected);
        CHECK(record.sequence == 41 && record.timestamp_ns == -5 && record.type_id == type_id_hash("bytes", 5));
        CHECK(record.correlation.flags == PLUGIN_CORRELATION_TRACE_ID_NUMERIC && record.has_payload == 1);
        CHECK(record.struct_size == PLUGIN_MESSAGE_V2_SIZE && record.payload.struct_size == PLUGIN_BUFFER_V2_SIZE);
        // The input left memory.size at 0, so the 7 comes from the payload size; domain is carried
        // over unchanged.
        CHECK(record.payload.memory.domain == 3 && record.payload.memory.size == 7);
        // The payload is the input's own bytes, retained through its own pair: no copy.
        CHECK(kept.data() == reinterpret_cast<const unsigned char*>(bytes) && kept.payload_size() == 7);
        CHECK(record.payload.owner == &a && record.payload.retain == count_retain &&
              record.payload.release == count_release);

        // A move hands over texts and payload; the source is empty and lets nothing go.
        varnok::OwnedMessage moved(std::move(kept));
        CHECK(kept.empty() && kept.data() == nullptr && kept.payload_size() == 0);
        // The emptied source still has a readable record: six texts with null data and a payload
        // without an owner.
        CHECK(texts_of(kept.record()) == "||||||" && kept.record().payload.owner == nullptr);
        CHECK(texts_of(moved.record()) == expected && moved.data() == reinterpret_cast<const unsigned char*>(bytes));
        CHECK(a.retains == 1 && a.releases == 0);

        // Move assignment lets go of what the target held, exactly once.
        std::unique_ptr<InputRecord> other_input(new InputRecord(values, buffer_of(b, bytes, 3)));
        varnok::OwnedMessage other(other_input->record);
        other_input.reset();
        other = std::move(moved);
        CHECK(b.retains == 1 && b.releases == 1 && a.releases == 0);
        CHECK(moved.empty() && texts_of(other.record()) == expected);
        varnok::OwnedMessage& alias = other;
        other = std::move(alias);
        CHECK(!other.empty() && a.releases == 0 && texts_of(other.record()) == expected);

        other.reset();
        CHECK(other.empty() && a.retains == 1 && a.releases == 1);
        other.reset();
        CHECK(a.releases == 1);
    }
    // Counted after the scope, so the destructors of the emptied messages are shown to release
    // nothing more.
    CHECK(a.retains == 1 && a.releases == 1 && b.retains == 1 && b.releases == 1);

    // A payload that cannot be retained is copied into counted bytes of its own.
    CountingOwner c;
    char scratch[] = "copied";
    plugin_buffer_v2 unretainable = buffer_of(c, scratch, 6);
    // Without a retain function the message cannot hold on to the input's bytes, even though
    // release is still set.
    unretainable.retain = nullptr;
    {
        std::unique_ptr<InputRecord> input(new InputRecord(values, unretainable));
        varnok::OwnedMessage kept(input->record);
        input.reset();
        // Overwrites the source after the message was kept; a message that merely pointed at it
        // would now read "xxxxxx".
        std::memcpy(scratch, "xxxxxx", 6);
        CHECK(c.retains == 0 && c.releases == 0);
        CHECK(kept.payload_size() == 6 && std::memcmp(kept.data(), "copied", 6) == 0);
        CHECK(kept.record().payload.retain == &varnok::SharedBytes::retain &&
              kept.record().payload.release == &varnok::SharedBytes::release);
        // The host's side of an adoption of the kept message: the bytes outlive it.
        const plugin_buffer_v2 adopted = kept.record().payload;
        adopted.retain(adopted.owner);
        kept.reset();
        CHECK(std::memcmp(adopted.data, "copied", 6) == 0);
        adopted.release(adopted.owner);
    }
    CHECK(c.retains == 0 && c.releases == 0);

    // No payload (an absent optional input): nothing retained, the texts still kept.
    CountingOwner d;
    {
        InputRecord absent(values, buffer_of(d, nullptr, 0));
        // InputRecord sets this flag to 1, so it is cleared by hand to stand for an input that was
        // not connected.
        absent.record.has_payload = 0;
        varnok::OwnedMessage kept(absent.record);
        CHECK(!kept.empty() && kept.data() == nullptr && kept.payload_size() == 0);
        CHECK(kept.record().payload.retain == nullptr && kept.record().has_payload == 0);
        CHECK(texts_of(kept.record()) == expected);
    }
    CHECK(d.retains == 0 && d.releases == 0);
}

// One reader call against an expected result and value.
void number_case(const char* json, const char* key, int result, double value) {
    double out = -1;
    int found = varnok_param_number(json, key, &out);
    // Compares doubles exactly, which holds for the numbers used here, such as 0.5 and -2000,
    // since they have exact binary forms.
    if (found != result || (result == VARNOK_PARAM_FOUND && out != value) ||
        (result != VARNOK_PARAM_FOUND && out != -1)) {
        std::printf("number(%s, %s): got %d %g, want %d %g\n", json, key, found, out, result, value);
        ++failures;
    }
}

// The starting length of 99 cannot be mistaken for a real result, as expected texts must fit in 64
// bytes. Lengths are compared first, so memcmp runs only over bytes both sides have, and no
// closing NUL is needed. value is printed on failure and must not be null, even where no text is
// expected.
void text_case(const char* json, const char* key, int result, const char* value) {
    char out[64];
    std::size_t length = 99;
    int found = varnok_param_text(json, key, out, sizeof out, &length);
    bool same = result != VARNOK_PARAM_FOUND || (length == std::strlen(value) && std::memcmp(out, value, length) == 0);
    if (found != result || !same) {
        std::printf("text(%s, %s): got %d, want %d '%s'\n", json, key, found, result, value);
        ++failures;
    }
}

void parameter_readers() {
    number_case("{\"gain\": 0.5}", "gain", VARNOK_PARAM_FOUND, 0.5);
    // Space around the braces, colon and comma is skipped, and the exponent is applied: -2e3 reads
    // as -2000.
    number_case(" {\n\"a\":1 , \"gain\" :-2e3 }", "gain", VARNOK_PARAM_FOUND, -2000);
    // With a repeated key the last value wins, so a reader cannot stop at the first match.
    number_case("{\"gain\": 1, \"gain\": 2}", "gain", VARNOK_PARAM_FOUND, 2);
    number_case("{}", "gain", VARNOK_PARAM_ABSENT, 0);
    // A key must match in full: "gains" is longer and "gai" is shorter, so neither counts.
    number_case("{\"gains\": 1, \"gai\": 2}", "gain", VARNOK_PARAM_ABSENT, 0);
    // Only top-level members count; nested ones and look-alikes in strings do not.
    number_case("{\"o\": {\"gain\": 3}, \"l\": [\"gain\", 4]}", "gain", VARNOK_PARAM_ABSENT, 0);
    // Once unescaped, the string holds "gain": 5 with its quotes, yet it remains a value and not a
    // member.
    number_case("{\"s\": \"\\\"gain\\\": 5\"}", "gain", VARNOK_PARAM_ABSENT, 0);
    number_case("{\"o\": {\"gain\": 3}, \"gain\": 6}", "gain", VARNOK_PARAM_FOUND, 6);
    number_case("{\"gain\": \"0.5\"}", "gain", VARNOK_PARAM_INVALID, 0);
    // C's strtod would accept both hexadecimal and infinity; JSON allows neither, so the reader
    // has to check the form itself.
    number_case("{\"gain\": 0x10}", "gain", VARNOK_PARAM_INVALID, 0);
    number_case("{\"gain\": -inf}", "gain", VARNOK_PARAM_INVALID, 0);
    number_case("{\"gain\": true}", "gain", VARNOK_PARAM_INVALID, 0);
    // The value is complete but the object is not closed, so finding the key does not excuse the
    // rest of the text.
    number_case("{\"gain\": 1", "gain", VARNOK_PARAM_INVALID, 0);
    number_case("[1]", "gain", VARNOK_PARAM_INVALID, 0);
    number_case("{\"gain\" 1}", "gain", VARNOK_PARAM_INVALID, 0);
    number_case("{\"a\": 1 \"gain\": 2}", "gain", VARNOK_PARAM_INVALID, 0);
    // The inner object closes and the outer one does not. The key is missing too, but malformed
    // text is reported as invalid rather than absent.
    number_case("{\"a\": {\"b\": 1}", "gain", VARNOK_PARAM_INVALID, 0);

    text_case("{\"mode\": \"copy\"}", "mode", VARNOK_PARAM_FOUND, "copy");
    text_case("{\"mode\": \"\"}", "mode", VARNOK_PARAM_FOUND, "");
    // After the C++ escapes are resolved, the reader sees six JSON escapes and must turn them into
    // nine characters.
    text_case("{\"t\": \"a\\\"b\\\\c\\/d\\n\\t\"}", "t", VARNOK_PARAM_FOUND, "a\"b\\c/d\n\t");
    // Decodes to UTF-8 of two, three and four bytes. The last two escapes are a surrogate pair:
    // 0x10000 + 0x3D * 0x400 + 0x200 gives U+1F600.
    text_case("{\"t\": \"\\u00e9\\u20ac\\ud83d\\ude00\"}", "t", VARNOK_PARAM_FOUND,
              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    // Half a surrogate pair is no character, whether the high half stands alone, as here, or the
    // low half, as in the next case.
    text_case("{\"t\": \"\\ud83d\"}", "t", VARNOK_PARAM_INVALID, "");
    text_case("{\"t\": \"\\ude00\"}", "t", VARNOK_PARAM_INVALID, "");
    text_case("{\"t\": \"\\x41\"}", "t", VARNOK_PARAM_INVALID, "");
    text_case("{\"t\": 5}", "t", VARNOK_PARAM_INVALID, "");
    text_case("{\"t\": \"open", "t", VARNOK_PARAM_INVALID, "");

    // A first call with no room measures; a short buffer gets a prefix and the full length.
    std::size_t length = 0;
    CHECK(varnok_param_text("{\"t\": \"abcdef\"}", "t", nullptr, 0, &length) == VARNOK_PARAM_FOUND && length == 6);
    char small[4] = {'#', '#', '#', '#'};
    // The reader is told of 3 bytes out of 4, so the last mark shows that it writes neither past
    // its room nor a NUL after a cut text.
    CHECK(varnok_param_text("{\"t\": \"abcdef\"}", "t", small, 3, &length) == VARNOK_PARAM_FOUND && length == 6);
    CHECK(std::memcmp(small, "abc#", 4) == 0);

    int flag = -1;
    CHECK(varnok_param_bool("{\"on\": false}", "on", &flag) == VARNOK_PARAM_FOUND && flag == 0);
    CHECK(varnok_param_bool("{\"on\": true}", "on", &flag) == VARNOK_PARAM_FOUND && flag == 1);
    // Numbers are not taken for booleans, although the flag itself is returned as 0 or 1.
    CHECK(varnok_param_bool("{\"on\": 1}", "on", &flag) == VARNOK_PARAM_INVALID);

    // The C++ reader: fallbacks, the first problem kept, a malformed object named once.
    varnok::Parameters good("{\"n\": 3, \"s\": \"x\", \"b\": true}");
    CHECK(good.number("n", 0) == 3 && good.text("s", "d") == "x" && good.boolean("b", false));
    // An absent key yields the fallback without being recorded as a problem, so ok() still holds.
    CHECK(good.number("absent", 7) == 7 && good.text("absent", "d") == "d" && good.ok());
    varnok::Parameters wrong("{\"n\": \"3\", \"s\": 4}");
    // Both values have the wrong type. The left side of && runs first, so the problem kept is the
    // one for "n", and the later one for "s" does not replace it.
    CHECK(wrong.number("n", 9) == 9 && wrong.text("s", "d") == "d");
    CHECK(wrong.problem() == "parameter \"n\" must be a number");
    varnok::Parameters broken("{\"n\": ");
    CHECK(broken.number("n", 9) == 9 && broken.problem() == "the parameters are not a JSON object");
    // Blank text counts as having no parameters, unlike the cut-off object above.
    varnok::Parameters blank("  ");
    CHECK(blank.ok() && blank.number("n", 2) == 2);
}

void records() {
    plugin_message_v2 message;
    // Fills the record with a pattern first, so a field that the initialiser forgets shows up as
    // 0xAB bytes instead of passing as zero by luck.
    std::memset(&message, 0xAB, sizeof message);
    varnok_init_message(&message);
    CHECK(message.struct_size == PLUGIN_MESSAGE_V2_SIZE);
    CHECK(message.correlation.struct_size == PLUGIN_CORRELATION_V2_SIZE);
    const plugin_string_v2* texts[] = {&message.correlation.pipeline_id, &message.correlation.run_id,
                                       &message.correlation.source_id,   &message.correlation.stream_id,
                                       &message.correlation.trace_id,    &message.correlation.span_id};
    for (const plugin_string_v2* text : texts) {
        CHECK(text->struct_size == PLUGIN_STRING_V2_SIZE && text->data == nullptr && text->length == 0);
    }
    CHECK(message.payload.struct_size == PLUGIN_BUFFER_V2_SIZE);
    CHECK(message.payload.memory.struct_size == PLUGIN_MEMORY_V2_SIZE);
    CHECK(message.payload.memory.flags == PLUGIN_MEMORY_HOST_VISIBLE && message.payload.memory.domain == 0);
    CHECK(message.payload.data == nullptr && message.payload.size == 0 && message.payload.retain == nullptr);
    CHECK(message.sequence == 0 && message.correlation.flags == 0 && message.has_payload == 0);

    varnok::OutMessage out;
    varnok::OutMessage::set(out.record.correlation.span_id, "span");
    CHECK(varnok::text_of(out.record.correlation.span_id) == "span");
    // Setting an empty text must also drop the pointer from the previous call, as empty texts
    // carry null data.
    varnok::OutMessage::set(out.record.correlation.span_id, "");
    CHECK(out.record.correlation.span_id.data == nullptr && varnok::text_of(out.record.correlation.span_id).empty());

    plugin_port_desc_v2 desc{};
    varnok_describe_port(&desc, "in", "bytes", nullptr, 1);
    CHECK(desc.optional == PLUGIN_PORT_OPTIONAL && desc.memory == nullptr);
    // Reuses the same description, so the second call has to clear the optional flag that the
    // first one set.
    varnok_describe_port(&desc, "in", "bytes", "cpu", 0);
    CHECK(desc.optional == 0 && std::strcmp(desc.memory, "cpu") == 0);
}

}  // namespace

int main() {
    retained_payload();
    shared_bytes();
    owned_message();
    parameter_readers();
    records();
    std::printf("%d failures\n", failures);
    // Any failure gives exit status 1; returning the count itself could wrap to 0 where the status
    // keeps just eight bits.
    return failures == 0 ? 0 : 1;
}
