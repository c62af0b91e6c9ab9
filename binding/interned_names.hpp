// Interned attribute and keyword names, made once per lifetime: interned names hit the type attribute cache.
#pragma once

#include <Python.h>

#include "core/correlation_fields.hpp"

namespace varnok::host {

struct InternedNames {
    // Message attributes, in the order input marshalling reads them.
    PyObject* sequence;
    PyObject* timestamp_ns;
    PyObject* trace_id;
    PyObject* payload;
    PyObject* type;
    PyObject* correlation[correlation_text_count];  // indexed by CorrelationText
    PyObject* metadata;
    PyObject* created_ns;
    // The framework class, looked up on the messages module.
    PyObject* message_class;
    // The messages module's name, and the names the import reads from the caller's globals.
    PyObject* messages_module;
    PyObject* builtins_key;
    PyObject* import_key;
    // What else the import's initialised check reads (message_class_cache.cpp).
    PyObject* package_module;
    PyObject* module_spec;
    PyObject* initializing;
    // The method names the host calls: a class's __init__, an exception's add_note.
    PyObject* init;
    PyObject* add_note;
};

// The names, made on first use in each lifetime of the main interpreter and kept until it
// finalises (LifetimeCache). Throws PythonErrorAlreadySet if they cannot be made. Interpreter
// lock held.
const InternedNames& interned_names();

// Drops the references `names` holds and empties it. Interpreter lock held.
void drop_interned_names(InternedNames& names) noexcept;

}  // namespace varnok::host
