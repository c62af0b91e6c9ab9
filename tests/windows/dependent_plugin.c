/* A plugin DLL with an import of its own: it loads only if helper_dll.dll is found. */
#include "varnok_plugin_abi.h"

__declspec(dllimport) unsigned windows_test_helper_value(void);

VARNOK_PLUGIN_EXPORT uint32_t varnok_plugin_abi_version_v2(void) {
    return windows_test_helper_value() == 0x2A2Au ? PLUGIN_ABI_VERSION_V2 : 0u;
}
