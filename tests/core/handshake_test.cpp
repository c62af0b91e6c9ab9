// Loader and handshake texts over the fixture plugin and its variants: load failures with the
// loader's reason and the path, missing symbols, version and feature details, create refusals
// and incomplete tables.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "core/dynamic_library.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/handshake.hpp"

namespace {

using namespace varnok::host;

// Drives the host's plugin handshake against fixture libraries, each with one particular defect or
// variation, and compares the resulting error strings exactly. Most tests go through the
// `handshake` helper, which turns a thrown HostError into an `Outcome`, so a table of rows can be
// checked in a loop without a try block in each test. The cases follow the stages of the
// handshake: loading, entry points, version, features, creation and finally the node table. Each
// call uses its own library reference and node, so no row depends on an earlier one.
struct Outcome {
    bool failed = false;
    // Both strings stay empty when the handshake succeeds. On failure this one holds the general
    // message and `detail` the specifics, such as the path or the mask found.
    std::string text;
    std::string detail;
};

// Runs the handshake into a fresh library and node, and destroys whatever node the plugin handed
// over, refused or not.
Outcome handshake(const std::string& path, const char* node_type = "fixture", const char* parameters = "{}") {
    Outcome outcome;
    // Zeroed so that a handshake that fails before the plugin fills the table leaves `instance`
    // and `destroy` null, and the clean-up below skips it.
    plugin_node_v2 node{};
    // This reference must live until after `node.destroy` is called, because that function's code
    // is inside the loaded library.
    LibraryRef library = new_dynamic_library();
    try {
        run_handshake(*library.get(), path.c_str(), node_type, parameters, node);
    } catch (const HostError& error) {
        outcome.failed = true;
        outcome.text = error.text();
        outcome.detail = error.detail();
        // A non-fatal check, since the fatal ASSERT forms need a function returning void. The
        // caller still gets the outcome.
        EXPECT_EQ(error.kind(), ErrorKind::runtime_error);
    }
    if (node.instance != nullptr && node.destroy != nullptr) {
        node.destroy(node.instance);
    }
    return outcome;
}

std::string scratch_file(const char* name, const char* content) {
    const std::string path = std::string(CORE_TEST_SCRATCH_DIR) + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the loader. Empty content still creates a file of zero
    // bytes.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(Loader, FailureCarriesTheLoadersReasonAndThePath) {
    // Three different causes of a load failure: no file at all, a file with the wrong format, and
    // a file with no bytes.
    const std::vector<std::string> paths = {
        std::string(CORE_TEST_SCRATCH_DIR) + "/absent-plugin-library",
        scratch_file("not-a-library.bin", "these bytes are no library"),
        scratch_file("empty-library.bin", ""),
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Outcome outcome = handshake(path);
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.text, texts::load_failed);
        const std::string suffix = " (library: " + path + ")";
        // Strictly greater, so there must be a reason before the suffix. It also keeps the
        // subtraction below from wrapping round, which would make `substr` throw.
        ASSERT_GT(outcome.detail.size(), suffix.size());
        EXPECT_EQ(outcome.detail.substr(outcome.detail.size() - suffix.size()), suffix);
#ifndef _WIN32
        // The reason is the loader's own, word for word.
        ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
        // dlerror describes the latest failure and clears it when read, so the same load is
        // repeated just above and its message is read once.
        EXPECT_EQ(outcome.detail, std::string(dlerror()) + suffix);
#endif
    }
}

struct MissingSymbol {
    const char* library;
    const char* symbol;
};

TEST(Handshake, EachMissingEntryPointIsNamed) {
    const MissingSymbol rows[] = {
        {FIXTURE_NO_VERSION_PATH, "varnok_plugin_abi_version_v2"},
        {FIXTURE_NO_FEATURES_PATH, "varnok_plugin_features_v2"},
        {FIXTURE_NO_CREATE_PATH, "varnok_plugin_create_v2"},
    };
    for (const MissingSymbol& row : rows) {
        SCOPED_TRACE(row.library);
        const Outcome outcome = handshake(row.library);
        ASSERT_TRUE(outcome.failed);
        // The symbol name is appended to the message itself, not put in the detail.
        EXPECT_EQ(outcome.text, std::string(texts::missing_symbol) + row.symbol);
    }
}

