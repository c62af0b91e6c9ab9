// The built-in atexit module's register function, found through the interpreter's table of built-in modules.
#pragma once

#include <Python.h>

namespace varnok::host {

// The built-in atexit module's register, read from the module definition its entry in the
// interpreter's table of built-in modules returns. It appends to the current interpreter's own
// list of exit functions and never reads its module argument, so calling it there imports
// nothing and never meets a replaced atexit.register. Null when it cannot be found.
// Relies on: CPython's _inittab and atexit's method table (a private dependency of the gate's).
// Guard: the entry's name, a module definition returned, the method's name and flags.
// Interpreter lock held.
PyCFunctionWithKeywords builtin_atexit_register();

}  // namespace varnok::host
