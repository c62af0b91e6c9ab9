# Cross-compiles for Windows x64 with mingw-w64's -posix compilers, linked -static so no runtime DLLs are needed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(VARNOK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARNOK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARNOK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VARNOK_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VARNOK_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VARNOK_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${VARNOK_MINGW_PREFIX}-dlltool CACHE FILEPATH "")

# The C and C++ runtimes and winpthreads go into every executable and DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${VARNOK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the mingw-w64 root (after it), so an installed plugin kit named on
# CMAKE_PREFIX_PATH is found; libraries and headers still come only from the root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test executables built here run under wine64.
set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
