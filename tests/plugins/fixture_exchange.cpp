// The fixture node's process and flush behaviours (placeholder until the exchange tests land).
#include "fixture.hpp"

extern "C" plugin_status fixture_exchange_process(fixture::Node*, const plugin_message_v2*, std::uint64_t,
                                                  plugin_emit_v2, void*) {
    return PLUGIN_STATUS_OK;
}

extern "C" plugin_status fixture_exchange_flush(fixture::Node*, plugin_emit_v2, void*) {
    return PLUGIN_STATUS_OK;
}

extern "C" void fixture_exchange_destroy(fixture::Node*) {}
