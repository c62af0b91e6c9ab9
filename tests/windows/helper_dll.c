/* A helper DLL that dependent_plugin.dll imports: it must sit beside the plugin to be found. */
#include "varnok_plugin_abi.h"

VARNOK_PLUGIN_EXPORT unsigned windows_test_helper_value(void) { return 0x2A2Au; }
