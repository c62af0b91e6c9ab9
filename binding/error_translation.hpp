// The one place where host failures become Python exceptions, and the guard every entry point uses.
#pragma once

#include <Python.h>

#include <utility>

namespace varnok::host {

// Thrown where an interpreter call failed and its exception, already set, must reach the caller
// unchanged. Carries nothing: the interpreter holds the error.
struct PythonErrorAlreadySet {};

// Sets the Python exception for the exception being handled: a HostError becomes its type and
// text (replacing any pending interpreter error), with its detail added as an exception note;
// std::bad_alloc becomes "bad allocation"; PythonErrorAlreadySet leaves the interpreter's error
// as it is. Call only inside a catch block, with the interpreter lock held.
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

}  // namespace varnok::host
