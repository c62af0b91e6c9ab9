// LifetimeCache: every interpreter object and lookup result the module keeps between calls.
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/input_marshalling.hpp"
#include "binding/interned_names.hpp"
#include "binding/shutdown_gate.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {

// The offsets of the Message attributes that are plain __slots__ members of one class, 0 where an
// attribute is not one (fast_paths.cpp). One entry, for the class last seen, keyed by
// interpreter id, class and version tag: a type object at a reused address has a new tag, and
// tags are only unique within one interpreter.
struct SlotOffsets {
    std::int64_t interpreter = -1;
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Py_ssize_t offset[message_attribute_count];
};

// One module the Message import reads (varnok or varnok.messages): its dict, its `__spec__` object
// and that object's dict and class, all borrowed (message_class_cache.cpp).
struct WatchedModule {
    PyObject* module = nullptr;
    PyObject* dict = nullptr;
    PyObject* module_spec = nullptr;
    PyObject* module_spec_dict = nullptr;
    PyTypeObject* module_spec_type = nullptr;
    unsigned int module_spec_version = 0;
};

// The Message class the last full import found and what that import read, all borrowed: the
// watched dicts hold them, and a change to any of those dicts forgets them all
// (message_class_cache.cpp). The watcher belongs to the main interpreter of this lifetime.
struct MessageClassCache {
    int watcher = -1;             // the dict watcher id, -1 before one is added
    bool watcher_failed = false;  // no watcher to be had in this lifetime: never cache
    PyObject* cls = nullptr;      // null while nothing is cached
    PyObject* builtins = nullptr;  // the builtins dict __import__ was read from
    PyObject* modules = nullptr;   // the interpreter's sys.modules dict
    WatchedModule package;
    WatchedModule messages;
};

// The module's process-wide cache. Every member is guarded by the interpreter lock (the main
// interpreter's, which every interpreter that imports the module shares) and belongs to one
// lifetime of the main interpreter: its finalisation drops the references and zeroes the rest,
// and the next lifetime makes them afresh on first use. A value made while finalisation is under
// way, after the drop, is forgotten (never dropped) when the next lifetime begins.
struct LifetimeCache {
    Lifetime lifetime = 0;  // the lifetime the members below were made in
    // The end-of-lifetime callback was armed for `lifetime` (watch_interpreter_lifetime): from then
    // on a use needs only to see that the lifetime is still the same one.
    bool watched = false;

    // Interned names (interned_names.cpp), made together on first use.
    bool names_ready = false;
    InternedNames names{};
    // Keyword-name tuples of the Message call, one per combination of the shared metadata and
    // created_ns (output_conversion.cpp).
    PyObject* keyword_tuples[4] = {nullptr, nullptr, nullptr, nullptr};
    // The tp_init of classes with a Python __init__, read once from a probe class; null when the
    // probe failed (fast_paths.cpp).
    bool init_probed = false;
    initproc python_init = nullptr;
    // The C function behind the built-in __import__ (message_class_cache.cpp); a function, not a reference.
    PyCFunction builtin_import = nullptr;
    // Slot offsets of the Message class last seen (fast_paths.cpp).
    SlotOffsets slot_offsets{};
    // The Message class reused while nothing its import reads has changed (message_class_cache.cpp).
    MessageClassCache message_class{};
};

namespace detail {
extern LifetimeCache lifetime_cache;  // guarded by the interpreter lock
VARNOK_COLD LifetimeCache& lifetime_cache_renewed() noexcept;
}  // namespace detail

// This lifetime's cache. Its first use in a lifetime arms the end-of-lifetime callback
// (watch_interpreter_lifetime); every later use only compares the lifetime, inline, since the
// callback stays armed until it ends the lifetime and drops the cache. Interpreter lock held.
inline LifetimeCache& lifetime_cache() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    if (cache.watched && cache.lifetime == current_lifetime()) {
        return cache;
    }
    return detail::lifetime_cache_renewed();
}

// Drops every reference the cache holds and zeroes it: the main interpreter is finalising.
// Interpreter lock held.
void drop_lifetime_cache() noexcept;

}  // namespace varnok::host
