// Conversion of the host's failures into Python exceptions.
#include "host/error_translation.hpp"

#include <exception>
#include <new>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {
namespace {

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::type_error:
            return PyExc_TypeError;
        case ErrorKind::buffer_error:
            return PyExc_BufferError;
        case ErrorKind::runtime_error:
            break;
    }
    return PyExc_RuntimeError;
}

void replace_error(PyObject* type, const char* text) {
    // The host's text is what the caller sees; whatever the interpreter had pending is dropped.
    PyErr_Clear();
    PyErr_SetString(type, text);
}

}  // namespace

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorAlreadySet&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "native plugin host lost an interpreter error");
        }
    } catch (const HostError& error) {
        replace_error(exception_type(error.kind()), error.text().c_str());
    } catch (const std::bad_alloc&) {
        replace_error(PyExc_RuntimeError, texts::bad_allocation);
    } catch (const std::exception& error) {
        // Container failures reachable only with absurd sizes (for example a port count too
        // large to reserve): the library's own text.
        replace_error(PyExc_RuntimeError, error.what());
    } catch (...) {
        replace_error(PyExc_RuntimeError, "native plugin host failed with an unknown error");
    }
}

}  // namespace varnok
