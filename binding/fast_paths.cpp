// The out-of-line shortcuts: slot offsets found again, the short decimal parse, the Message call
// of a plain class and the level import.
#include "binding/fast_paths.hpp"

#include <cstring>
#include <initializer_list>
#include <string>

#include "binding/error_translation.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {
namespace {

// The offset of `name` when the generic read would load it from a plain object slot of `type`
// (no audit hook on reads, a descriptor that applies to the type); 0 otherwise.
Py_ssize_t plain_slot_offset(PyTypeObject* type, PyObject* name) {
    const PyRef found = type_lookup(type, name);
    if (!found || !Py_IS_TYPE(found.get(), &PyMemberDescr_Type)) {
        return 0;
    }
    const PyMemberDescrObject* member = reinterpret_cast<PyMemberDescrObject*>(found.get());
    const PyMemberDef* def = member->d_member;
    if (def != nullptr && def->type == Py_T_OBJECT_EX && (def->flags & Py_AUDIT_READ) == 0 && def->offset > 0 &&
        PyType_IsSubtype(type, member->d_common.d_type)) {
        return def->offset;
    }
    return 0;
}

// The value of `text` into `value` when it is an optional '-' and 1 to 18 ASCII digits: true;
// false otherwise.
bool short_decimal(std::string_view text, long long& value) {
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t digits = text.size() - i;
    if (digits == 0 || digits > 18) {
        return false;
    }
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (c - '0');
    }
    value = text[0] == '-' ? -magnitude : magnitude;
    return true;
}

// The C function behind the built-in __import__, read from the builtins module's own method table
// (so a replacement made before this module loaded is never mistaken for it); null until found.
PyCFunction builtin_import_function() {
    PyCFunction& function = lifetime_cache().builtin_import;
    if (function != nullptr) {
        return function;
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    for (const char* probe : {"__import__", "len", "print"}) {
        // The Ref form reports a failed lookup to the caller, where the borrowed one would
        // report it as unraisable.
        PyObject* found = nullptr;
        if (builtins == nullptr || PyDict_GetItemStringRef(builtins, probe, &found) < 0) {
            PyErr_Clear();
            continue;
        }
        const PyRef candidate = PyRef::steal(found);
        if (!candidate || !PyCFunction_Check(candidate.get())) {
            continue;
        }
        PyObject* owner = PyCFunction_GET_SELF(candidate.get());
        PyModuleDef* def = owner != nullptr && PyModule_Check(owner) ? PyModule_GetDef(owner) : nullptr;
        if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "builtins") != 0) {
            continue;
        }
        for (const PyMethodDef* method = def->m_methods; method != nullptr && method->ml_name != nullptr; ++method) {
            if (std::strcmp(method->ml_name, "__import__") == 0) {
                function = method->ml_meth;
                return function;
            }
        }
    }
    return nullptr;
}

// The tp_init every class gets whose __init__ is defined in Python (or is any object other than a
// base's own slot wrapper), read once from a probe class made for the purpose; null if that fails.
VARNOK_COLD initproc probed_init_slot(LifetimeCache& cache) {
    cache.init_probed = true;
    PyRef type = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sO}",
                                                    "_init_probe", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                    "__init__", Py_True));
    if (!type) {
        PyErr_Clear();
        return nullptr;
    }
    initproc found = reinterpret_cast<PyTypeObject*>(type.get())->tp_init;
    type.reset();
    if (found != nullptr && found != PyBaseObject_Type.tp_init) {
        cache.python_init = found;
    }
    return cache.python_init;
}

initproc python_init_slot() {
    LifetimeCache& cache = lifetime_cache();
    return cache.init_probed ? cache.python_init : probed_init_slot(cache);
}

}  // namespace

AttributeReads::AttributeReads()
    : interpreter(PyInterpreterState_GetID(PyInterpreterState_Get())),
      entry(&lifetime_cache().slot_offsets),
      names(&interned_names()) {}

const SlotOffsets* refresh_slot_offsets(PyTypeObject* type, const AttributeReads& reads) {
    const unsigned int version = type->tp_version_tag;
    const InternedNames& names = *reads.names;
    SlotOffsets fresh;
    for (std::size_t i = 0; i < message_attribute_count; ++i) {
        fresh.offset[i] = plain_slot_offset(type, attribute_name(names, static_cast<MessageAttribute>(i)));
    }
    if (type->tp_version_tag != version || version == 0) {
        return nullptr;
    }
    fresh.interpreter = reads.interpreter;
    fresh.type = type;
    fresh.version = version;
    SlotOffsets& entry = *reads.entry;
    entry = fresh;
    return &entry;
}

