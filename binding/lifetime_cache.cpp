// The module's cache of interpreter objects, made afresh in every lifetime of the main interpreter, and its interned names.
#include "binding/lifetime_cache.hpp"

#include <cstddef>

#include "binding/py_ref.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {
namespace {

// Ties the module's one set of cached interpreter objects to a single lifetime of the main
// interpreter. A use whose lifetime differs from the recorded one replaces the whole cache before
// reading it, and the names are then made on demand. The drop releases the owned references and
// zeroes the rest. Making and dropping names walk the same table, so an entry added there is
// covered by both.
struct Entry {
    PyObject* InternedNames::* slot;
    const char* text;
};

const Entry entries[] = {
    {&InternedNames::sequence, "sequence"},
    {&InternedNames::timestamp_ns, "timestamp_ns"},
    {&InternedNames::trace_id, "trace_id"},
    {&InternedNames::payload, "payload"},
    {&InternedNames::type, "type"},
    {&InternedNames::metadata, "metadata"},
    {&InternedNames::created_ns, "created_ns"},
    {&InternedNames::message_class, "Message"},
    {&InternedNames::messages_module, "varnok.messages"},
    {&InternedNames::builtins_key, "__builtins__"},
    {&InternedNames::import_key, "__import__"},
    {&InternedNames::package_module, "varnok"},
    {&InternedNames::module_spec, "__spec__"},
    {&InternedNames::initializing, "_initializing"},
    {&InternedNames::init, "__init__"},
    {&InternedNames::add_note, "add_note"},
};

// The names made, once per lifetime.
VARNOK_COLD const InternedNames& made_names(LifetimeCache& cache) {
    InternedNames& names = cache.names;
    for (const Entry& entry : entries) {
        PyObject*& slot = names.*entry.slot;
        if (slot == nullptr && (slot = PyUnicode_InternFromString(entry.text)) == nullptr) {
            throw PythonErrorAlreadySet{};
        }
    }
    // Kept out of the table because a pointer to member cannot name an array element; the shared
    // index i pairs each slot with its correlation field.
    for (std::size_t i = 0; i < correlation_text_count; ++i) {
        PyObject*& slot = names.correlation[i];
        if (slot == nullptr && (slot = PyUnicode_InternFromString(correlation_fields[i].name)) == nullptr) {
            throw PythonErrorAlreadySet{};
        }
    }
    cache.names_ready = true;
    return names;
}

}  // namespace

LifetimeCache detail::lifetime_cache;

LifetimeCache& detail::lifetime_cache_renewed() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    const bool watched = watch_interpreter_lifetime();
    const Lifetime lifetime = current_lifetime();
    if (cache.lifetime != lifetime) {
        // Left from an earlier lifetime (made after its drop): its objects died with it.
        cache = LifetimeCache{};
        // Without this stamp the blank cache would keep lifetime 0, and the next renewal would
        // wipe it again.
        cache.lifetime = lifetime;
    }
    // While this is false, each lifetime_cache() call comes back here and asks for the callback
    // again.
    cache.watched = watched;
    return cache;
}

void drop_lifetime_cache() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    drop_interned_names(cache.names);
    for (PyObject*& tuple : cache.keyword_tuples) {
        Py_CLEAR(tuple);
    }
    const Lifetime lifetime = cache.lifetime;
    // Names and keyword tuples are the owned references, released above; the class cache's
    // pointers are borrowed, so zeroing is enough. The lifetime number survives, so a later use in
    // this same lifetime is not taken for a new one.
    cache = LifetimeCache{};
    cache.lifetime = lifetime;
}

const InternedNames& interned_names() {
    LifetimeCache& cache = lifetime_cache();
    return cache.names_ready ? cache.names : made_names(cache);
}

// Leaves names_ready alone, so the caller must reset it, as drop_lifetime_cache does.
void drop_interned_names(InternedNames& names) noexcept {
    for (const Entry& entry : entries) {
        Py_CLEAR(names.*entry.slot);
    }
    for (PyObject*& slot : names.correlation) {
        Py_CLEAR(slot);
    }
}

}  // namespace varnok::host
