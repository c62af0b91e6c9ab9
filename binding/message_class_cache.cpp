// The Message class cache: the conditions under which the full import would find the same class,
// and the dictionary watcher that forgets it when one of the dicts that import reads changes.
#include "binding/message_class_cache.hpp"

#include <cstring>
#include <initializer_list>

#include "binding/fast_paths.hpp"
#include "binding/interned_names.hpp"
#include "binding/lifetime_cache.hpp"

namespace varnok::host {
namespace {

// The C function behind the built-in __import__, read from the builtins module's own method table
// (so a replacement made before this module loaded is never mistaken for it); null until found.
PyCFunction builtin_import_function() {
    PyCFunction& function = lifetime_cache().builtin_import;
    if (function != nullptr) {
        return function;
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    for (const char* probe : {"__import__", "len", "print"}) {
        PyObject* candidate = builtins == nullptr ? nullptr : PyDict_GetItemString(builtins, probe);
        if (candidate == nullptr || !PyCFunction_Check(candidate)) {
            continue;
        }
        PyObject* owner = PyCFunction_GET_SELF(candidate);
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



void forget(MessageClassCache& cache) noexcept {
    cache.cls = nullptr;
    cache.builtins = nullptr;
    cache.modules = nullptr;
    cache.package = WatchedModule{};
    cache.messages = WatchedModule{};
}

// Whether `key` may be one of `names`: an exact str equal to one, or anything else (a key of
// another type may compare equal to anything).
bool may_be(PyObject* key, std::initializer_list<const char*> names) {
    if (key == nullptr || !PyUnicode_CheckExact(key)) {
        return true;
    }
    for (const char* name : names) {
        if (PyUnicode_EqualToUTF8(key, name)) {
            return true;
        }
    }
    return false;
}

bool relevant(const WatchedModule& watched, PyObject* dict, PyObject* key, bool messages) {
    if (dict == watched.dict) {
        return messages ? may_be(key, {"Message", "__spec__"}) : may_be(key, {"__spec__"});
    }
    return dict == watched.module_spec_dict && may_be(key, {"_initializing"});
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    MessageClassCache& cache = lifetime_cache().message_class;
    if (cache.cls == nullptr) {
        return 0;
    }
    // A dict that goes, is cleared or gets another's contents takes every key with it.
    const bool every_key = event == PyDict_EVENT_DEALLOCATED || event == PyDict_EVENT_CLEARED ||
                           event == PyDict_EVENT_CLONED;
    PyObject* const changed = every_key ? nullptr : key;
    const bool hit = (dict == cache.modules && may_be(changed, {"varnok.messages", "varnok"})) ||
                     (dict == cache.builtins && may_be(changed, {"__import__"})) ||
                     relevant(cache.package, dict, changed, false) || relevant(cache.messages, dict, changed, true);
    if (hit) {
        forget(cache);
    }
    return 0;
}

// The lifetime's watcher, added on first use; it ends with the lifetime (the cache is zeroed then,
// and the interpreter that knew the id is gone). None is added while finalisation is under way.
bool watcher_ready(MessageClassCache& cache) {
    if (cache.watcher >= 0) {
        return true;
    }
    if (cache.watcher_failed || Py_IsFinalizing()) {
        return false;
    }
    cache.watcher = PyDict_AddWatcher(on_dict_event);
    if (cache.watcher < 0) {
        // Every watcher slot of the interpreter is taken: the full import it is, every time.
        PyErr_Clear();
        cache.watcher_failed = true;
        return false;
    }
    return true;
}

// A value of an exact dict under an exact str key, borrowed, or null (no error left).
PyObject* item(PyObject* dict, const char* key) {
    PyObject* value = PyDict_GetItemString(dict, key);
    return value;
}

// The module `name` of sys.modules with everything the import's initialised check reads of it,
// when that check reads only dicts (a plain module, its `__spec__` a plain object whose class
// defines no _initializing, that object's own _initializing absent or False). False for anything
// else.
bool plain_module(PyObject* modules, const char* name, WatchedModule& out) {
    PyObject* module = item(modules, name);
    if (module == nullptr || !Py_IS_TYPE(module, &PyModule_Type)) {
        return false;
    }
    PyObject* dict = PyModule_GetDict(module);
    PyObject* module_spec = dict != nullptr && PyDict_CheckExact(dict) ? item(dict, "__spec__") : nullptr;
    if (module_spec == nullptr) {
        return false;
    }
    PyTypeObject* module_spec_type = Py_TYPE(module_spec);
    if (module_spec_type->tp_getattro != PyObject_GenericGetAttr || module_spec_type->tp_dictoffset == 0 ||
        (module_spec_type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(module_spec_type))) {
        return false;
    }
    const unsigned int version = module_spec_type->tp_version_tag;
    PyObject* initializing_name = PyUnicode_InternFromString("_initializing");
    if (initializing_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const PyRef on_type = type_lookup(module_spec_type, initializing_name);
    Py_DECREF(initializing_name);
    if (on_type) {
        return false;
    }
    // The `__spec__` object's own dict, made now if it has none yet: the watcher needs a dict to watch.
    PyObject* module_spec_dict = PyObject_GenericGetDict(module_spec, nullptr);
    if (module_spec_dict == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(module_spec_dict);  // the `__spec__` holds it
    if (!PyDict_CheckExact(module_spec_dict) || module_spec_type->tp_version_tag != version) {
        return false;
    }
    PyObject* initializing = item(module_spec_dict, "_initializing");
    if (initializing != nullptr && initializing != Py_False) {
        return false;
    }
    out.module = module;
    out.dict = dict;
    out.module_spec = module_spec;
    out.module_spec_dict = module_spec_dict;
    out.module_spec_type = module_spec_type;
    out.module_spec_version = version;
    return true;
}

bool unchanged(const WatchedModule& watched) {
    return Py_IS_TYPE(watched.module, &PyModule_Type) && Py_IS_TYPE(watched.module_spec, watched.module_spec_type) &&
           watched.module_spec_type->tp_version_tag == watched.module_spec_version;
}

// The builtins dict of a globals' __builtins__ (a dict, or a plain module), or null.
PyObject* builtins_dict(PyObject* builtins) {
    if (PyDict_CheckExact(builtins)) {
        return builtins;
    }
    if (Py_IS_TYPE(builtins, &PyModule_Type)) {
        PyObject* dict = PyModule_GetDict(builtins);
        return dict != nullptr && PyDict_CheckExact(dict) ? dict : nullptr;
    }
    return nullptr;
}

// The builtins dict the current frame's import would read __import__ from, or null when that
// read is not a plain dict read.
PyObject* frame_builtins() {
    PyObject* globals = PyEval_GetGlobals();  // borrowed; null without a Python frame
    if (globals == nullptr || !PyDict_CheckExact(globals)) {
        return nullptr;
    }
    PyObject* builtins = PyDict_GetItemWithError(globals, interned_names().builtins_key);
    if (builtins == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return builtins_dict(builtins);
}

int import_time_reported() {
    int value = 0;
    if (PyConfig_GetInt("import_time", &value) < 0) {
        PyErr_Clear();
        return 1;
    }
    return value;
}

}  // namespace

bool is_builtin_import(PyObject* import) {
    if (!PyCFunction_CheckExact(import)) {
        return false;
    }
    PyCFunction builtin = builtin_import_function();
    return builtin != nullptr && PyCFunction_GET_FUNCTION(import) == builtin;
}

PyObject* cached_message_class() noexcept {
    MessageClassCache& cache = lifetime_cache().message_class;
    if (cache.cls == nullptr || PyInterpreterState_Get() != PyInterpreterState_Main()) {
        return nullptr;
    }
    if (frame_builtins() != cache.builtins || PyImport_GetModuleDict() != cache.modules) {
        return nullptr;
    }
    // The watchers see every dict change; a module's or a `__spec__` object's class is changed
    // without one.
    if (!unchanged(cache.package) || !unchanged(cache.messages)) {
        forget(cache);
        return nullptr;
    }
    return cache.cls;
}

void remember_message_class(PyObject* cls) noexcept {
    MessageClassCache& cache = lifetime_cache().message_class;
    forget(cache);
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || import_time_reported() != 0) {
        return;
    }
    PyObject* builtins = frame_builtins();
    PyObject* modules = PyImport_GetModuleDict();
    if (builtins == nullptr || modules == nullptr || !PyDict_CheckExact(modules)) {
        return;
    }
    PyObject* import = PyDict_GetItemString(builtins, "__import__");
    if (import == nullptr || !is_builtin_import(import)) {
        return;
    }
    WatchedModule package;
    WatchedModule messages;
    if (!plain_module(modules, "varnok", package) || !plain_module(modules, "varnok.messages", messages)) {
        return;
    }
    // The lookup reads the module's dict alone: a plain module's class has no attribute of that name.
    if (PyDict_GetItemWithError(messages.dict, interned_names().message_class) != cls) {
        PyErr_Clear();
        return;
    }
    if (!watcher_ready(cache)) {
        return;
    }
    for (PyObject* dict :
         {modules, builtins, package.dict, package.module_spec_dict, messages.dict, messages.module_spec_dict}) {
        if (PyDict_Watch(cache.watcher, dict) < 0) {
            PyErr_Clear();
            return;
        }
    }
    cache.builtins = builtins;
    cache.modules = modules;
    cache.package = package;
    cache.messages = messages;
    cache.cls = cls;
}

}  // namespace varnok::host
