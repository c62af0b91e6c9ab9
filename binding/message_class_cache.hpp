// The Message class the last full import found, reused while nothing that import reads has changed.
#pragma once

#include <Python.h>

namespace varnok::host {

// The class a full import and lookup of varnok.messages.Message would find now, as a borrowed
// reference, or null when it cannot be told without making them (the caller makes them then).
// Reused only in the main interpreter, with a Python frame whose globals are a dict holding the
// builtins (module or dict) that were in use, the interpreter's own sys.modules dict, and both
// varnok and varnok.messages plain modules whose `__spec__` objects say they are initialised;
// dictionary watchers on every dict the import and the lookup read (sys.modules, the builtins,
// both modules' dicts and their `__spec__` objects' dicts) forget the class when one of them
// changes, and the `__spec__` objects' classes keep their version tags. Runs no Python code and
// leaves no error. Interpreter lock held.
PyObject* cached_message_class() noexcept;

// After a full import and lookup that found `cls` from the current frame: remembers it when that
// import took the plain path the cache can stand for (built-in __import__, every object above of
// the plain kind, no import-time report asked for), and watches the dicts it read. Anything
// unusual, or no watcher to be had, leaves the cache empty. Leaves no error. Interpreter lock held.
void remember_message_class(PyObject* cls) noexcept;

}  // namespace varnok::host
