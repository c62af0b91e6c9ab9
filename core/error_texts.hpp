// Every fixed message text the host raises, in one list: its identity, its text, the Python exception
// it becomes and, where varnok-plugin-check reports it, what a plugin author should change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok::host {

// Maps each failure identity to its message text, its kind of exception and optional advice, all
// fixed at compile time. An ErrorId serves directly as the index into error_list, so error_entry
// needs no search, but the enum and the list must keep the same order. A static_assert compares
// the two and stops the build when they drift apart. error_text and the constants in texts go
// through the same lookup, so each text is written in one place. Adding a failure takes a new id,
// a row at the same position and, for use by name, a line in texts.
enum class ErrorKind : std::uint8_t { runtime_error, type_error, buffer_error };

// The identity of a failure, one per text of `error_list` and in its order. Code that reacts to a
// failure switches on this; only people read the text.
enum class ErrorId : std::uint8_t {
    // Ids start at 0 and carry no explicit values, because the number is the row index in
    // error_list: load_failed is row 0, bad_table is row 5. Inserting an id in the middle shifts
    // the later ones, so its row must go in at the same place.
    load_failed,
    missing_symbol,
    version_mismatch,
    missing_features,
    create_refused,
    // Unlike create_refused, this means create reported success but the table it filled failed a
    // check.
    bad_table,
    call_failed,
    // Covers a descriptor whose struct_size came back too small and one whose name or type_name is
    // null; the detail tells them apart.
    invalid_port,
    unknown_memory_domain,
    // Raised when the plugin's count exceeds max_size of the descriptor vector, before any memory
    // is reserved.
    port_count_too_large,
    host_not_constructed,
    host_already_constructed,
    inputs_not_dict,
    missing_input,
    invalid_message,
    missing_field,
    field_not_text,
    field_not_utf8,
    payload_not_contiguous,
    fields_not_convertible,
    buffer_empty,
    emit_invalid_message,
    emit_invalid_port,
    emit_invalid_correlation,
    emit_undersized_field,
    emit_null_field,
    emit_invalid_buffer,
    emit_device_only,
    emit_visible_without_data,
    emit_unknown_error,
    // The payload copy raises this both for a size above PTRDIFF_MAX, without trying to allocate,
    // and for an allocation that returned null.
    bad_allocation,
    lost_interpreter_error,
    // Has to stay the last id: error_list_in_id_order takes this value plus one, now 33, as the
    // expected number of rows.
    unknown_host_error,
};

struct ErrorEntry {
    // Repeats the row's own position so that the order can be checked; error_entry goes by index
    // and does not read it.
    ErrorId id;
    // Texts ending in a blank or ": " are followed directly by a value (a name, a status).
    const char* text;
    // Rows use runtime_error except inputs_not_dict, which is a type_error, and buffer_empty,
    // which is a buffer_error.
    ErrorKind kind;
    // The checker's advice to a plugin author; null where the checker never reports the failure or
    // words its advice from what it saw.
    const char* advice;
};

