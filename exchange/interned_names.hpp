// Interned attribute and keyword names, made once: interned names hit the type attribute cache.
#pragma once

#include <Python.h>

namespace varnok {

struct InternedNames {
    // Message attributes, in the order input marshalling reads them.
    PyObject* sequence;
    PyObject* timestamp_ns;
    PyObject* trace_id;
    PyObject* payload;
    PyObject* type;
    PyObject* pipeline_id;
    PyObject* run_id;
    PyObject* source_id;
    PyObject* stream_id;
    PyObject* span_id;
    PyObject* metadata;
    PyObject* created_ns;
    // The framework class, looked up on the messages module.
    PyObject* message_class;
};

// The names, made on first use and kept for the life of the process. Throws
// PythonErrorAlreadySet if they cannot be made. Interpreter lock held.
const InternedNames& interned_names();

}  // namespace varnok
