# Profile-guided optimisation of the module in Release builds with GCC (VARNOK_PGO): the module is
# first built instrumented in a nested build (<build>/pgo/training), a fixed training run
# (bench/profile_training.py: the benchmark's own cases, fixed inputs and call counts) writes its
# profile into <build>/pgo/profile, and the module's own targets are then compiled with that
# profile, which lays the per-call path out in few cache lines and the rest apart from it.
# The profile is remade whenever a source of the module, the benchmark plugin or the training
# changes. The module comes out the same from any build folder: file names in the profile are
# relative to the build folder (-fprofile-prefix-path), and no values are profiled (they hold
# addresses, which differ run by run).
#
# varnok_profile_guided(TARGET...) applies it to the given targets; in the nested build itself
# (VARNOK_PGO_PHASE=generate) it instruments them instead.

option(VARNOK_PGO "Profile-guided optimisation of the module in Release builds with GCC" ON)
set(VARNOK_PGO_PHASE "" CACHE STRING "Internal: 'generate' in the nested instrumented build")
mark_as_advanced(VARNOK_PGO_PHASE)

function(varnok_profile_guided)
  if(VARNOK_PGO_PHASE STREQUAL "generate")
    foreach(target ${ARGN})
      target_compile_options(${target} PRIVATE -fprofile-generate=${VARNOK_PGO_PROFILE_DIR}
        -fprofile-update=atomic -fno-profile-values -fprofile-prefix-path=${CMAKE_BINARY_DIR})
      target_link_options(${target} PRIVATE -fprofile-generate=${VARNOK_PGO_PROFILE_DIR})
    endforeach()
    return()
  endif()
  if(NOT VARNOK_PGO OR NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     OR NOT CMAKE_C_COMPILER_ID STREQUAL "GNU" OR WIN32 OR CMAKE_CROSSCOMPILING
     OR VARNOK_SANITIZE OR VARNOK_TSAN OR VARNOK_FUZZ)
    return()
  endif()
  set(pgo ${CMAKE_BINARY_DIR}/pgo)
  set(stamp ${pgo}/profile.stamp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/core/*.cpp ${PROJECT_SOURCE_DIR}/core/*.hpp
    ${PROJECT_SOURCE_DIR}/binding/*.cpp ${PROJECT_SOURCE_DIR}/binding/*.hpp
    ${PROJECT_SOURCE_DIR}/module/*.cpp ${PROJECT_SOURCE_DIR}/abi/*.h ${PROJECT_SOURCE_DIR}/sdk/include/*.h
    ${PROJECT_SOURCE_DIR}/bench/plugins/*.c ${PROJECT_SOURCE_DIR}/python/varnok/*.py)
  list(APPEND inputs ${PROJECT_SOURCE_DIR}/bench/profile_training.py ${PROJECT_SOURCE_DIR}/bench/bench_process.py
    ${PROJECT_SOURCE_DIR}/cmake/ProfileGuided.cmake)
  # A fresh profile every time: counts left from an earlier run would add up.
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${pgo}/profile
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${pgo}/training -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
      "-DCMAKE_C_FLAGS_RELEASE=${CMAKE_C_FLAGS_RELEASE}" "-DCMAKE_CXX_FLAGS_RELEASE=${CMAKE_CXX_FLAGS_RELEASE}"
      -DPython_EXECUTABLE=${Python_EXECUTABLE} -DVARNOK_BUILD_MODULE=ON -DVARNOK_BUILD_EXAMPLES=ON
      -DVARNOK_BUILD_TESTS=OFF -DVARNOK_BUILD_CORE_TESTS=OFF -DVARNOK_BUILD_TOOLS=OFF
      -DVARNOK_WARNINGS_AS_ERRORS=${VARNOK_WARNINGS_AS_ERRORS} -DVARNOK_LTO=${VARNOK_LTO}
      -DVARNOK_PGO_PHASE=generate -DVARNOK_PGO_PROFILE_DIR=${pgo}/profile
    COMMAND ${CMAKE_COMMAND} --build ${pgo}/training --target _native_plugin varnok_python_package varnok_bench_nodes
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${pgo}/training/python PYTHONHASHSEED=0
      ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/bench/profile_training.py ${pgo}/training
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs}
    COMMENT "Training run of the profile-guided build"
    VERBATIM)
  add_custom_target(varnok_pgo_profile DEPENDS ${stamp})
  foreach(target ${ARGN})
    add_dependencies(${target} varnok_pgo_profile)
    target_compile_options(${target} PRIVATE -fprofile-use=${pgo}/profile -fprofile-partial-training
      -fno-profile-values -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile)
    target_link_options(${target} PRIVATE -fprofile-use=${pgo}/profile -fprofile-partial-training)
    # Recompiled when the profile is made again.
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source ${sources})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${stamp})
    endforeach()
  endforeach()
endfunction()