// Being inline gives the program one shared copy however many sources include this header, and
// constexpr lets the order check and the constants in texts read it during compilation. Numbers
// inside the advice strings are plain text that nothing here ties to the ABI constants, so a
// changed struct size has to be carried over by hand.
inline constexpr ErrorEntry error_list[] = {
    // Loading and handshake.
    {ErrorId::load_failed, "LoadLibrary failed", ErrorKind::runtime_error,
     "check the path, that the library is built for this platform, and that its own dependencies can be found"},
    {ErrorId::missing_symbol, "Missing Plugin C ABI 2.0 symbol: ", ErrorKind::runtime_error, nullptr},
    {ErrorId::version_mismatch, "Varnok Plugin C ABI 2.0 version mismatch", ErrorKind::runtime_error, nullptr},
    {ErrorId::missing_features, "Plugin C ABI 2.0 does not provide the required stable features",
     ErrorKind::runtime_error, "report every bit of PLUGIN_REQUIRED_FEATURES_V2 from varnok_plugin_features_v2"},
    {ErrorId::create_refused, "Plugin refused node type or ABI with status ", ErrorKind::runtime_error, nullptr},
    {ErrorId::bad_table, "Plugin returned an incomplete or incompatible C ABI 2.0 table", ErrorKind::runtime_error,
     "fill every field of plugin_node_v2 in create: struct_size 112, abi_version PLUGIN_ABI_VERSION_V2, instance "
     "and every function but last_error"},

    // Node calls and ports.
    {ErrorId::call_failed, "Plugin C ABI 2.0 call failed with status ", ErrorKind::runtime_error, nullptr},
    {ErrorId::invalid_port, "Plugin C ABI 2.0 returned an invalid port", ErrorKind::runtime_error,
     "fill name and type_name of every port, keep struct_size at 40, and return 0 for every index below the count"},
    {ErrorId::unknown_memory_domain, "Plugin C ABI 2.0 returned an unknown memory domain", ErrorKind::runtime_error,
     "use one of the memory names of the header (any, cpu, pinned_cpu, shared, ...) or null"},
    {ErrorId::port_count_too_large, "port count exceeds what the host can hold", ErrorKind::runtime_error,
     "report a port count the node really has"},

    // Host objects used outside a completed construction.
    {ErrorId::host_not_constructed, "NativeNodeHost has no plugin node: its construction did not complete",
     ErrorKind::runtime_error, nullptr},
    {ErrorId::host_already_constructed,
     "NativeNodeHost already holds a plugin node; create a new NativeNodeHost instead", ErrorKind::runtime_error,
     nullptr},

    // Input marshalling.
    {ErrorId::inputs_not_dict, "inputs must be a dict of Varnok messages", ErrorKind::type_error, nullptr},
    {ErrorId::missing_input, "missing native node input: ", ErrorKind::runtime_error, nullptr},
    {ErrorId::invalid_message, "invalid Varnok Message object", ErrorKind::runtime_error, nullptr},
    {ErrorId::missing_field, "message is missing field ", ErrorKind::runtime_error, nullptr},
    {ErrorId::field_not_text, "cannot convert message field to text", ErrorKind::runtime_error, nullptr},
    {ErrorId::field_not_utf8, "message text field is not valid UTF-8", ErrorKind::runtime_error, nullptr},
    {ErrorId::payload_not_contiguous,
     "native nodes require a contiguous buffer-protocol payload; use Frame.buffer.owner, Tensor.buffer.owner, "
     "bytes, memoryview, or NativeBuffer",
     ErrorKind::runtime_error, nullptr},
    {ErrorId::fields_not_convertible, "cannot convert Varnok Message fields", ErrorKind::runtime_error, nullptr},

    // Buffer views.
    {ErrorId::buffer_empty, "native plugin buffer is empty", ErrorKind::buffer_error, nullptr},

    // Emitted messages.
    {ErrorId::emit_invalid_message, "plugin emitted an invalid message structure", ErrorKind::runtime_error,
     "emit a plugin_message_v2 whose struct_size is PLUGIN_MESSAGE_V2_SIZE (320)"},
    {ErrorId::emit_invalid_port, "plugin emitted an invalid port index", ErrorKind::runtime_error,
     "emit only on output port indices below output_count"},
    {ErrorId::emit_invalid_correlation, "plugin emitted an invalid correlation structure", ErrorKind::runtime_error,
     "set correlation.struct_size to PLUGIN_CORRELATION_V2_SIZE (152)"},
    {ErrorId::emit_undersized_field, "plugin emitted an undersized correlation field: ", ErrorKind::runtime_error,
     "set struct_size of every correlation text to PLUGIN_STRING_V2_SIZE (24)"},
    {ErrorId::emit_null_field, "plugin emitted a null correlation field: ", ErrorKind::runtime_error,
     "give every non-empty correlation text a data pointer, or set its length to 0"},
    {ErrorId::emit_invalid_buffer, "plugin emitted an invalid buffer structure", ErrorKind::runtime_error,
     "set payload.struct_size to 120, payload.memory.struct_size to 72 and memory.domain to 0..10 or 255"},
    {ErrorId::emit_device_only,
     "Python host cannot expose a device-only plugin buffer; use a domain-specific SDK adapter or the standalone "
     "native engine",
     ErrorKind::runtime_error, "point payload.data at host-visible bytes, or emit payload.size 0 for no payload"},
    {ErrorId::emit_visible_without_data, "plugin marked a host-visible buffer without data", ErrorKind::runtime_error,
     "point payload.data at host-visible bytes, or emit payload.size 0 for no payload"},
    {ErrorId::emit_unknown_error, "plugin emitted an unknown host-side error", ErrorKind::runtime_error, nullptr},

    // Host memory exhausted.
    {ErrorId::bad_allocation, "bad allocation", ErrorKind::runtime_error,
     "emit payloads whose size the host can address"},

    // Failures of the host itself that no caller should ever see.
    {ErrorId::lost_interpreter_error, "native plugin host lost an interpreter error", ErrorKind::runtime_error,
     nullptr},
    {ErrorId::unknown_host_error, "native plugin host failed with an unknown error", ErrorKind::runtime_error, nullptr},
};

