// The shortcuts that stand in for interpreter calls. Each gives what the general call beside it
// gives, relies on one interpreter behaviour (named in its comment) and has a guard that sends
// every other case down that general call. Interpreter lock held throughout. The reuse of the
// Message class an earlier import found is not here: it is a cache with dictionary watchers and
// state of its own per lifetime (message_class_cache).
#pragma once

#include <Python.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "binding/lifetime_cache.hpp"
#include "binding/py_ref.hpp"
#include "core/compiler_hints.hpp"
#include "core/correlation_fields.hpp"

namespace varnok::host {

// The lookup along the MRO that the interpreter's own attribute reads and slot calls make (the
// one use of the private _PyType_LookupRef): runs no Python code and sets no error. A new
// reference, or empty when no class on the MRO holds the name.
inline PyRef type_lookup(PyTypeObject* type, PyObject* name) { return PyRef::steal(_PyType_LookupRef(type, name)); }

// --- Attribute reads of a Message -----------------------------------------------------------

// What the attribute reads of one call share, read once for the call: the interpreter's id, the
// slot-offset entry of the lifetime's cache and the interned names. Interpreter lock held.
struct AttributeReads {
    AttributeReads();
    std::int64_t interpreter;
    SlotOffsets* entry;
    const InternedNames* names;
    // Whether code may have run since the last signal check of a text conversion (object_str):
    // set by every read or conversion that takes the general call, and by the caller before
    // anything else that may run code (a dict lookup, a buffer export).
    mutable bool code_may_have_run = true;
};

inline PyObject* attribute_name(const InternedNames& names, MessageAttribute attribute) {
    switch (attribute) {
        case MessageAttribute::sequence: return names.sequence;
        case MessageAttribute::timestamp_ns: return names.timestamp_ns;
        case MessageAttribute::payload: return names.payload;
        case MessageAttribute::type: return names.type;
        case MessageAttribute::metadata: return names.metadata;
        case MessageAttribute::created_ns: return names.created_ns;
        default: return names.correlation[index_of(attribute) - index_of(MessageAttribute::correlation)];
    }
}

// The entry's offsets found again for `type`, or null when its version tag cannot be had or
// changed while they were found (fast_paths.cpp). Rare: once per class seen.
VARNOK_COLD const SlotOffsets* refresh_slot_offsets(PyTypeObject* type, const AttributeReads& reads);

// Relies on: the generic read of a __slots__ member looks the name up along the MRO and loads the
// object at the member's offset, and a class that keeps its version tag keeps its MRO
// dictionaries. Guard: a class with the generic getattr and a version tag; the entry (the class
// last seen) matches interpreter, class and tag, else it is found again.
inline const SlotOffsets* slot_offsets_for(PyTypeObject* type, const AttributeReads& reads) {
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;  // __getattribute__ or __getattr__ of its own: always the generic read
    }
    if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) {
        return nullptr;
    }
    const SlotOffsets& entry = *reads.entry;
    if (entry.type == type && entry.version == type->tp_version_tag && entry.interpreter == reads.interpreter) {
        return &entry;
    }
    return refresh_slot_offsets(type, reads);
}

// PyObject_GetAttr(message, <the attribute's name>): a new reference, or null with the error set.
// A plain __slots__ member (slot_offsets_for) that is set is loaded directly; everything else,
// and an unset slot, takes the generic read. The entry is checked on every read: code run by an
// earlier read (a property, a __str__) may have changed the class, the instance's class or the
// entry itself.
inline PyObject* message_attribute(PyObject* message, MessageAttribute attribute, const AttributeReads& reads) {
    if (const SlotOffsets* offsets = slot_offsets_for(Py_TYPE(message), reads)) {
        const Py_ssize_t offset = offsets->offset[index_of(attribute)];
        if (offset != 0) {
            PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(message) + offset);
            if (value != nullptr) {
                return Py_NewRef(value);
            }
        }
    }
    reads.code_may_have_run = true;
    return PyObject_GetAttr(message, attribute_name(*reads.names, attribute));
}

// --- Texts and integers of the input fields ---------------------------------------------------

// PyObject_Str(value): a new reference, or empty with the error set. Relies on: for an exact str,
// str() only checks for signals and returns the object itself; and a check finds nothing that the
// one before it did not, unless code ran in between (which may make a signal pending, as a
// handler or PyErr_SetInterrupt does) or a signal arrived meanwhile, which the next check, at the
// latest the interpreter's own at the next Python frame, handles as if it had come a little
// later. Guard: an exact str; its check is made when `reads` says code may have run since the
// last one. Every other value takes the general call.
inline PyRef object_str(PyObject* value, const AttributeReads& reads) {
    if (PyUnicode_CheckExact(value)) {
        if (reads.code_may_have_run) {
            reads.code_may_have_run = false;
            if (PyErr_CheckSignals() < 0) {
                return PyRef();
            }
        }
        return PyRef::borrow(value);
    }
    reads.code_may_have_run = true;
    return PyRef::steal(PyObject_Str(value));
}

