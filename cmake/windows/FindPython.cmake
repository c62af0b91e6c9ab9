# CPython 3.14 for Windows x64 in a cross build: its headers with this folder's pyconfig.h, and an
# import library made with dlltool from the module's own references (python_import_library.cmake).
# Stands in for CMake's own FindPython (which needs a Windows interpreter to ask) when this folder
# is first on CMAKE_MODULE_PATH; it offers what the project uses: Python::Module and
# Python_add_library(name MODULE [WITH_SOABI] sources...).
set(VARNOK_PY_HEADERS /usr/include/python3.14 CACHE PATH "CPython 3.14 headers (any platform's; pyconfig.h is replaced)")
set(_varnok_py_dir ${CMAKE_CURRENT_LIST_DIR})
set(_varnok_py_include ${CMAKE_BINARY_DIR}/python-win64/include)
set(_varnok_py_libs ${CMAKE_BINARY_DIR}/python-win64/libs)

if(NOT EXISTS ${VARNOK_PY_HEADERS}/Python.h)
  set(Python_FOUND FALSE)
  if(Python_FIND_REQUIRED)
    message(FATAL_ERROR "no Python.h under VARNOK_PY_HEADERS=${VARNOK_PY_HEADERS}")
  endif()
  return()
endif()

# Python.h includes "pyconfig.h" from its own folder first, so the headers are copied into the
# build with the Windows pyconfig.h in place of the host's.
file(COPY ${VARNOK_PY_HEADERS}/ DESTINATION ${_varnok_py_include} PATTERN pyconfig.h EXCLUDE)
configure_file(${_varnok_py_dir}/include/pyconfig.h ${_varnok_py_include}/pyconfig.h COPYONLY)

# Checked on every configure, so an edit of pyconfig.h is checked too.
unset(VARNOK_PYCONFIG_MATCHES CACHE)
try_compile(VARNOK_PYCONFIG_MATCHES ${CMAKE_BINARY_DIR}/python-win64/check
  SOURCES ${_varnok_py_dir}/pyconfig_check.c
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_varnok_py_include}"
  OUTPUT_VARIABLE _varnok_py_check_output)
if(NOT VARNOK_PYCONFIG_MATCHES)
  message(FATAL_ERROR "the Windows pyconfig.h disagrees with ${CMAKE_C_COMPILER}:\n${_varnok_py_check_output}")
endif()

find_program(VARNOK_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
find_program(VARNOK_NM NAMES ${CMAKE_NM} x86_64-w64-mingw32-nm REQUIRED)
file(MAKE_DIRECTORY ${_varnok_py_libs})

# The import library (made by Python_add_library below) comes with the target, so it follows on
# the link line every static library that links it (varnok::binding); -l keeps the make tool from
# wanting a rule for the file; a plain .a, as -static only takes those.
add_library(Python::Module INTERFACE IMPORTED)
set_target_properties(Python::Module PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_varnok_py_include}
  INTERFACE_LINK_LIBRARIES "-L${_varnok_py_libs};-lpython314")

set(Python_FOUND TRUE)
set(Python_Interpreter_FOUND FALSE)
set(Python_Development.Module_FOUND TRUE)
set(Python_VERSION 3.14)
set(Python_VERSION_MAJOR 3)
set(Python_VERSION_MINOR 14)
set(Python_INCLUDE_DIRS ${_varnok_py_include})
set(Python_SOABI cp314-win_amd64)

# An extension module: <name>.cp314-win_amd64.pyd (WITH_SOABI) or <name>.pyd.
function(Python_add_library name type)
  set(sources ${ARGN})
  set(suffix .pyd)
  list(FIND sources WITH_SOABI soabi_at)
  if(NOT soabi_at EQUAL -1)
    list(REMOVE_AT sources ${soabi_at})
    set(suffix .${Python_SOABI}.pyd)
  endif()
  add_library(${name} ${type} ${sources})
  # Just before the link, the import library is made from the CPython references of the objects
  # and of the binding layer's archive (varnok::binding, linked statically).
  add_custom_command(TARGET ${name} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -DNM=${VARNOK_NM} -DDLLTOOL=${VARNOK_DLLTOOL}
            -DDEF=${_varnok_py_libs}/python314.def -DLIB=${_varnok_py_libs}/libpython314.a
            "-DOBJECTS=$<TARGET_OBJECTS:${name}>$<$<TARGET_EXISTS:varnok_binding>:;$<TARGET_FILE:varnok_binding>>"
            -P ${_varnok_py_dir}/python_import_library.cmake
    COMMENT "Import library of the CPython symbols ${name} uses" VERBATIM)
  target_link_libraries(${name} PRIVATE Python::Module)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ${suffix})
endfunction()