TEST(Handshake, RequireSymbolNamesTheSymbol) {
    LibraryRef library = new_dynamic_library();
    // Loads directly, without the handshake, so that a name the handshake would not ask for can be
    // looked up.
    library->load(FIXTURE_PLUGIN_PATH);
    EXPECT_NE(library->require_symbol("varnok_plugin_create_v2"), nullptr);
    try {
        library->require_symbol("no_such_entry_point");
        // Reached only if the lookup returned instead of throwing.
        FAIL() << "found a symbol the library does not export";
    } catch (const HostError& error) {
        EXPECT_EQ(error.text(), std::string(texts::missing_symbol) + "no_such_entry_point");
    }
}

struct Refusal {
    const char* library;
    const char* text;
    const char* detail;
};

// The version keeps its major part above the low 16 bits, so 1.0 is 0x10000 and 2.1 is 0x20001.
// The match is exact: a newer minor version is refused too. For features, 0xB is 0x1 + 0x2 + 0x8
// and so lacks only 0x10, while 0x13 is 0x1 + 0x2 + 0x10 and lacks only 0x8.
TEST(Handshake, VersionAndFeatureDetailsSayWhatWasFoundAndWhatIsMissing) {
    const Refusal rows[] = {
        {FIXTURE_VERSION_1_0_PATH, texts::version_mismatch,
         "the library reports version 0x10000, the host expects 0x20000"},
        {FIXTURE_VERSION_2_1_PATH, texts::version_mismatch,
         "the library reports version 0x20001, the host expects 0x20000"},
        {FIXTURE_FEATURES_0B_PATH, texts::missing_features,
         "the library reports 0xB; missing PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10)"},
        {FIXTURE_FEATURES_13_PATH, texts::missing_features,
         "the library reports 0x13; missing PLUGIN_FEATURE_CORRELATION_V2 (0x8)"},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.library);
        const Outcome outcome = handshake(row.library);
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.text, row.text);
        EXPECT_EQ(outcome.detail, row.detail);
    }
}

// The required mask is 0x1 + 0x2 + 0x8 + 0x10 = 0x1B. 0x1F adds 0x4 and 0x11B adds 0x100, so bits
// beyond the required ones must not cause a refusal.
TEST(Handshake, FeatureMasksWithTheFourBitsPass) {
    for (const char* library : {FIXTURE_FEATURES_1B_PATH, FIXTURE_FEATURES_1F_PATH, FIXTURE_FEATURES_11B_PATH}) {
        SCOPED_TRACE(library);
        const Outcome outcome = handshake(library);
        EXPECT_FALSE(outcome.failed) << outcome.text << " / " << outcome.detail;
    }
}

