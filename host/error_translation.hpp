// The one place where host failures become Python exceptions, and the guard every entry point uses.
#pragma once

#include <Python.h>

#include <utility>

namespace varnok {

// Sets the Python exception for the exception being handled: a HostError becomes its type and
// text (replacing any pending interpreter error), std::bad_alloc becomes "bad allocation",
// PythonErrorAlreadySet leaves the interpreter's error as it is. Call only inside a catch block.
void set_python_error_from_current_exception() noexcept;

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

}  // namespace varnok
