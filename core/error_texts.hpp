// Every fixed message text the host raises, in one list.
#pragma once

namespace varnok::host::texts {

// Loading and handshake.
inline constexpr char load_failed[] = "LoadLibrary failed";
inline constexpr char missing_symbol[] = "Missing Plugin C ABI 2.0 symbol: ";
inline constexpr char version_mismatch[] = "Varnok Plugin C ABI 2.0 version mismatch";
inline constexpr char missing_features[] = "Plugin C ABI 2.0 does not provide the required stable features";
inline constexpr char create_refused[] = "Plugin refused node type or ABI with status ";
inline constexpr char bad_table[] = "Plugin returned an incomplete or incompatible C ABI 2.0 table";

// Node calls and ports.
inline constexpr char call_failed[] = "Plugin C ABI 2.0 call failed with status ";
inline constexpr char invalid_port[] = "Plugin C ABI 2.0 returned an invalid port";
inline constexpr char unknown_memory_domain[] = "Plugin C ABI 2.0 returned an unknown memory domain";

// Host objects used outside a completed construction.
inline constexpr char host_not_constructed[] =
    "NativeNodeHost has no plugin node: its construction did not complete";
inline constexpr char host_already_constructed[] =
    "NativeNodeHost already holds a plugin node; create a new NativeNodeHost instead";

// Input marshalling.
inline constexpr char inputs_not_dict[] = "inputs must be a dict of Varnok messages";
inline constexpr char missing_input[] = "missing native node input: ";
inline constexpr char invalid_message[] = "invalid Varnok Message object";
inline constexpr char missing_field[] = "message is missing field ";
inline constexpr char field_not_text[] = "cannot convert message field to text";
inline constexpr char field_not_utf8[] = "message text field is not valid UTF-8";
inline constexpr char payload_not_contiguous[] =
    "native nodes require a contiguous buffer-protocol payload; use Frame.buffer.owner, "
    "Tensor.buffer.owner, bytes, memoryview, or NativeBuffer";
inline constexpr char fields_not_convertible[] = "cannot convert Varnok Message fields";

// Buffer views.
inline constexpr char buffer_empty[] = "native plugin buffer is empty";

// Emitted messages.
inline constexpr char emit_invalid_message[] = "plugin emitted an invalid message structure";
inline constexpr char emit_invalid_port[] = "plugin emitted an invalid port index";
inline constexpr char emit_invalid_correlation[] = "plugin emitted an invalid correlation structure";
inline constexpr char emit_undersized_field[] = "plugin emitted an undersized correlation field: ";
inline constexpr char emit_null_field[] = "plugin emitted a null correlation field: ";
inline constexpr char emit_invalid_buffer[] = "plugin emitted an invalid buffer structure";
inline constexpr char emit_device_only[] =
    "Python host cannot expose a device-only plugin buffer; use a domain-specific SDK adapter or "
    "the standalone native engine";
inline constexpr char emit_visible_without_data[] = "plugin marked a host-visible buffer without data";
inline constexpr char emit_unknown_error[] = "plugin emitted an unknown host-side error";

// Host memory exhausted.
inline constexpr char bad_allocation[] = "bad allocation";

// Failures of the host itself that no caller should ever see.
inline constexpr char lost_interpreter_error[] = "native plugin host lost an interpreter error";
inline constexpr char unknown_host_error[] = "native plugin host failed with an unknown error";

}  // namespace varnok::host::texts
