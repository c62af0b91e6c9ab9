# Writes the .def of every CPython symbol the given objects and archives import and makes
# python314.dll's import library from it, so the library offers exactly what the module uses.
# Run with cmake -P:
#   -DNM=<nm> -DDLLTOOL=<dlltool> -DDEF=<out.def> -DLIB=<out.a> -DOBJECTS=<a.obj;b.obj;lib.a;...>
execute_process(COMMAND ${NM} --undefined-only --format=posix ${OBJECTS}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the module's objects")
endif()

# A dllimport reference to X is an undefined __imp_X.
string(REGEX MATCHALL "__imp__?Py[A-Za-z0-9_]*" references "${listing}")
set(names)
foreach(ref ${references})
  string(REGEX REPLACE "^__imp_" "" name ${ref})
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)

# CPython's exported data follows its naming: exception objects, type objects, singletons, flags.
set(body "LIBRARY python314.dll\nEXPORTS\n")
foreach(name ${names})
  if(name MATCHES "^PyExc_|^Py[A-Za-z]*_Type$|^_Py_[A-Za-z]*Struct$|^Py_[A-Za-z]*Flag$")
    string(APPEND body "    ${name} DATA\n")
  else()
    string(APPEND body "    ${name}\n")
  endif()
endforeach()
file(WRITE ${DEF} "${body}")

execute_process(COMMAND ${DLLTOOL} --input-def ${DEF} --dllname python314.dll --output-lib ${LIB}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${LIB} from ${DEF}")
endif()
