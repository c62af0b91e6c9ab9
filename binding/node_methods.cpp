// NativeNodeHost.open, close, process and flush: each plugin call made with the interpreter lock released.
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "binding/error_translation.hpp"
#include "binding/fast_paths.hpp"
#include "binding/input_marshalling.hpp"
#include "binding/lifetime_cache.hpp"
#include "binding/message_class_cache.hpp"
#include "binding/node_host.hpp"
#include "binding/output_conversion.hpp"
#include "binding/py_ref.hpp"
#include "core/compiler_hints.hpp"
#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/status_text.hpp"

namespace varnok::host {
namespace {

// The failure of node call `call`: the status text, and which call of which node as detail.
[[noreturn]] VARNOK_COLD void throw_status(const HostState& state, const char* call, plugin_status status) {
    throw status_error(state.node.table, status,
                       std::string("NativeNodeHost.") + call + " of node type '" + state.node_type + "'");
}

[[noreturn]] VARNOK_COLD void throw_emit_failure(const HostState& state, const char* call, const EmitContext& context) {
    std::string detail = std::string("NativeNodeHost.") + call + " of node type '" + state.node_type + "'";
    if (!context.error_detail().empty()) {
        detail += ", " + context.error_detail();
    }
    throw context.failure(detail);
}

// Says, beside an Exception raised by the import or the lookup (never in place of it), what the
// host imports and when: the framework may not know that a native node needs its Message class.
VARNOK_COLD void note_message_class_failure(const HostState& state, const char* call, const char* what) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return;
    }
    const char* when = std::strcmp(call, "process") == 0 ? "after every successful plugin call"
                                                         : "when the plugin emitted outputs";
    add_note_to_pending_error(std::string("NativeNodeHost.") + call + " of node type '" + state.node_type + "' " +
                              what + " " + when + ", to build the outputs with varnok.messages.Message");
}

// The framework's Message class, imported and looked up on every call that converts, so a
// replaced module or class (or an import hook) takes effect at once; the class the last import
// found is reused while nothing that import reads has changed.
PyRef message_class(const HostState& state, const char* call) {
    if (PyObject* cached = cached_message_class()) {
        return PyRef::borrow(cached);
    }
    const InternedNames& names = interned_names();
    PyRef module;
    try {
        module = import_module(names.messages_module, names);
    } catch (const PythonErrorAlreadySet&) {
        note_message_class_failure(state, call, "imports varnok.messages");
        throw;
    }
    PyRef cls = PyRef::steal(PyObject_GetAttr(module.get(), names.message_class));
    if (!cls) {
        note_message_class_failure(state, call, "reads Message from varnok.messages");
        throw PythonErrorAlreadySet{};
    }
    remember_message_class(cls.get());
    return cls;
}

// The room of the pending-output list, kept on the calling thread between its calls, so the usual
// call allocates none for it. A call lends it to its context and, when the call ends, destroys
// the outputs left in it (where the context's own destruction would) and keeps the room; a call
// nested inside another's conversion on the same thread finds it lent and starts with none.
thread_local std::vector<PendingOutput> spare_pending;

class PendingRoom {
public:
    explicit PendingRoom(EmitContext& context) noexcept : context_(context) { context_.pending.swap(spare_pending); }
    PendingRoom(const PendingRoom&) = delete;
    PendingRoom& operator=(const PendingRoom&) = delete;
    ~PendingRoom() {
        context_.pending.clear();
        if (spare_pending.capacity() < context_.pending.capacity()) {
            spare_pending.swap(context_.pending);
        }
    }

private:
    EmitContext& context_;
};

PyObject* converted(const HostState& state, const char* call, EmitContext& context, const MarshalledInputs* inputs) {
    PyRef cls = message_class(state, call);
    return convert_outputs(state.output_ports, context.pending, cls.get(), inputs, call, state.node_type).release();
}

}  // namespace

PyObject* native_node_host_open(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "run_dir", "device", nullptr};
    const char* name = nullptr;
    const char* run_dir = nullptr;
    const char* device = "auto";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|s", const_cast<char**>(keywords), &name, &run_dir, &device)) {
        return nullptr;
    }
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        HostState& state = constructed_state(self);
        const plugin_node_v2& node = state.node.table;
        plugin_open_context_v2 context;
        context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
        context.name = name;
        context.parameters_json = state.parameters_json.c_str();
        context.run_dir = run_dir;
        context.device = device;
        context.reserved[0] = 0;
        context.reserved[1] = 0;

        plugin_status status;
        Py_BEGIN_ALLOW_THREADS
        status = node.open(node.instance, &context);
        Py_END_ALLOW_THREADS
        if (status != PLUGIN_STATUS_OK) {
            throw_status(state, "open", status);
        }
        state.node.opened = true;
        Py_RETURN_NONE;
    });
}

PyObject* native_node_host_close(PyObject* self, PyObject*) {
    HostState* maybe = reinterpret_cast<NativeNodeHostObject*>(self)->state;
    if (maybe == nullptr || !maybe->node.opened) {
        Py_RETURN_NONE;
    }
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        HostState& state = *maybe;
        const plugin_node_v2& node = state.node.table;
        plugin_status status;
        Py_BEGIN_ALLOW_THREADS
        status = node.close(node.instance);
        Py_END_ALLOW_THREADS
        if (status != PLUGIN_STATUS_OK) {
            throw_status(state, "close", status);
        }
        state.node.opened = false;
        Py_RETURN_NONE;
    });
}

VARNOK_HOT PyObject* native_node_host_process(PyObject* self, PyObject* inputs) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        HostState& state = constructed_state(self);
        const plugin_node_v2& node = state.node.table;
        // Declared before the context, so it is released after it: outputs first, then records,
        // then the input pins, then the template message.
        MarshalledInputs marshalled;
        marshalled.marshal(state.input_ports, inputs);
        EmitContext context(state.output_ports.size(), &state.library_ref);
        const PendingRoom room(context);
        context.inputs = marshalled.call_inputs();

        plugin_status status;
        // [lock-free] from here to the restore: host_emit and the plugin run without the lock.
        PyThreadState* thread_state = PyEval_SaveThread();
        status = node.process(node.instance, marshalled.records(), marshalled.count(), host_emit, &context);
        PyEval_RestoreThread(thread_state);

        if (status != PLUGIN_STATUS_OK) {
            throw_status(state, "process", status);
        }
        if (context.failed()) {
            throw_emit_failure(state, "process", context);
        }
        return converted(state, "process", context, &marshalled);
    });
}

VARNOK_HOT PyObject* native_node_host_flush(PyObject* self, PyObject*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        HostState& state = constructed_state(self);
        const plugin_node_v2& node = state.node.table;
        EmitContext context(state.output_ports.size(), &state.library_ref);
        const PendingRoom room(context);

        plugin_status status;
        // [lock-free] from here to the restore.
        PyThreadState* thread_state = PyEval_SaveThread();
        status = node.flush(node.instance, host_emit, &context);
        PyEval_RestoreThread(thread_state);

        // In flush a recorded emission failure decides before the status.
        if (context.failed()) {
            throw_emit_failure(state, "flush", context);
        }
        if (status != PLUGIN_STATUS_OK) {
            throw_status(state, "flush", status);
        }
        if (context.pending.empty()) {
            return PyDict_New();
        }
        return converted(state, "flush", context, nullptr);
    });
}

}  // namespace varnok::host