PyObject* long_from_decimal(std::string_view text) {
    long long value = 0;
    if (short_decimal(text, value)) {
        return PyLong_FromLongLong(value);
    }
    // Everything else (signs, spaces, underscores, long or malformed texts) goes to the parser.
    // It reads a NUL-terminated text; one with a NUL byte of its own would be cut short there, so
    // it goes through the string form, which rejects it as the parser does any other text that is
    // not a base-10 integer.
    if (text.find('\0') != std::string_view::npos) {
        PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        return decoded ? PyLong_FromUnicodeObject(decoded.get(), 10) : nullptr;
    }
    return PyLong_FromString(std::string(text).c_str(), nullptr, 10);
}

MessageCallShape message_call_shape() { return MessageCallShape{interned_names().init, python_init_slot()}; }

VARNOK_HOT PyRef new_message(const MessageCallShape& shape, PyObject* message_class, PyObject* const* arguments,
                             std::size_t count, PyObject* keywords) {
    PyObject* init_name = shape.init_name;
    auto general_call = [&] {
        return PyRef::checked(PyObject_Vectorcall(message_class, arguments, positional_count, keywords));
    };
    if (!Py_IS_TYPE(message_class, &PyType_Type)) {
        return general_call();
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(message_class);
    const initproc python_init = shape.python_init;
    if (type->tp_new != PyBaseObject_Type.tp_new || python_init == nullptr || type->tp_init != python_init ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) != 0) {
        return general_call();
    }
    // The lookup the init slot makes; it runs no Python code, so making it before the allocation
    // changes nothing.
    PyRef init = type_lookup(type, init_name);
    if (!init || !Py_IS_TYPE(init.get(), &PyFunction_Type)) {
        return general_call();
    }
    // As the type call makes it: the recursion check of the call, object's allocation, the
    // __init__ call and its None check.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        throw PythonErrorAlreadySet{};
    }
    // Left after the instance and __init__'s result are dropped, on every way out.
    struct LeaveRecursiveCall {
        ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
    } leave;
    PyRef self = PyRef::checked(type->tp_alloc(type, 0));
    PyObject* stack[1 + max_argument_count];
    stack[0] = self.get();
    for (std::size_t i = 0; i < count; ++i) {
        stack[i + 1] = arguments[i];
    }
    PyObject* returned = PyObject_Vectorcall(init.get(), stack, 1 + positional_count, keywords);
    init.reset();
    PyRef result = PyRef::checked(returned);
    if (returned != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(returned)->tp_name);
        throw PythonErrorAlreadySet{};
    }
    return self;
}

bool is_builtin_import(PyObject* import) {
    if (!PyCFunction_CheckExact(import)) {
        return false;
    }
    PyCFunction builtin = builtin_import_function();
    return builtin != nullptr && PyCFunction_GET_FUNCTION(import) == builtin;
}

PyRef import_module(PyObject* name, const InternedNames& names) {
    // Declared so they are dropped in the order the interpreter's own import drops them.
    PyRef from_list;
    PyRef import;
    PyRef builtins;
    PyRef globals = PyRef::borrow(PyEval_GetGlobals());
    if (globals) {
        builtins = PyRef::checked(PyObject_GetItem(globals.get(), names.builtins_key));
    } else {
        builtins = PyRef::checked(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
        globals = PyRef::checked(Py_BuildValue("{OO}", names.builtins_key, builtins.get()));
    }
    if (PyDict_Check(builtins.get())) {
        import = PyRef::steal(PyObject_GetItem(builtins.get(), names.import_key));
        if (!import) {
            PyErr_SetObject(PyExc_KeyError, names.import_key);
            throw PythonErrorAlreadySet{};
        }
    } else {
        import = PyRef::checked(PyObject_GetAttr(builtins.get(), names.import_key));
    }
    PyRef imported;
    const bool builtin_import = is_builtin_import(import.get());
    if (builtin_import) {
        // An empty from-list is false, as the empty list would be; the empty tuple is immortal.
        from_list = PyRef::checked(PyTuple_New(0));
        imported = PyRef::checked(
            PyImport_ImportModuleLevelObject(name, globals.get(), globals.get(), from_list.get(), 0));
    } else {
        from_list = PyRef::checked(PyList_New(0));
        imported = PyRef::checked(
            PyObject_CallFunction(import.get(), "OOOOi", name, globals.get(), globals.get(), from_list.get(), 0));
    }
    imported.reset();

    PyObject* module = nullptr;
    if (builtin_import) {
        // The level import has just read sys.modules itself, so the interpreter still has it.
        PyRef modules = PyRef::borrow(PyImport_GetModuleDict());
        (void)PyMapping_GetOptionalItem(modules.get(), name, &module);
    } else {
        // Another __import__ may succeed where sys.modules is already gone (late in shutdown):
        // this read raises then instead of stopping the process.
        module = PyImport_GetModule(name);
    }
    if (module == nullptr && !PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, name);
    }
    return PyRef::checked(module);
}

}  // namespace varnok::host
