// NativeNodeHost's type: construction and its teardown, destruction, is_source and the port properties.
#include "binding/node_host.hpp"

#include <memory>

#include "binding/error_translation.hpp"
#include "binding/py_ref.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "core/handshake.hpp"

namespace varnok::host {

// Only the object header is given here; the slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject NativeNodeHostType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

NodeInstance::~NodeInstance() {
    if (table.instance == nullptr) {
        return;
    }
    if (opened && table.close != nullptr) {
        table.close(table.instance);
    }
    if (table.destroy != nullptr) {
        table.destroy(table.instance);
    }
}

HostState::HostState(const char* library, const char* node_type, const char* parameters_json)
    : library_ref(new_dynamic_library()) {
    run_handshake(*library_ref.get(), library, node_type, parameters_json, node.table);
    input_ports = build_port_list(node.table, PortDirection::input);
    output_ports = build_port_list(node.table, PortDirection::output);
    this->parameters_json = parameters_json;
    this->node_type = node_type;
    const std::string path = library;
    const std::size_t separator = path.find_last_of("/\\");
    library_name = separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// Raised before a host loads its plugin library, with the library path as given and the node type.
constexpr const char* load_audit_event = "varnok._native_plugin.NativeNodeHost";

NativeNodeHostObject* as_host(PyObject* self) { return reinterpret_cast<NativeNodeHostObject*>(self); }

// Marks a host's construction as under way for as long as it lives.
struct ConstructionUnderWay {
    NativeNodeHostObject* host;
    ~ConstructionUnderWay() { host->constructing = false; }
};

int host_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"library", "node_type", "parameters_json", nullptr};
    const char* library = nullptr;
    const char* node_type = nullptr;
    const char* parameters_json = "{}";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|s", const_cast<char**>(keywords), &library, &node_type,
                                     &parameters_json)) {
        return -1;
    }
    NativeNodeHostObject* host = as_host(self);
    return guarded_entry(-1, [&] {
        // A second __init__ would orphan the first node, or pull it away from a thread that is
        // inside a plugin call on it; one run from inside the first (by the audit hook below)
        // would have its node overwritten by the first's. Refused before anything is audited.
        if (host->state != nullptr || host->constructing) {
            throw HostError(ErrorId::host_already_constructed);
        }
        host->constructing = true;
        const ConstructionUnderWay under_way{host};
        // Loading a library runs its code: an audit hook sees every load first and may refuse it,
        // its exception reaching the caller as it is and the host staying empty.
        if (PySys_Audit(load_audit_event, "ss", library, node_type) < 0) {
            throw PythonErrorAlreadySet{};
        }
        host->state = std::make_unique<HostState>(library, node_type, parameters_json).release();
        return 0;
    });
}

// <module.Type node type 'gain' from 'libx.so', open>, or "without a node" for a host whose
// construction never completed. The actual (possibly derived) type is named.
PyObject* host_repr(PyObject* self) {
    PyRef type_name = PyRef::steal(PyType_GetFullyQualifiedName(Py_TYPE(self)));
    if (!type_name) {
        return nullptr;
    }
    const HostState* state = as_host(self)->state;
    if (state == nullptr) {
        return PyUnicode_FromFormat("<%U without a node>", type_name.get());
    }
    PyRef node_type = PyRef::steal(PyUnicode_DecodeUTF8(state->node_type.data(),
                                                        static_cast<Py_ssize_t>(state->node_type.size()),
                                                        "backslashreplace"));
    PyRef library = PyRef::steal(PyUnicode_DecodeUTF8(state->library_name.data(),
                                                      static_cast<Py_ssize_t>(state->library_name.size()),
                                                      "backslashreplace"));
    if (!node_type || !library) {
        return nullptr;
    }
    return PyUnicode_FromFormat("<%U node type %R from %R, %s>", type_name.get(), node_type.get(), library.get(),
                                state->node.opened ? "open" : "not open");
}

void host_dealloc(PyObject* self) {
    std::unique_ptr<HostState> state(as_host(self)->state);
    as_host(self)->state = nullptr;
    state.reset();
    Py_TYPE(self)->tp_free(self);
}

template <PortDirection direction, PortField field>
PyObject* get_port_dict(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const HostState& state = constructed_state(self);
        const PortList& ports = direction == PortDirection::input ? state.input_ports : state.output_ports;
        return ports_to_dict(ports, direction, field).release();
    });
}

PyObject* get_optional_inputs(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        return optional_port_names(constructed_state(self).input_ports).release();
    });
}

PyObject* get_is_source(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_state(self).node.table;
        return PyBool_FromLong((node.is_source(node.instance) & 0xFFu) != 0);
    });
}

// Each documentation text starts with the call's signature line and "--": the interpreter takes
// that line as __text_signature__ (inspect.signature, help()) and leaves the rest as __doc__.
PyMethodDef host_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(native_node_host_open)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("open($self, /, name, run_dir, device='auto')\n--\n\n"
               "Open the native node.")},
    {"process", native_node_host_process, METH_O,
     PyDoc_STR("process($self, inputs, /)\n--\n\n"
               "Process messages through Plugin C ABI 2.0.")},
    {"flush", native_node_host_flush, METH_NOARGS,
     PyDoc_STR("flush($self, /)\n--\n\n"
               "Flush the native node.")},
    {"close", native_node_host_close, METH_NOARGS,
     PyDoc_STR("close($self, /)\n--\n\n"
               "Close the native node.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef host_properties[] = {
    {"input_types", get_port_dict<PortDirection::input, PortField::type_name>, nullptr, nullptr, nullptr},
    {"output_types", get_port_dict<PortDirection::output, PortField::type_name>, nullptr, nullptr, nullptr},
    {"input_memory", get_port_dict<PortDirection::input, PortField::memory>, nullptr, nullptr, nullptr},
    {"output_memory", get_port_dict<PortDirection::output, PortField::memory>, nullptr, nullptr, nullptr},
    {"optional_inputs", get_optional_inputs, nullptr, nullptr, nullptr},
    {"is_source", get_is_source, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

HostState& constructed_state(PyObject* self) {
    HostState* state = as_host(self)->state;
    if (state == nullptr) {
        throw HostError(ErrorId::host_not_constructed);
    }
    return *state;
}

void prepare_native_node_host_type() {
    PyTypeObject& type = NativeNodeHostType;
    type.tp_name = "varnok._native_plugin.NativeNodeHost";
    type.tp_basicsize = sizeof(NativeNodeHostObject);
    type.tp_itemsize = 0;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = PyDoc_STR("NativeNodeHost(library, node_type, parameters_json='{}')\n--\n\n"
                            "Loads a Varnok Plugin C ABI 2.0 node into the unified graph.");
    type.tp_new = PyType_GenericNew;
    type.tp_init = host_init;
    type.tp_dealloc = host_dealloc;
    type.tp_repr = host_repr;
    type.tp_methods = host_methods;
    type.tp_getset = host_properties;
}

}  // namespace varnok::host
