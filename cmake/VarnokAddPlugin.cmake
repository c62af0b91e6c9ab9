# varnok_add_plugin(name [SOURCES] src...): a plugin library built the way the host loads it.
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