// PyUnicode_AsUTF8AndSize(text, size) of a str: its UTF-8 bytes, or null with the error set.
// Relies on: a compact ASCII str's UTF-8 form is its own character data, which the call returns.
// Guard: a compact ASCII str; every other one takes the call.
inline const char* str_utf8(PyObject* text, Py_ssize_t* size) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        *size = PyUnicode_GET_LENGTH(text);
        return static_cast<const char*>(PyUnicode_DATA(text));
    }
    return PyUnicode_AsUTF8AndSize(text, size);
}

// An exact int held in one digit, or null. Relies on: a compact int's value is read by
// PyUnstable_Long_CompactValue.
inline PyLongObject* compact_int(PyObject* value) {
    PyLongObject* number = reinterpret_cast<PyLongObject*>(value);
    return PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(number) ? number : nullptr;
}

// int's own decimal form (PyNumber_ToBase(value, 10)) of a one-digit exact int, written NUL-ended
// into `digits`, its length in `length`: true; false for any other value (the caller makes the
// general call). Relies on: int's formatting writes an optional '-' and the digits, as to_chars
// does. (The results go out through references, as below: a returned std::optional is stored
// flag byte first and read back whole, a stall on every call.)
template <std::size_t size>
bool compact_decimal(PyObject* value, char (&digits)[size], std::size_t& length) {
    static_assert(size > 20, "room for any 64-bit value and the NUL");
    PyLongObject* number = compact_int(value);
    if (number == nullptr) {
        return false;
    }
    const std::to_chars_result written = std::to_chars(digits, digits + size - 1,
                                                       static_cast<long long>(PyUnstable_Long_CompactValue(number)));
    *written.ptr = '\0';
    length = static_cast<std::size_t>(written.ptr - digits);
    return true;
}

// The value of an exact int that fits in a long long into `result`, read the short way (a loop
// over its few digits, where the plain call takes the general byte-array conversion): true; false
// for anything else, and for an exact int that does not fit, with no error left behind.
inline bool exact_long_long(PyObject* value, long long& result) {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    if (PyLongObject* number = compact_int(value)) {
        result = static_cast<long long>(PyUnstable_Long_CompactValue(number));
        return true;
    }
    int overflow = 0;
    const long long read = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (read == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    result = read;
    return true;
}

// PyLong_AsUnsignedLongLong(value) into `result`: false with the error set on failure. Relies on:
// for an exact int in range the call gives its value, never calling code. Guard: an exact int of
// 0 or more that fits; every other value takes the call.
inline bool unsigned_long_long_of(PyObject* value, unsigned long long& result) {
    long long direct = 0;
    if (exact_long_long(value, direct) && direct >= 0) {
        result = static_cast<unsigned long long>(direct);
        return true;
    }
    result = PyLong_AsUnsignedLongLong(value);
    return PyErr_Occurred() == nullptr;
}

// PyLong_AsLongLong(value) into `result`: false with the error set on failure. Guard: an exact int
// that fits (what the call gives for one, __index__ never asked); every other value takes the call.
inline bool long_long_of(PyObject* value, long long& result) {
    if (exact_long_long(value, result)) {
        return true;
    }
    result = PyLong_AsLongLong(value);
    return PyErr_Occurred() == nullptr;
}

// --- Output values (and in output_conversion.cpp, the texts and numbers an input holds) --------

// int(text) for a numeric trace id's text: a new reference, or null with the error set. Relies on:
// an optional '-' and 1 to 18 ASCII digits always fit in 64 bits and are what the integer parser
// makes of them. Guard: that form; everything else goes to the parser.
PyObject* long_from_decimal(std::string_view text);

// message_class(type, view, **keywords), as PyObject_Vectorcall(message_class, arguments,
// positional_count, keywords) makes it: `arguments` holds the two positional values and then one
// value per keyword name, `count` in all. Relies on: the type call of a plain class makes the
// instance with object's allocation and calls __init__ with the same arguments. Guard: a class
// whose metatype is `type` itself, `__new__` object's, not abstract, and `__init__` a plain Python
// function; then the keywords reach __init__ as the names they are, never a dict in between. Any
// other class takes the general call. `shape` is message_call_shape(), read once for the calls
// of one conversion. Throws PythonErrorAlreadySet.
struct MessageCallShape {
    PyObject* init_name;    // the interned "__init__", borrowed
    initproc python_init;   // the init slot of every class with a Python __init__, or null
};
MessageCallShape message_call_shape();
PyRef new_message(const MessageCallShape& shape, PyObject* message_class, PyObject* const* arguments, std::size_t count,
                  PyObject* keywords);

// --- The Message import -----------------------------------------------------------------------

// Whether `import` is the built-in __import__ (its C function, read from the builtins module's
// own method table, so a replacement made before this module loaded is never mistaken for it).
// Interpreter lock held.
bool is_builtin_import(PyObject* import);

// PyImport_ImportModule(name) as the interpreter makes it: __import__ from the caller's globals'
// __builtins__ (standard builtins and fake globals when no Python frame runs), called for its side
// effect with an empty from-list at level 0, then the module read from sys.modules. Relies on: the
// built-in __import__ makes the level import. Guard: __import__ is the built-in one
// (is_builtin_import); then the level import is called directly, sparing the argument tuple, the
// from-list and the argument parsing; any other __import__ gets the full call. Throws
// PythonErrorAlreadySet.
PyRef import_module(PyObject* name, const InternedNames& names);

}  // namespace varnok::host
