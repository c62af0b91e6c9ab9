// The module's single entry point: readies the two types and adds them to a new module object.
#include <Python.h>

#include "binding/buffer_view.hpp"
#include "binding/lifetime_cache.hpp"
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

// In a later lifetime than the types were readied in (an embedding program finalised the
// interpreter and initialised it again) their dictionaries, MROs and bases were a finalised
// interpreter's objects. The lifetime is counted by the main interpreter's own exit callbacks
// (shutdown_gate.hpp), which have no fixed number of places, so no finalisation goes unseen.
// Interpreter lock held.
void make_types_afresh() {
    using varnok::host::types_lifetime;
    const varnok::host::Lifetime now = varnok::host::current_lifetime();
    if (types_lifetime != 0 && types_lifetime != now) {
        // Every member the interpreter filled in belonged to the old lifetime; the prepare
        // functions fill in the rest again.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        varnok::host::NativeBufferViewType = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
        varnok::host::NativeNodeHostType = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    }
    types_lifetime = now;
}

}  // namespace

varnok::host::Lifetime varnok::host::types_lifetime = 0;

PyMODINIT_FUNC PyInit__native_plugin(void) {
    // The end of each lifetime drops its cache (which lies above the gate), from the first on.
    varnok::host::drop_at_lifetime_end(varnok::host::drop_lifetime_cache);
    // Armed here, before any pin exists, and before the types are looked at: arming counts the
    // lifetime. The interpreter runs a single-phase module's initialisation in its main
    // interpreter, for a subinterpreter's import too; should one run elsewhere (which may have a
    // lock of its own), it is left to the first use.
    if (PyInterpreterState_Get() == PyInterpreterState_Main() && !varnok::host::watch_interpreter_lifetime() &&
        !Py_IsFinalizing()) {
        return PyErr_NoMemory();
    }
    make_types_afresh();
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
