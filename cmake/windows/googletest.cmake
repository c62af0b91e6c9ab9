# GoogleTest built from Debian's sources inside a cross build, under the names find_package(GTest) gives.
# Included by cross_build.cmake.
set(VARNOK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build in the cross build")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VARNOK_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Recent GoogleTest versions name their targets GTest::* themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
