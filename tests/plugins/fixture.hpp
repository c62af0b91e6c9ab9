// Internal header shared by the fixture plugin's source files: node state, parameter lookup, probe log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varnok_plugin_abi.h"

namespace fixture {

// One created node. fixture_plugin.cpp creates and destroys it; fixture_exchange.cpp may keep
// per-node exchange state behind `exchange` (created lazily, freed by fixture_exchange_destroy).
struct Node {
    std::string node_type;
    std::string parameters;  // the create call's parameters text, unparsed
    void* exchange = nullptr;
};

// Looks `key` up in a flat JSON object of string, integer or boolean values, as the tests write
// them: {"key": "text", "n": 3}. Strings may use \" and \\ escapes. Returns the raw value text
// (unquoted for strings), or nothing when the key is absent.
std::optional<std::string> param(const std::string& parameters, const std::string& key);
std::int64_t param_int(const std::string& parameters, const std::string& key, std::int64_t fallback);

// Appends one line to the probe log that tests read through fixture_probe_log().
// Thread-safe. Lines look like "event key=value key=value".
void probe_record(const std::string& line);

// State a fixture library keeps for the whole process is never freed: plugin threads may still
// use it during exit. Registering it with the leak checker (when one is loaded) keeps its reports
// to real leaks, also once a library that failed its handshake has been unloaded.
#if defined(__linux__)
extern "C" void __lsan_ignore_object(const void* object) __attribute__((weak));
#endif

template <typename T>
T* kept_for_process(T* object) {
#if defined(__linux__)
    if (__lsan_ignore_object != nullptr) __lsan_ignore_object(object);
#endif
    return object;
}

}  // namespace fixture

// Implemented by fixture_exchange.cpp: the node table's process and flush, and the clean-up of
// the node's exchange state from destroy.
extern "C" plugin_status fixture_exchange_process(fixture::Node* node, const plugin_message_v2* inputs,
                                                  std::uint64_t count, plugin_emit_v2 emit, void* emit_context);
extern "C" plugin_status fixture_exchange_flush(fixture::Node* node, plugin_emit_v2 emit, void* emit_context);
extern "C" void fixture_exchange_destroy(fixture::Node* node);
