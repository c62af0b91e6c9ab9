"""Builds the cffi peer's extension, _varnok_cffi, in cffi's API mode: varnok_cffi_build.py FOLDER.

The declarations a plugin host needs from the plugin header, with `...;` where cffi takes the
layout from the header itself, and the three host functions the plugin calls back (emit, retain,
release) as extern "Python" callbacks, the fastest kind cffi has.
"""

import pathlib
import sys

from cffi import FFI

ABI_FOLDER = pathlib.Path(__file__).resolve().parent.parent.parent / "abi"

ffibuilder = FFI()
ffibuilder.cdef(
    """
    typedef int32_t plugin_status;
    typedef void (*plugin_retain_fn)(void* owner);
    typedef void (*plugin_release_fn)(void* owner);
    typedef struct { uint32_t struct_size; const char* data; uint64_t length; ...; } plugin_string_v2;
    typedef struct {
        uint32_t struct_size; uint32_t domain; uint64_t size; uint64_t flags;
        void* owner; plugin_retain_fn retain; plugin_release_fn release; ...;
    } plugin_memory_v2;
    typedef struct {
        uint32_t struct_size; const void* data; uint64_t size; void* owner;
        plugin_retain_fn retain; plugin_release_fn release; plugin_memory_v2 memory; ...;
    } plugin_buffer_v2;
    typedef struct {
        uint32_t struct_size; uint32_t flags;
        plugin_string_v2 pipeline_id, run_id, source_id, stream_id, trace_id, span_id; ...;
    } plugin_correlation_v2;
    typedef struct {
        uint32_t struct_size; uint64_t type_id; uint64_t sequence; int64_t timestamp_ns; int64_t monotonic_ns;
        plugin_correlation_v2 correlation; uint8_t has_payload; plugin_buffer_v2 payload; ...;
    } plugin_message_v2;
    typedef void (*plugin_emit_v2)(void* emit_context, uint32_t port_index, const plugin_message_v2* message);
    typedef struct {
        uint32_t struct_size; const char* name; const char* type_name; const char* memory; uint8_t optional; ...;
    } plugin_port_desc_v2;
    typedef struct {
        uint32_t struct_size; const char* name; const char* parameters_json; const char* run_dir;
        const char* device; ...;
    } plugin_open_context_v2;
    typedef struct {
        uint32_t struct_size; uint32_t abi_version; void* instance;
        uint64_t (*input_count)(void* instance);
        uint64_t (*output_count)(void* instance);
        plugin_status (*input_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc);
        plugin_status (*output_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc);
        plugin_status (*open)(void* instance, const plugin_open_context_v2* context);
        plugin_status (*process)(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                 plugin_emit_v2 emit, void* emit_context);
        plugin_status (*flush)(void* instance, plugin_emit_v2 emit, void* emit_context);
        plugin_status (*close)(void* instance);
        void (*destroy)(void* instance);
        ...;
    } plugin_node_v2;
    typedef plugin_status (*varnok_plugin_create_v2_fn)(uint32_t abi_version, const char* node_type,
                                                        const char* parameters_json, plugin_node_v2* node);
    #define PLUGIN_ABI_VERSION_V2 ...
    #define PLUGIN_NODE_V2_SIZE ...
    #define PLUGIN_MESSAGE_V2_SIZE ...
    #define PLUGIN_CORRELATION_V2_SIZE ...
    #define PLUGIN_STRING_V2_SIZE ...
    #define PLUGIN_BUFFER_V2_SIZE ...
    #define PLUGIN_MEMORY_V2_SIZE ...
    #define PLUGIN_PORT_DESC_V2_SIZE ...
    #define PLUGIN_OPEN_CONTEXT_V2_SIZE ...
    #define PLUGIN_MEMORY_FLAGS_HOST_WRITTEN ...
    #define PLUGIN_CORRELATION_TRACE_ID_NUMERIC ...
    #define RTLD_NOW ...
    #define RTLD_LOCAL ...
    uint64_t type_id_hash(const char* text, size_t length);
    void* dlopen(const char* file, int mode);
    void* dlsym(void* handle, const char* name);
    char* dlerror(void);
    extern "Python" void host_emit(void* emit_context, uint32_t port_index, const plugin_message_v2* message);
    extern "Python" void host_retain(void* owner);
    extern "Python" void host_release(void* owner);
    """
)
ffibuilder.set_source(
    "_varnok_cffi",
    '#include <dlfcn.h>\n#include "varnok_plugin_abi.h"\n',
    include_dirs=[str(ABI_FOLDER)],
    extra_compile_args=["-O3"],
)

if __name__ == "__main__":
    ffibuilder.compile(tmpdir=sys.argv[1] if len(sys.argv) > 1 else ".")
