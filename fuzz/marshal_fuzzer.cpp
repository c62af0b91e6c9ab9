// libFuzzer harness for input marshalling and output conversion inside an embedded interpreter.
//
// The module is built into this program and registered as varnok._native_plugin; each input is
// handed to fuzz/marshal_oracle.py, which builds process() calls on the fixture plugin from it and
// checks texts, exception types, references and buffer exports. A failed check aborts.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit__native_plugin(void);

namespace {

PyObject* one_input = nullptr;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "marshal harness: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (PyImport_AppendInittab("varnok._native_plugin", PyInit__native_plugin) < 0) die("inittab");
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;  // libFuzzer handles the signals
    config.parse_argv = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) die("interpreter initialisation");
    const char* setup = "import sys\n"
                        "sys.path[:0] = [" VARNOK_FUZZ_PATHS "]\n"
                        "import marshal_oracle\n"
                        "marshal_oracle.setup(" VARNOK_FUZZ_FIXTURE ")\n";
    if (PyRun_SimpleString(setup) != 0) die("oracle set-up");
    PyObject* oracle = PyImport_ImportModule("marshal_oracle");
    if (oracle == nullptr) die("oracle import");
    one_input = PyObject_GetAttrString(oracle, "one_input");
    Py_DECREF(oracle);
    if (one_input == nullptr) die("oracle entry point");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) die("input bytes");
    PyObject* result = PyObject_CallOneArg(one_input, bytes);
    Py_DECREF(bytes);
    if (result == nullptr) die("oracle check failed");
    Py_DECREF(result);
    return 0;
}
