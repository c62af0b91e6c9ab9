// The Message class cache: the conditions under which the full import would find the same class,
// and the dictionary watcher that forgets it when one of the dicts that import reads changes.
#include "binding/message_class_cache.hpp"

#include "binding/fast_paths.hpp"
#include "binding/lifetime_cache.hpp"
#include "binding/py_ref.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {
namespace {

void forget(MessageClassCache& cache) noexcept {
    cache.cls = nullptr;
    cache.builtins = nullptr;
    cache.modules = nullptr;
    cache.package = WatchedModule{};
    cache.messages = WatchedModule{};
}

// Every dict the import and the lookup read, with the keys of it they read: watched when a class
// is remembered, and a change to one of those keys forgets it.
struct WatchedDict {
    PyObject* (*dict)(const MessageClassCache&);
    PyObject* InternedNames::* keys[2];  // the second may be null
};

const WatchedDict watched_dicts[] = {
    {[](const MessageClassCache& c) { return c.modules; },
     {&InternedNames::messages_module, &InternedNames::package_module}},
    {[](const MessageClassCache& c) { return c.builtins; }, {&InternedNames::import_key, nullptr}},
    {[](const MessageClassCache& c) { return c.package.dict; }, {&InternedNames::module_spec, nullptr}},
    {[](const MessageClassCache& c) { return c.package.module_spec_dict; }, {&InternedNames::initializing, nullptr}},
    {[](const MessageClassCache& c) { return c.messages.dict; },
     {&InternedNames::message_class, &InternedNames::module_spec}},
    {[](const MessageClassCache& c) { return c.messages.module_spec_dict; }, {&InternedNames::initializing, nullptr}},
};

// Whether `key` may be one of the row's keys: an exact str equal to one, or anything else (a key
// of another type, a str subclass among them, may compare equal to anything). Null stands for
// every key.
bool may_be(PyObject* key, const WatchedDict& row, const InternedNames& names) {
    if (key == nullptr || !PyUnicode_CheckExact(key)) {
        return true;
    }
    for (PyObject* InternedNames::* name : row.keys) {
        // Two exact strs: the comparison runs no code and cannot fail.
        if (name != nullptr && (key == names.*name || PyUnicode_Compare(key, names.*name) == 0)) {
            return true;
        }
    }
    return false;
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    LifetimeCache& lifetime = lifetime_cache();
    MessageClassCache& cache = lifetime.message_class;
    if (cache.cls == nullptr) {
        return 0;
    }
    // A dict that goes, is cleared or gets another's contents takes every key with it.
    const bool every_key = event == PyDict_EVENT_DEALLOCATED || event == PyDict_EVENT_CLEARED ||
                           event == PyDict_EVENT_CLONED;
    for (const WatchedDict& row : watched_dicts) {
        // A class is remembered only with the names made (remember_message_class).
        if (dict == row.dict(cache) && may_be(every_key ? nullptr : key, row, lifetime.names)) {
            forget(cache);
            break;
        }
    }
    return 0;
}

// The lifetime's watcher, added on first use; it ends with the lifetime (the cache is zeroed then,
// and the interpreter that knew the id is gone). None is added while finalisation is under way.
// The id is trusted as the interpreter hands it out: an extension that clears (or clears and
// takes again) a watcher it did not add breaks that watcher's owner whatever the owner does, and
// the interpreter offers no way to tell which callback an id now has, so no check made here
// could keep the cache right against it; it would only cost every call.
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

// A value of an exact dict under an interned key, borrowed, or null (no error left).
PyObject* item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

// The module `name` of sys.modules with everything the import's initialised check reads of it,
// when that check reads only dicts (a plain module, its `__spec__` a plain object whose class
// defines no _initializing, that object's own _initializing absent or False). False for anything
// else.
bool plain_module(PyObject* modules, PyObject* name, const InternedNames& names, WatchedModule& out) {
    PyObject* module = item(modules, name);
    if (module == nullptr || !Py_IS_TYPE(module, &PyModule_Type)) {
        return false;
    }
    PyObject* dict = PyModule_GetDict(module);
    PyObject* module_spec = dict != nullptr && PyDict_CheckExact(dict) ? item(dict, names.module_spec) : nullptr;
    if (module_spec == nullptr) {
        return false;
    }
    PyTypeObject* module_spec_type = Py_TYPE(module_spec);
    if (module_spec_type->tp_getattro != PyObject_GenericGetAttr || module_spec_type->tp_dictoffset == 0 ||
        (module_spec_type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(module_spec_type))) {
        return false;
    }
    const unsigned int version = module_spec_type->tp_version_tag;
    if (type_lookup(module_spec_type, names.initializing)) {
        return false;
    }
    // The `__spec__` object's own dict, made now if it has none yet: the watcher needs a dict to watch.
    const PyRef held_dict = PyRef::steal(PyObject_GenericGetDict(module_spec, nullptr));
    if (!held_dict) {
        PyErr_Clear();
        return false;
    }
    PyObject* module_spec_dict = held_dict.get();  // the `__spec__` holds it too
    if (!PyDict_CheckExact(module_spec_dict) || module_spec_type->tp_version_tag != version) {
        return false;
    }
    PyObject* initializing = item(module_spec_dict, names.initializing);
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

VARNOK_HOT PyObject* cached_message_class() noexcept {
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
    LifetimeCache& lifetime = lifetime_cache();
    MessageClassCache& cache = lifetime.message_class;
    forget(cache);
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || import_time_reported() != 0 || !lifetime.names_ready) {
        return;
    }
    const InternedNames& names = lifetime.names;
    MessageClassCache found;
    found.builtins = frame_builtins();
    found.modules = PyImport_GetModuleDict();
    if (found.builtins == nullptr || found.modules == nullptr || !PyDict_CheckExact(found.modules)) {
        return;
    }
    PyObject* import = item(found.builtins, names.import_key);
    if (import == nullptr || !is_builtin_import(import)) {
        return;
    }
    if (!plain_module(found.modules, names.package_module, names, found.package) ||
        !plain_module(found.modules, names.messages_module, names, found.messages)) {
        return;
    }
    // The lookup reads the module's dict alone: a plain module's class has no attribute of that name.
    if (item(found.messages.dict, names.message_class) != cls || !watcher_ready(cache)) {
        return;
    }
    for (const WatchedDict& row : watched_dicts) {
        if (PyDict_Watch(cache.watcher, row.dict(found)) < 0) {
            PyErr_Clear();
            return;
        }
    }
    cache.builtins = found.builtins;
    cache.modules = found.modules;
    cache.package = found.package;
    cache.messages = found.messages;
    cache.cls = cls;
}

}  // namespace varnok::host
