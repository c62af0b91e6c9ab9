// PyRef: the owner of one strong interpreter reference, and the one way binding code fails after a
// failed interpreter call. Use only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace varnok::host {

// Thrown where an interpreter call failed and its exception, already set, must reach the caller
// unchanged. Carries nothing: the interpreter holds the error.
struct PythonErrorAlreadySet {};

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (null allowed).
    static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Takes over the new reference an interpreter call returned; its null result (the call failed,
    // its error set) throws PythonErrorAlreadySet.
    static PyRef checked(PyObject* object) {
        if (object == nullptr) {
            throw PythonErrorAlreadySet{};
        }
        return PyRef(object);
    }
    // Adds a reference to a borrowed one (null allowed).
    static PyRef borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller and leaves this owner empty.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { Py_CLEAR(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace varnok::host
