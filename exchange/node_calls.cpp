// NativeNodeHost.process and flush: the plugin call without the interpreter lock, the error precedence, the conversion.
#include <Python.h>

#include "exchange/emit.hpp"
#include "exchange/input_marshalling.hpp"
#include "exchange/interned_names.hpp"
#include "exchange/output_conversion.hpp"
#include "host/error_translation.hpp"
#include "host/host_error.hpp"
#include "host/node_host.hpp"
#include "host/status_error.hpp"
#include "module/py_ref.hpp"

namespace varnok {
namespace {

NativeNodeHostObject* as_host(PyObject* self) {
    return reinterpret_cast<NativeNodeHostObject*>(self);
}

LibraryRef library_of(const NativeNodeHostObject* host) {
    return host->library_ref ? *host->library_ref : LibraryRef();
}

// The framework's Message class, imported and looked up afresh on every call that converts, so a
// replaced module or class (or an import hook) takes effect at once.
PyRef message_class() {
    PyRef module = PyRef::steal(PyImport_ImportModule("varnok.messages"));
    if (!module) {
        throw PythonErrorAlreadySet{};
    }
    const InternedNames& names = interned_names();
    PyRef cls = PyRef::steal(PyObject_GetAttr(module.get(), names.message_class));
    if (!cls) {
        throw PythonErrorAlreadySet{};
    }
    return cls;
}

PyObject* converted(const NativeNodeHostObject* host, const EmitContext& context, PyObject* template_message) {
    PyRef cls = message_class();
    PyObject* result = convert_outputs(*host->output_ports, context.pending, cls.get(), template_message);
    if (result == nullptr) {
        throw PythonErrorAlreadySet{};
    }
    return result;
}

}  // namespace

PyObject* native_node_host_process(PyObject* self, PyObject* inputs) {
    NativeNodeHostObject* host = as_host(self);
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_node(host);
        // Declared before the context, so it is released after it: outputs first, then records,
        // then the input pins, then the template message.
        MarshalledInputs marshalled = marshal_inputs(*host->input_ports, inputs);
        EmitContext context(host->output_ports->size(), library_of(host));

        plugin_status status;
        // [lock-free] from here to the restore: host_emit and the plugin run without the lock.
        PyThreadState* thread_state = PyEval_SaveThread();
        status = node.process(node.instance, marshalled.input_records.get(), marshalled.count, host_emit, &context);
        PyEval_RestoreThread(thread_state);

        if (status != PLUGIN_STATUS_OK) {
            throw HostError(status_error_text(node, status));
        }
        if (context.failed()) {
            throw HostError(context.error_text());
        }
        return converted(host, context, marshalled.template_message.get());
    });
}

PyObject* native_node_host_flush(PyObject* self, PyObject*) {
    NativeNodeHostObject* host = as_host(self);
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_node(host);
        EmitContext context(host->output_ports->size(), library_of(host));

        plugin_status status;
        // [lock-free] from here to the restore.
        PyThreadState* thread_state = PyEval_SaveThread();
        status = node.flush(node.instance, host_emit, &context);
        PyEval_RestoreThread(thread_state);

        // In flush a recorded emission failure decides before the status.
        if (context.failed()) {
            throw HostError(context.error_text());
        }
        if (status != PLUGIN_STATUS_OK) {
            throw HostError(status_error_text(node, status));
        }
        if (context.pending.empty()) {
            return PyDict_New();
        }
        return converted(host, context, nullptr);
    });
}

}  // namespace varnok
