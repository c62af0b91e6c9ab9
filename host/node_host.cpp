// NativeNodeHost: allocation, construction and its teardown, open, close, is_source, port properties, destruction.
#include "host/node_host.hpp"

#include <cstring>
#include <new>

#include "host/error_texts.hpp"
#include "host/error_translation.hpp"
#include "host/host_error.hpp"
#include "host/status_error.hpp"
#include "loader/handshake.hpp"

namespace varnok {

// Only the object header is given here; the slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject NativeNodeHostType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

NativeNodeHostObject* as_host(PyObject* self) {
    return reinterpret_cast<NativeNodeHostObject*>(self);
}

// Returns the host to the empty state. Calls destroy when the plugin filled instance and destroy,
// never close. Interpreter lock held.
void tear_down(NativeNodeHostObject* host) noexcept {
    // Either pointer can still be null when construction failed early, because the object starts
    // out zeroed.
    if (host->node.instance != nullptr && host->node.destroy != nullptr) {
        host->node.destroy(host->node.instance);
    }
    host->input_ports.reset();
    host->output_ports.reset();
    host->parameters_json.reset();
    // Released only after destroy has returned: dropping the last reference can unload the code
    // that destroy runs in.
    host->library_ref.reset();
    // With instance null again, host_dealloc will not destroy the node a second time and
    // constructed_node rejects the host. The empty library_ref lets __init__ be tried again.
    std::memset(&host->node, 0, sizeof(host->node));
}

// Leaves a valid empty host, so an object whose __init__ failed or never ran can still be
// deallocated.
PyObject* host_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // tp_alloc zeroed the object; give the owning members their (equally zero) null state.
    NativeNodeHostObject* host = as_host(self);
    // host_dealloc runs these members' destructors unconditionally, so their lifetimes must begin
    // here, before anything else can fail.
    new (&host->library_ref) std::unique_ptr<LibraryRef>();
    new (&host->input_ports) std::unique_ptr<PortList>();
    new (&host->output_ports) std::unique_ptr<PortList>();
    new (&host->parameters_json) std::unique_ptr<std::string>();
    return self;
}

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
        // inside a plugin call on it.
        if (host->library_ref) {
            throw HostError(texts::host_already_constructed);
        }
        try {
            // Stored in the host before the handshake, so the library is held for as long as the
            // node table may point into it. Port discovery follows because it calls through the
            // table that the handshake fills in.
            host->library_ref = std::make_unique<LibraryRef>(LibraryRef::create());
            run_handshake(*host->library_ref->get(), library, node_type, parameters_json, host->node);
            host->input_ports = std::make_unique<PortList>(discover_ports(host->node, PortDirection::input));
            host->output_ports = std::make_unique<PortList>(discover_ports(host->node, PortDirection::output));
            // A copy, because the parsed pointer lasts only as long as the argument object, while
            // host_open reads the text in a later call.
            host->parameters_json = std::make_unique<std::string>(parameters_json);
        } catch (...) {
            // Undoes whichever steps were completed, then lets guarded_entry translate the error.
            // A HostError owns its text, so the message outlives the plugin that is torn down
            // here.
            tear_down(host);
            throw;
        }
        return 0;
    });
}

// Also runs for empty hosts, where instance is null and no plugin function is called.
void host_dealloc(PyObject* self) {
    NativeNodeHostObject* host = as_host(self);
    const plugin_node_v2& node = host->node;
    if (node.instance != nullptr) {
        // opened is still 1 if an earlier close() returned an error, so such a node gets one more
        // close before destroy.
        if (host->opened != 0 && node.close != nullptr) {
            node.close(node.instance);  // status ignored: destruction reports nothing
        }
        if (node.destroy != nullptr) {
            node.destroy(node.instance);
        }
    }
    // tp_free releases only the raw memory, so members built with placement new need explicit
    // destructor calls. The port lists drop Python references here, which needs the interpreter
    // lock.
    host->input_ports.~unique_ptr();
    host->output_ports.~unique_ptr();
    host->parameters_json.~unique_ptr();
    // Last, so the plugin's code stayed loaded while destroy ran.
    host->library_ref.~unique_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* host_open(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "run_dir", "device", nullptr};
    const char* name = nullptr;
    const char* run_dir = nullptr;
    const char* device = "auto";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|s", const_cast<char**>(keywords), &name, &run_dir,
                                     &device)) {
        return nullptr;
    }
    NativeNodeHostObject* host = as_host(self);
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_node(host);
        // The context lives on this stack frame and borrows its strings from the arguments and the
        // host, so nothing here keeps them valid for the plugin once open returns.
        plugin_open_context_v2 context;
        context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE;
        context.name = name;
        context.parameters_json = host->parameters_json ? host->parameters_json->c_str() : "{}";
        context.run_dir = run_dir;
        context.device = device;
        // The struct is not zero-initialised, so each field, reserved ones included, has to be set
        // by hand.
        context.reserved[0] = 0;
        context.reserved[1] = 0;

        plugin_status status;
        // Other Python threads can run while the plugin opens, so no Python API may be used until
        // the lock is retaken. The macros open and close a C block, which is why status is
        // declared before them.
        Py_BEGIN_ALLOW_THREADS
        status = node.open(node.instance, &context);
        Py_END_ALLOW_THREADS
        if (status != PLUGIN_STATUS_OK) {
            throw HostError(status_error_text(node, status));
        }
        // Reached only on success. A failed first open leaves 0, so host_dealloc destroys the node
        // without closing it.
        host->opened = 1;
        Py_RETURN_NONE;
    });
}

