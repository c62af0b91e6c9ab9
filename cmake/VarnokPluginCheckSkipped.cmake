# The test of a varnok_add_plugin_check call that found no checker (cmake -P): says why and exits with status 1, the test's SKIP_RETURN_CODE.
# A script ends with status 1 only through FATAL_ERROR on every CMake the kit supports, hence
# the error form of what is a skip.
message(FATAL_ERROR "skipped: ${VARNOK_SKIP_REASON}")
