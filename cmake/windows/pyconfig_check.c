/* Compiled when the cross build is configured: the Windows pyconfig.h agrees with the compiler on
 * every size that is the compiler's own, and Python.h compiles with it. */
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include <wchar.h>

#include <Python.h>

_Static_assert(sizeof(short) == SIZEOF_SHORT, "SIZEOF_SHORT");
_Static_assert(sizeof(int) == SIZEOF_INT, "SIZEOF_INT");
_Static_assert(sizeof(long) == SIZEOF_LONG, "SIZEOF_LONG");
_Static_assert(sizeof(long long) == SIZEOF_LONG_LONG, "SIZEOF_LONG_LONG");
_Static_assert(sizeof(float) == SIZEOF_FLOAT, "SIZEOF_FLOAT");
_Static_assert(sizeof(double) == SIZEOF_DOUBLE, "SIZEOF_DOUBLE");
_Static_assert(sizeof(void*) == SIZEOF_VOID_P, "SIZEOF_VOID_P");
_Static_assert(sizeof(size_t) == SIZEOF_SIZE_T, "SIZEOF_SIZE_T");
_Static_assert(sizeof(uintptr_t) == SIZEOF_UINTPTR_T, "SIZEOF_UINTPTR_T");
_Static_assert(sizeof(time_t) == SIZEOF_TIME_T, "SIZEOF_TIME_T");
_Static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T, "SIZEOF_WCHAR_T");
_Static_assert(sizeof(_Bool) == SIZEOF__BOOL, "SIZEOF__BOOL");
_Static_assert(sizeof(Py_ssize_t) == sizeof(size_t), "Py_ssize_t");
_Static_assert(sizeof(PyObject) == 2 * sizeof(void*), "PyObject is a count and a type");

int main(void) { return 0; }
