// The one place where host failures become Python exceptions, and the guard every entry point uses.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "binding/py_ref.hpp"

namespace varnok::host {

// Throws PythonErrorAlreadySet when the pending interpreter error is one the host must never count
// as an absent value nor replace by a text of its own: anything that is not an Exception
// (KeyboardInterrupt, SystemExit and whatever else derives from BaseException alone) and
// MemoryError. Returns normally, the error still pending, for every ordinary error. Interpreter
// lock held, an error pending.
void propagate_unless_ordinary();

// Whether `raised` (an exception object) is an ordinary error in the sense above. Interpreter lock held.
bool ordinary_error(PyObject* raised) noexcept;

// Sets the Python exception for the exception being handled: a HostError becomes its type and
// text, with its detail added as an exception note; an interpreter error still pending then (the
// failed call's own) is not shown in its place but kept as its __cause__. std::bad_alloc becomes
// "bad allocation"; PythonErrorAlreadySet leaves the interpreter's error as it is. Call only
// inside a catch block, with the interpreter lock held.
void set_python_error_from_current_exception() noexcept;

// Adds `detail` as a note of the pending exception; a failure to add it leaves the exception as
// it was. Interpreter lock held, an exception pending.
void add_note_to_pending_error(const std::string& detail) noexcept;

// Runs `body` at a Python entry point; on any failure sets the Python exception and returns
// `failure` instead.
template <typename Result, typename Body>
Result guarded_entry(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_python_error_from_current_exception();
        return failure;
    }
}

}  // namespace varnok::host