TEST(Handshake, MissingFeatureNamesListEveryAbsentBitInOrder) {
    // 0xE4 has four bits set but none of the required ones, so it must list the same names as 0. A
    // check that counted bits would miss this.
    const struct {
        std::uint32_t mask;
        const char* names;
    } rows[] = {
        {0x00, "PLUGIN_FEATURE_NODE_TABLE_V2 (0x1), PLUGIN_FEATURE_MESSAGE_RECORDS_V2 (0x2), "
               "PLUGIN_FEATURE_CORRELATION_V2 (0x8), PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10)"},
        {0x03, "PLUGIN_FEATURE_CORRELATION_V2 (0x8), PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10)"},
        {0xE4, "PLUGIN_FEATURE_NODE_TABLE_V2 (0x1), PLUGIN_FEATURE_MESSAGE_RECORDS_V2 (0x2), "
               "PLUGIN_FEATURE_CORRELATION_V2 (0x8), PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10)"},
        {0x1A, "PLUGIN_FEATURE_NODE_TABLE_V2 (0x1)"},
        {0x1B, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(missing_feature_names(row.mask), row.names) << hex_text(row.mask);
    }
    // No zero padding, upper-case digits, and the full 64-bit range.
    EXPECT_EQ(hex_text(0), "0x0");
    EXPECT_EQ(hex_text(0x11B), "0x11B");
    EXPECT_EQ(hex_text(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
}

TEST(Handshake, CreateRefusalGivesTheStatusAndNamesTheNodeTypeAndLibrary) {
    // The last two rows pair a non-zero status with a missing table or a null instance: the status
    // must be reported first, not the table fault. Their values are the limits of a signed 32-bit
    // integer, so the sign and every digit must survive formatting.
    const struct {
        const char* node_type;
        const char* parameters;
        const char* text;
    } rows[] = {
        {"unknown.type", "{}", "Plugin refused node type or ABI with status 404"},
        {"fixture", R"({"create_status": -7})", "Plugin refused node type or ABI with status -7"},
        {"fixture", R"({"create_status": 2147483647, "table": "none"})",
         "Plugin refused node type or ABI with status 2147483647"},
        {"fixture", R"({"create_status": -2147483648, "null": "instance"})",
         "Plugin refused node type or ABI with status -2147483648"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.parameters);
        const Outcome outcome = handshake(FIXTURE_PLUGIN_PATH, row.node_type, row.parameters);
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.text, row.text);
        const std::string named = std::string("node type '") + row.node_type + "' in " + FIXTURE_PLUGIN_PATH + ";";
        // Only the start of the detail is fixed. The wording after the semicolon is free as long
        // as it mentions the checker looked for below.
        EXPECT_EQ(outcome.detail.substr(0, named.size()), named);
        EXPECT_NE(outcome.detail.find("varnok-plugin-check"), std::string::npos);
    }
}

struct BadTable {
    const char* parameters;
    const char* fault;
};

TEST(Handshake, IncompleteTableNamesTheFirstFault) {
    // The order checked is struct_size, abi_version, instance, then the function pointers. 111 is
    // one below the accepted minimum. The decimal versions 65536 and 131073 are 0x10000 and
    // 0x20001, while zero has its own "not set" wording. In "destroy,flush,open" the table's order
    // picks `open`, not the order of the list.
    const BadTable rows[] = {
        {R"({"struct_size": 111})", "struct_size is 111, expected at least 112"},
        {R"({"struct_size": 0})", "struct_size is 0, expected at least 112"},
        {R"({"abi_version": 0})", "abi_version is not set (expected 0x20000)"},
        {R"({"abi_version": 65536})", "abi_version is 0x10000, expected 0x20000"},
        {R"({"abi_version": 131073})", "abi_version is 0x20001, expected 0x20000"},
        {R"({"null": "instance"})", "instance is null"},
        {R"({"null": "input_count"})", "input_count is null"},
        {R"({"null": "output_count"})", "output_count is null"},
        {R"({"null": "input_port"})", "input_port is null"},
        {R"({"null": "output_port"})", "output_port is null"},
        {R"({"null": "is_source"})", "is_source is null"},
        {R"({"null": "open"})", "open is null"},
        {R"({"null": "process"})", "process is null"},
        {R"({"null": "flush"})", "flush is null"},
        {R"({"null": "close"})", "close is null"},
        {R"({"null": "destroy"})", "destroy is null"},
        // The first fault in table order decides.
        {R"({"struct_size": 8, "abi_version": 0, "null": "instance,flush"})",
         "struct_size is 8, expected at least 112"},
        {R"({"abi_version": 0, "null": "instance"})", "abi_version is not set (expected 0x20000)"},
        {R"({"null": "destroy,flush,open"})", "open is null"},
        {R"({"null": "instance,input_count"})", "instance is null"},
    };
    for (const BadTable& row : rows) {
        SCOPED_TRACE(row.parameters);
        // For rows that null `instance` or `destroy`, the helper has nothing it can call and skips
        // the clean-up.
        const Outcome outcome = handshake(FIXTURE_PLUGIN_PATH, "fixture.table", row.parameters);
        ASSERT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.text, texts::bad_table);
        EXPECT_EQ(outcome.detail, std::string("node type 'fixture.table': ") + row.fault);
    }
}

// The size 4096 passes because struct_size is compared with a minimum of 112, not for equality.
TEST(Handshake, CompleteTablesPass) {
    // last_error is optional; bytes past the known table and the reserved bytes are not read.
    for (const char* parameters :
         {"{}", R"({"null": "last_error"})", R"({"struct_size": 4096})", R"({"reserved_byte": 255})"}) {
        SCOPED_TRACE(parameters);
        const Outcome outcome = handshake(FIXTURE_PLUGIN_PATH, "fixture", parameters);
        EXPECT_FALSE(outcome.failed) << outcome.text << " / " << outcome.detail;
    }
}

}  // namespace
