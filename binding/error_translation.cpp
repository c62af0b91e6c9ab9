// Conversion of the host's failures into Python exceptions.
#include "binding/error_translation.hpp"

#include <exception>
#include <new>
#include <string>

#include "binding/lifetime_cache.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"

namespace varnok::host {
namespace {

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::type_error: return PyExc_TypeError;
        case ErrorKind::buffer_error: return PyExc_BufferError;
        case ErrorKind::runtime_error: break;
    }
    return PyExc_RuntimeError;
}

void replace_error(PyObject* type, const char* text) {
    // The host's text is what the caller sees; whatever the interpreter had pending is dropped.
    PyErr_Clear();
    PyErr_SetString(type, text);
}

// The host's text in place of the interpreter error pending, if any, which stays reachable as the
// new exception's __cause__ (and its __context__, unless one was being handled), as `raise ...
// from` would leave it.
void replace_error_keeping_cause(PyObject* type, const char* text) {
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
    PyErr_SetString(type, text);
    if (!cause) {
        return;
    }
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    if (raised) {
        if (!PyRef::steal(PyException_GetContext(raised.get()))) {
            PyException_SetContext(raised.get(), PyRef::borrow(cause.get()).release());  // steals the reference
        }
        PyException_SetCause(raised.get(), cause.release());  // steals the reference
    } else {
        cause.reset();
    }
    PyErr_SetRaisedException(raised.release());
}

}  // namespace

// The detail may quote plugin texts that are not UTF-8; their bytes are shown escaped.
void add_note_to_pending_error(const std::string& detail) noexcept {
    if (detail.empty()) {
        return;
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) {
        return;
    }
    try {
        // Interned: a fresh name string per call would take a new slot of the type attribute
        // cache each time, which keeps a reference to it.
        PyObject* add_note_name = interned_names().add_note;
        PyRef note = PyRef::checked(
            PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "backslashreplace"));
        PyRef::checked(PyObject_CallMethodOneArg(exception.get(), add_note_name, note.get()));
    } catch (const PythonErrorAlreadySet&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exception.release());
}

void propagate_unless_ordinary() {
    PyObject* type = PyErr_Occurred();  // borrowed
    if (type != nullptr && !ordinary_error(type)) {
        throw PythonErrorAlreadySet{};
    }
}

bool ordinary_error(PyObject* raised) noexcept {
    return PyErr_GivenExceptionMatches(raised, PyExc_Exception) &&
           !PyErr_GivenExceptionMatches(raised, PyExc_MemoryError);
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorAlreadySet&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, texts::lost_interpreter_error);
        }
    } catch (const HostError& error) {
        replace_error_keeping_cause(exception_type(error.kind()), error.text().c_str());
        add_note_to_pending_error(error.detail());
    } catch (const std::bad_alloc&) {
        replace_error(PyExc_RuntimeError, texts::bad_allocation);
    } catch (const std::exception& error) {
        // Any other standard library failure (none is known to be reachable): the library's own
        // text.
        replace_error(PyExc_RuntimeError, error.what());
    } catch (...) {
        replace_error(PyExc_RuntimeError, texts::unknown_host_error);
    }
}

}  // namespace varnok::host