PyObject* host_close(PyObject* self, PyObject*) {
    NativeNodeHostObject* host = as_host(self);
    // Tested before constructed_node, so closing a host that is empty, never opened or already
    // closed returns None instead of raising.
    if (host->opened == 0) {
        Py_RETURN_NONE;
    }
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_node(host);
        plugin_status status;
        Py_BEGIN_ALLOW_THREADS
        status = node.close(node.instance);
        Py_END_ALLOW_THREADS
        if (status != PLUGIN_STATUS_OK) {
            throw HostError(status_error_text(node, status));
        }
        // Cleared only after the plugin reports success, so a failed close can be repeated by the
        // caller or by host_dealloc.
        host->opened = 0;
        Py_RETURN_NONE;
    });
}

// The port list a property reads; throws for a host whose construction never completed.
const PortList& constructed_ports(const NativeNodeHostObject* host, PortDirection direction) {
    // Called only for its exception: once it returns, both port lists are known to exist and can
    // be dereferenced.
    constructed_node(host);
    return direction == PortDirection::input ? *host->input_ports : *host->output_ports;
}

// Direction and field are template arguments, so each property gets its own plain function pointer
// and needs no closure data.
template <PortDirection direction, PortField field>
PyObject* get_port_dict(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* dict = ports_to_dict(constructed_ports(as_host(self), direction), field);
        if (dict == nullptr) {
            // ports_to_dict has already set the interpreter's error; this marker makes
            // guarded_entry return null and keep that error.
            throw PythonErrorAlreadySet{};
        }
        return dict;
    });
}

PyObject* get_optional_inputs(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* names = optional_port_names(constructed_ports(as_host(self), PortDirection::input));
        if (names == nullptr) {
            throw PythonErrorAlreadySet{};
        }
        return names;
    });
}

PyObject* get_is_source(PyObject* self, void*) {
    return guarded_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        const plugin_node_v2& node = constructed_node(as_host(self));
        // Only the low eight bits count: 0x01 and 0x80 give True, 0x100 would give False. Unlike
        // open and close, this call keeps the interpreter lock.
        return PyBool_FromLong((node.is_source(node.instance) & 0xFFu) != 0);
    });
}

// METH_KEYWORDS makes the interpreter call host_open with three arguments, although the table
// stores it as a two-argument PyCFunction. The cast through void (*)(void) avoids a function-type
// warning.
PyMethodDef host_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(host_open)),
     METH_VARARGS | METH_KEYWORDS, PyDoc_STR("Open the native node.")},
    {"process", native_node_host_process, METH_O, PyDoc_STR("Process messages through Plugin C ABI 2.0.")},
    {"flush", native_node_host_flush, METH_NOARGS, PyDoc_STR("Flush the native node.")},
    {"close", host_close, METH_NOARGS, PyDoc_STR("Close the native node.")},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. Each read builds a new object, so a caller
// that changes a returned dict does not affect the host.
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

// Tests every member that callers go on to dereference, except parameters_json, for which
// host_open has its own fallback. The returned reference points into the host and is valid only
// while the host lives.
const plugin_node_v2& constructed_node(const NativeNodeHostObject* host) {
    if (!host->library_ref || host->node.instance == nullptr || !host->input_ports || !host->output_ports) {
        throw HostError(texts::host_not_constructed);
    }
    return host->node;
}

void prepare_native_node_host_type() {
    PyTypeObject& type = NativeNodeHostType;
    type.tp_name = "varnok._native_plugin.NativeNodeHost";
    type.tp_basicsize = sizeof(NativeNodeHostObject);
    type.tp_itemsize = 0;
    // Python code may subclass the host, which is why host_new and host_dealloc go through the
    // actual type's tp_alloc and tp_free. No garbage collection flag is needed, as the only Python
    // objects held are strings, which cannot form cycles.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = PyDoc_STR("Loads a Varnok Plugin C ABI 2.0 node into the unified graph.");
    type.tp_new = host_new;
    type.tp_init = host_init;
    type.tp_dealloc = host_dealloc;
    type.tp_methods = host_methods;
    type.tp_getset = host_properties;
}

}  // namespace varnok
