# varnok_add_plugin(name [SOURCES] src...): a plugin library built the way the host loads it;
# varnok_add_plugin_check (below): a CTest test running varnok-plugin-check on it.
#
# Makes `name` a MODULE library (loaded at run time, never linked against) of the given sources,
# linked to varnok::plugin_abi, with every symbol hidden except the entry points marked
# VARNOK_PLUGIN_EXPORT, and named as the platform names loadable modules: lib<name>.so on Linux,
# <name>.dll on Windows. Further properties are the caller's, as with any target.
include_guard(GLOBAL)

function(varnok_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 VARNOK_PLUGIN "" "" "SOURCES")
  set(sources ${VARNOK_PLUGIN_SOURCES} ${VARNOK_PLUGIN_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "varnok_add_plugin(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${sources})
  target_link_libraries(${name} PRIVATE varnok::plugin_abi)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  if(WIN32)
    # MinGW would otherwise add "lib"; a Windows module is plainly <name>.dll.
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
endfunction()

# varnok_add_plugin_check(target node_type [PARAMETERS json] [NAME test_name] [TIMEOUT seconds]
#                         [SETTLE seconds] [INPUTS port=file...] [ARGS checker_argument...]):
# a CTest test that runs varnok-plugin-check on the built plugin `target`, creating a node of
# `node_type` with the parameters `json` (default {}); the test fails when any check fails.
# TIMEOUT and SETTLE become the checker's --timeout and --settle, each INPUTS entry an --input
# (a relative file is taken from the calling CMakeLists.txt's folder), and ARGS go to the checker
# as they are, before the library. Call enable_testing() in the project's top directory first.
#
# The checker used is, in this order: VARNOK_PLUGIN_CHECK (a path); the checker target
# varnok::plugin_check, from the installed package when it was built for the same system, or
# from this project added with add_subdirectory and VARNOK_BUILD_TOOLS on; varnok-plugin-check
# on PATH (the wheel installs one there). A cross build runs it through
# CMAKE_CROSSCOMPILING_EMULATOR, so there VARNOK_PLUGIN_CHECK, or the package of a kit built for
# the target system, must name a checker for that system. Without a checker the test is added
# all the same and reports itself skipped with the reason (SKIP_RETURN_CODE), so properties set
# on it keep working.
set(VARNOK_PLUGIN_CHECK "" CACHE FILEPATH
  "varnok-plugin-check for the plugins' target system, used by varnok_add_plugin_check (empty: find one)")

function(varnok_add_plugin_check target node_type)
  cmake_parse_arguments(PARSE_ARGV 2 VARNOK_CHECK "" "PARAMETERS;NAME;TIMEOUT;SETTLE" "INPUTS;ARGS")
  set(call "varnok_add_plugin_check(${target} ${node_type})")
  if(VARNOK_CHECK_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${call}: unexpected arguments ${VARNOK_CHECK_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "varnok_add_plugin_check: ${target} is not a target")
  endif()
  if(NOT VARNOK_CHECK_NAME)
    set(VARNOK_CHECK_NAME "varnok_plugin_check.${target}.${node_type}")
  endif()

  set(options "")
  foreach(option TIMEOUT SETTLE)
    if(DEFINED VARNOK_CHECK_${option})
      string(TOLOWER "${option}" flag)
      list(APPEND options "--${flag}" "${VARNOK_CHECK_${option}}")
    endif()
  endforeach()
  foreach(input IN LISTS VARNOK_CHECK_INPUTS)
    if(NOT input MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "${call}: INPUTS takes PORT=FILE entries, not '${input}'")
    endif()
    set(port "${CMAKE_MATCH_1}")
    set(file "${CMAKE_MATCH_2}")
    if(NOT IS_ABSOLUTE "${file}" AND NOT file MATCHES "^\\$<")
      set(file "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
    endif()
    list(APPEND options "--input" "${port}=${file}")
  endforeach()
  list(APPEND options ${VARNOK_CHECK_ARGS})

  set(checker "")
  if(VARNOK_PLUGIN_CHECK)
    set(checker "${VARNOK_PLUGIN_CHECK}")
  elseif(TARGET varnok::plugin_check
         AND (NOT DEFINED VarnokPluginAbi_CHECK_SYSTEM OR VarnokPluginAbi_CHECK_SYSTEM STREQUAL CMAKE_SYSTEM_NAME))
    # The installed package's imported target, or this project's own (add_subdirectory), which
    # is built for the system being built for.
    set(checker "$<TARGET_FILE:varnok::plugin_check>")
  elseif(NOT CMAKE_CROSSCOMPILING)
    find_program(VARNOK_PLUGIN_CHECK_ON_PATH varnok-plugin-check)
    if(VARNOK_PLUGIN_CHECK_ON_PATH)
      set(checker "${VARNOK_PLUGIN_CHECK_ON_PATH}")
    endif()
  endif()
  if(NOT checker)
    set(reason "no varnok-plugin-check for ${CMAKE_SYSTEM_NAME} found; set VARNOK_PLUGIN_CHECK to its path")
    message(WARNING "${call}: ${reason}, so its test ${VARNOK_CHECK_NAME} reports itself skipped")
    # Run on the build machine: CMake itself, never through the cross build's emulator.
    add_test(NAME "${VARNOK_CHECK_NAME}" COMMAND "${CMAKE_COMMAND}" "-DVARNOK_SKIP_REASON=${call}: ${reason}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VarnokPluginCheckSkipped.cmake")
    set_tests_properties("${VARNOK_CHECK_NAME}" PROPERTIES SKIP_RETURN_CODE 1)
    return()
  endif()

  set(command "${checker}" ${options} "$<TARGET_FILE:${target}>" "${node_type}")
  if(DEFINED VARNOK_CHECK_PARAMETERS)
    list(APPEND command "${VARNOK_CHECK_PARAMETERS}")
  endif()
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(PREPEND command ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  add_test(NAME "${VARNOK_CHECK_NAME}" COMMAND ${command})
endfunction()
