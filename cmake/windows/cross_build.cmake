# Settings of the Windows x64 cross build that go beyond the toolchain: the Windows CPython find
# module and GoogleTest built from source. Included right after the root project() through
# -DCMAKE_PROJECT_varnok_native_plugin_INCLUDE=<this file> (scripts/test-windows.sh passes it).
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/googletest.cmake)