inline constexpr std::size_t error_count = sizeof(error_list) / sizeof(error_list[0]);

// Checks the order first, then the length. Both are needed: with the last row missing, rows 0 to
// 31 would still match their positions, and only the comparison of 33 with 32 would fail.
constexpr bool error_list_in_id_order() {
    for (std::size_t i = 0; i < error_count; ++i) {
        if (static_cast<std::size_t>(error_list[i].id) != i) {
            return false;
        }
    }
    return static_cast<std::size_t>(ErrorId::unknown_host_error) + 1 == error_count;
}
static_assert(error_list_in_id_order(), "error_list holds one entry per ErrorId, in the order of the ids");

// There is no bounds check at run time, so id must be a listed enumerator and not a number cast
// from elsewhere. The reference points into static storage and stays valid for the whole run. For
// example, missing_features has the value 3 and yields the fourth row.
constexpr const ErrorEntry& error_entry(ErrorId id) { return error_list[static_cast<std::size_t>(id)]; }
constexpr const char* error_text(ErrorId id) { return error_entry(id).text; }

// The texts by name, for building and comparing texts in tests and messages.
namespace texts {

// One argument serves as both the constant's name and the enumerator, so the two cannot diverge
// and a misspelt name fails to compile. The constants do not clash with the ids because ErrorId is
// a scoped enum.
#define VARNOK_ERROR_TEXT(name) inline constexpr const char* name = error_text(ErrorId::name)
// The static_assert does not cover these lines: an id without one still compiles and just has no
// constant here.
VARNOK_ERROR_TEXT(load_failed);
VARNOK_ERROR_TEXT(missing_symbol);
VARNOK_ERROR_TEXT(version_mismatch);
VARNOK_ERROR_TEXT(missing_features);
VARNOK_ERROR_TEXT(create_refused);
VARNOK_ERROR_TEXT(bad_table);
VARNOK_ERROR_TEXT(call_failed);
VARNOK_ERROR_TEXT(invalid_port);
VARNOK_ERROR_TEXT(unknown_memory_domain);
VARNOK_ERROR_TEXT(port_count_too_large);
VARNOK_ERROR_TEXT(host_not_constructed);
VARNOK_ERROR_TEXT(host_already_constructed);
VARNOK_ERROR_TEXT(inputs_not_dict);
VARNOK_ERROR_TEXT(missing_input);
VARNOK_ERROR_TEXT(invalid_message);
VARNOK_ERROR_TEXT(missing_field);
VARNOK_ERROR_TEXT(field_not_text);
VARNOK_ERROR_TEXT(field_not_utf8);
VARNOK_ERROR_TEXT(payload_not_contiguous);
VARNOK_ERROR_TEXT(fields_not_convertible);
VARNOK_ERROR_TEXT(buffer_empty);
VARNOK_ERROR_TEXT(emit_invalid_message);
VARNOK_ERROR_TEXT(emit_invalid_port);
VARNOK_ERROR_TEXT(emit_invalid_correlation);
VARNOK_ERROR_TEXT(emit_undersized_field);
VARNOK_ERROR_TEXT(emit_null_field);
VARNOK_ERROR_TEXT(emit_invalid_buffer);
VARNOK_ERROR_TEXT(emit_device_only);
VARNOK_ERROR_TEXT(emit_visible_without_data);
VARNOK_ERROR_TEXT(emit_unknown_error);
VARNOK_ERROR_TEXT(bad_allocation);
VARNOK_ERROR_TEXT(lost_interpreter_error);
VARNOK_ERROR_TEXT(unknown_host_error);
#undef VARNOK_ERROR_TEXT

}  // namespace texts
}  // namespace varnok::host
