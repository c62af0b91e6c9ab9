// The module's single entry point: readies the two types and adds them to a new module object.
#include <Python.h>

#include <atomic>

#include "binding/buffer_view.hpp"
#include "binding/node_host.hpp"
#include "binding/shutdown_gate.hpp"

namespace {

PyModuleDef native_plugin_module = {
    PyModuleDef_HEAD_INIT,
    "_native_plugin",
    PyDoc_STR("Native Plugin C ABI 2.0 host for unified Varnok graphs."),
    -1,       // no per-module state
    nullptr,  // no module-level functions
    nullptr,  // no initialisation slots
    nullptr,
    nullptr,
    nullptr,
};

// Adds `type` under `name`; PyModule_AddObject keeps the new reference only on success.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

// Set when the interpreter runtime has finalised (an embedding program may initialise it again):
// the types were readied in a lifetime that is gone, and their dictionaries, MROs and bases were
// that interpreter's objects.
std::atomic<bool> types_outlived{false};
// Whether the runtime's exit function below is registered for the lifetime under way. Atomic: an
// isolated subinterpreter (with a lock of its own) runs this initialisation before it refuses the
// module.
std::atomic<bool> runtime_end_watched{false};

// Runs at the very end of Py_FinalizeEx, after the interpreter is gone; touches no interpreter.
void runtime_ended() {
    types_outlived.store(true);
    runtime_end_watched.store(false);
}

void make_types_afresh() {
    if (!runtime_end_watched.exchange(true) && Py_AtExit(runtime_ended) != 0) {
        runtime_end_watched.store(false);  // the runtime's list is full; tried again next time
    }
    if (types_outlived.exchange(false)) {
        // Every member the interpreter filled in belonged to the old lifetime; the prepare
        // functions fill in the rest again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        varnok::host::NativeBufferViewType = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
        varnok::host::NativeNodeHostType = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    }
}

}  // namespace

PyMODINIT_FUNC PyInit__native_plugin(void) {
    make_types_afresh();
    // Armed here in the main interpreter, before any pin exists. A subinterpreter (which may have a
    // lock of its own and refuse the module below) leaves it to the first use.
    if (PyInterpreterState_Get() == PyInterpreterState_Main() && !varnok::host::watch_interpreter_lifetime() &&
        !Py_IsFinalizing()) {
        return PyErr_NoMemory();
    }
    varnok::host::prepare_native_buffer_view_type();
    if (PyType_Ready(&varnok::host::NativeBufferViewType) < 0) {
        return nullptr;
    }
    varnok::host::prepare_native_node_host_type();
    if (PyType_Ready(&varnok::host::NativeNodeHostType) < 0) {
        return nullptr;
    }
    PyObject* module = PyModule_Create2(&native_plugin_module, PYTHON_API_VERSION);
    if (module == nullptr) {
        return nullptr;
    }
    if (!add_type(module, "NativeBufferView", &varnok::host::NativeBufferViewType) ||
        !add_type(module, "NativeNodeHost", &varnok::host::NativeNodeHostType)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
