// The search of the interpreter's table of built-in modules for atexit's register.
#include "binding/builtin_atexit.hpp"

#include <cstring>

namespace varnok::host {

PyCFunctionWithKeywords builtin_atexit_register() {
    for (const _inittab* entry = PyImport_Inittab; entry != nullptr && entry->name != nullptr; ++entry) {
        if (std::strcmp(entry->name, "atexit") != 0 || entry->initfunc == nullptr) {
            continue;
        }
        PyObject* definition = entry->initfunc();  // a multi-phase module returns its definition
        if (definition == nullptr || !PyObject_TypeCheck(definition, &PyModuleDef_Type)) {
            PyErr_Clear();
            return nullptr;
        }
        for (const PyMethodDef* method = reinterpret_cast<PyModuleDef*>(definition)->m_methods;
             method != nullptr && method->ml_name != nullptr; ++method) {
            if (std::strcmp(method->ml_name, "register") == 0 && method->ml_flags == (METH_VARARGS | METH_KEYWORDS)) {
                return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(method->ml_meth));
            }
        }
    }
    return nullptr;
}

}  // namespace varnok::host
