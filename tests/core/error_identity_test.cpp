// The error identity: every id names its own entry of the one list, a HostError keeps its id through
// values and new detail, and the failures the core raises carry the id of their text.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/status_text.hpp"

namespace {

using namespace varnok::host;

// The plain form: with no value given, text() is the list entry for the id unchanged and value()
// is empty. The kind comes from the id alone, since the constructor is never told it; buffer_empty
// at the end of the test gives a different one.
TEST(ErrorIdentity, HostErrorKeepsItsIdThroughAValueAndNewDetail) {
    const HostError plain(ErrorId::inputs_not_dict, "why");
    EXPECT_EQ(plain.id(), ErrorId::inputs_not_dict);
    EXPECT_EQ(plain.text(), texts::inputs_not_dict);
    EXPECT_EQ(plain.value(), "");
    EXPECT_EQ(plain.kind(), ErrorKind::type_error);

    // The second argument is appended to the entry's text and also readable alone through value();
    // the third becomes the detail.
    const HostError named = HostError::with_value(ErrorId::missing_input, "camera", "input port 0");
    EXPECT_EQ(named.text(), "missing native node input: camera");
    EXPECT_EQ(named.value(), "camera");
    // Only the detail is replaced, in a new object; id and text must equal those of the source
    // error.
    const HostError moved = named.with_detail("elsewhere");
    EXPECT_EQ(moved.id(), ErrorId::missing_input);
    EXPECT_EQ(moved.text(), named.text());
    EXPECT_EQ(moved.detail(), "elsewhere");
    EXPECT_EQ(HostError(ErrorId::buffer_empty).kind(), ErrorKind::buffer_error);
}

// Has the signature of the table's last_error slot and ignores the instance passed to it.
const char* reason(void*) { return "no camera"; }

TEST(ErrorIdentity, StatusFailureCarriesTheCallFailedId) {
    int instance = 0;
    plugin_node_v2 node{};
    node.instance = &instance;
    node.last_error = reason;
    const HostError error = status_error(node, 5, "open");
    EXPECT_EQ(error.id(), ErrorId::call_failed);
    EXPECT_EQ(error.text(), "Plugin C ABI 2.0 call failed with status 5: no camera");
    EXPECT_EQ(error.text(), status_error_text(node, 5));
    EXPECT_EQ(error.value(), "5: no camera");
    // An empty reason drops the separator too, so the text ends right after the number.
    EXPECT_EQ(status_error_text(-1, ""), "Plugin C ABI 2.0 call failed with status -1");
}

TEST(ErrorIdentity, EmitFailureKeepsTheIdOfItsFirstRejection) {
    EmitContext context(1, LibraryRef());
    // Zeroed, so the six text records have struct_size 0. Only the message and correlation sizes
    // are filled in, which lets the checks get as far as those records; pipeline_id is the first
    // one rejected and decides the id.
    plugin_message_v2 message{};
    message.struct_size = PLUGIN_MESSAGE_V2_SIZE;
    message.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE;
    host_emit(&context, 0, &message);  // every correlation text record too small
    ASSERT_TRUE(context.failed());
    EXPECT_EQ(context.error_id(), ErrorId::emit_undersized_field);
    const HostError failure = context.failure("process");
    EXPECT_EQ(failure.id(), ErrorId::emit_undersized_field);
    EXPECT_EQ(failure.text(), "plugin emitted an undersized correlation field: pipeline_id");
    EXPECT_EQ(failure.detail(), "process");
}

}  // namespace
