/* CPython 3.14 build configuration as a Windows x64 python314.dll sees it, for building extensions against it. */
#ifndef Py_PYCONFIG_H
#define Py_PYCONFIG_H

#if !defined(_WIN64)
#error "this configuration describes 64-bit Windows only"
#endif

/* The platform: Win32 API, 64-bit, native threads. */
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define PY_HAVE_THREAD_NATIVE_ID

/* The interpreter lives in python314.dll: its API is imported, PyInit_* is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* A release build with the default allocator (no Py_DEBUG, no free threading). */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

/* LLP64: long stays 32 bits, pointers and size_t are 64. Py_ssize_t is derived from
 * SIZEOF_VOID_P == SIZEOF_SIZE_T, so no ssize_t is needed. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF__BOOL 1
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define HAVE_LARGEFILE_SUPPORT

/* The interpreter's own compiler: long double is double and max_align_t aligns to 8, whatever
 * the extension's compiler thinks (mingw-w64 says 16 for both). */
#define SIZEOF_LONG_DOUBLE 8
#define ALIGNOF_MAX_ALIGN_T 8

/* The interpreter treats process ids as int. */
#define SIZEOF_PID_T 4

/* Windows strings are UTF-16: wchar_t is 2 bytes. */
#define SIZEOF_WCHAR_T 2
#define HAVE_WCHAR_H 1

#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1

#endif /* Py_PYCONFIG_H */
