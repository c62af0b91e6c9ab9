"""The public plugin header compiles alone, strictly, as C and C++ (warning-free in a plugin author's strict C++ too, with the kit's helper headers), its type hash gives the worked values, and includes run one way between the layers."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import REPO

HEADER_DIR = REPO / "abi"
SDK_DIR = REPO / "sdk" / "include"
STRICT = ["-Wall", "-Wextra", "-Werror", "-pedantic"]

LANGUAGES = [
    pytest.param("gcc", "c", "-std=c11", id="c11"),
    pytest.param("gcc", "c", "-std=c17", id="c17"),
    pytest.param("g++", "c++", "-std=c++17", id="c++17"),
    pytest.param("g++", "c++", "-std=c++20", id="c++20"),
]

HASH_PROGRAM = r"""
#include "varnok_plugin_abi.h"
#include <stdio.h>

int main(void) {
    printf("%016llx\n", (unsigned long long)type_id_hash("", 0));
    printf("%016llx\n", (unsigned long long)type_id_hash("abc", 3));
    /* The length, not a terminator, bounds the text: a NUL inside it is hashed. */
    printf("%016llx\n", (unsigned long long)type_id_hash("abc\0def", 3));
    return 0;
}
"""


def _compile(compiler, language, std, source, out, tmp_path, *extra):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} not found")
    src = tmp_path / ("unit.c" if language == "c" else "unit.cpp")
    src.write_text(source)
    command = [compiler, "-x", language, std, *STRICT, *extra, "-I", str(HEADER_DIR), "-I", str(SDK_DIR), str(src),
               "-o", str(out)]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_header_compiles_alone(compiler, language, std, tmp_path):
    _compile(compiler, language, std, '#include "varnok_plugin_abi.h"\n', tmp_path / "unit.o", tmp_path, "-c")


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_header_compiles_twice_in_one_unit(compiler, language, std, tmp_path):
    source = '#include "varnok_plugin_abi.h"\n#include "varnok_plugin_abi.h"\nint main(void) { return 0; }\n'
    _compile(compiler, language, std, source, tmp_path / "unit", tmp_path)


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_type_id_hash_worked_values(compiler, language, std, tmp_path):
    program = tmp_path / "hash"
    _compile(compiler, language, std, HASH_PROGRAM, program, tmp_path)
    result = subprocess.run([str(program)], capture_output=True, text=True, check=True)
    empty, abc, abc_prefix = result.stdout.split()
    assert empty == "14650fb0739d0383"
    assert abc == "e16801510db89efd"
    assert abc_prefix == abc


# What a careful plugin author turns on. Every constant is used, so a warning inside a macro's
# expansion (an old-style cast, a narrowing) lands in the author's own code and fails here.
AUTHOR_FLAGS = ["-Wall", "-Wextra", "-Wpedantic", "-Wold-style-cast", "-Wconversion", "-Werror"]

USES_EVERY_CONSTANT = r"""
#include <stddef.h>
#include <stdint.h>
INCLUDES

uint64_t use_constants(void);
uint64_t use_constants(void) {
    plugin_status ok = PLUGIN_STATUS_OK;
    uint32_t version = PLUGIN_ABI_VERSION_V2;
    uint32_t features = PLUGIN_FEATURE_NODE_TABLE_V2 | PLUGIN_FEATURE_MESSAGE_RECORDS_V2
        | PLUGIN_FEATURE_CORRELATION_V2 | PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2;
    uint32_t required = PLUGIN_REQUIRED_FEATURES_V2;
    uint8_t optional = PLUGIN_PORT_OPTIONAL;
    uint32_t numeric = PLUGIN_CORRELATION_TRACE_ID_NUMERIC;
    uint64_t flags = PLUGIN_MEMORY_HOST_VISIBLE | PLUGIN_MEMORY_FLAGS_HOST_WRITTEN;
    uint32_t domains = PLUGIN_MEMORY_DOMAIN_MAX_CODE + PLUGIN_MEMORY_DOMAIN_OTHER;
    uint32_t sizes = PLUGIN_NODE_V2_SIZE + PLUGIN_OPEN_CONTEXT_V2_SIZE + PLUGIN_PORT_DESC_V2_SIZE
        + PLUGIN_STRING_V2_SIZE + PLUGIN_CORRELATION_V2_SIZE + PLUGIN_MEMORY_V2_SIZE
        + PLUGIN_BUFFER_V2_SIZE + PLUGIN_MESSAGE_V2_SIZE;
    uint64_t hash = type_id_hash("abc", 3) ^ PLUGIN_TYPE_ID_HASH_BASIS ^ PLUGIN_TYPE_ID_HASH_PRIME;
    const char* names = VARNOK_PLUGIN_ABI_VERSION_SYMBOL VARNOK_PLUGIN_FEATURES_SYMBOL VARNOK_PLUGIN_CREATE_SYMBOL;
    plugin_message_v2 message;
    plugin_port_desc_v2 desc;
    EXTRA
    return hash + flags + TO_U64(ok == 0) + version + features + required + optional + numeric + domains + sizes
        + TO_U64(names[0]) + message.struct_size + desc.optional;
}
"""

HELPER_USES = """
    double number = 0;
    int flag = 0;
    char text[8];
    size_t length = 0;
    varnok_init_message(&message);
    varnok_set_cstring(&message.correlation.trace_id, "7");
    varnok_set_copied_payload(&message, text, sizeof text);
    memset(&desc, 0, sizeof desc);
    varnok_describe_port(&desc, "in", "bytes", NULL, 1);
    (void)varnok_param_number("{}", "n", &number);
    (void)varnok_param_bool("{}", "b", &flag);
    (void)varnok_param_text("{}", "t", text, sizeof text, &length);
"""

# The C helpers' entry-point macro, at file scope as a plugin uses it (in C and in C++).
C_ENTRY_POINTS = """
static plugin_status make_node(const char* node_type, const char* parameters_json, plugin_node_v2* node) {
    (void)parameters_json;
    (void)node;
    return node_type[0] == 0 ? PLUGIN_STATUS_OK : VARNOK_STATUS_INVALID_ARGUMENT;
}
VARNOK_PLUGIN_C_ENTRY_POINTS(make_node)
"""


def _strict_unit(language, with_helpers):
    includes = '#include "varnok_plugin_abi.h"\n'
    extra = "message.struct_size = PLUGIN_MESSAGE_V2_SIZE;\n    desc.optional = PLUGIN_PORT_OPTIONAL;\n"
    if with_helpers:
        includes += '#include <string.h>\n#include "varnok_plugin_helpers.h"\n' + C_ENTRY_POINTS
        extra = HELPER_USES
        if language == "c++":
            includes += '#include "varnok_plugin.hpp"\n'
    # The unit's own conversions are the author's business; only the headers' must be clean.
    if language == "c++":
        includes += "#define TO_U64(x) static_cast<uint64_t>(x)\n"
        extra = extra.replace("NULL", "nullptr")
    else:
        includes += "#define TO_U64(x) ((uint64_t)(x))\n"
    return USES_EVERY_CONSTANT.replace("INCLUDES", includes).replace("EXTRA", extra)


AUTHOR_BUILDS = [
    pytest.param("g++", "c++", "-std=c++17", id="g++-c++17"),
    pytest.param("g++", "c++", "-std=c++20", id="g++-c++20"),
    pytest.param("clang++", "c++", "-std=c++17", id="clang++-c++17"),
    pytest.param("gcc", "c", "-std=c11", id="gcc-c11"),
    pytest.param("clang", "c", "-std=c11", id="clang-c11"),
]


@pytest.mark.parametrize("with_helpers", [False, True], ids=["abi", "abi+kit"])
@pytest.mark.parametrize("compiler, language, std", AUTHOR_BUILDS)
def test_headers_are_warning_free_under_a_plugin_authors_flags(compiler, language, std, with_helpers, tmp_path):
    source = _strict_unit(language, with_helpers)
    _compile(compiler, language, std, source, tmp_path / "unit.o", tmp_path, "-c", *AUTHOR_FLAGS)


def test_cpp_layer_keeps_its_old_status_names_deprecated(tmp_path):
    """Plugins written against the kit's first kStatus* names still build, warned, with the same values."""
    source = """#include "varnok_plugin.hpp"
static_assert(varnok::kStatusFailed == varnok::status_failed && varnok::status_failed == -1, "failed");
static_assert(varnok::kStatusOutOfMemory == varnok::status_out_of_memory && varnok::status_out_of_memory == -12, "oom");
static_assert(varnok::kStatusInvalidArgument == varnok::status_invalid_argument &&
              varnok::status_invalid_argument == -22, "invalid");
"""
    if shutil.which("g++") is None:
        pytest.skip("g++ not found")
    src = tmp_path / "unit.cpp"
    src.write_text(source)
    result = subprocess.run(["g++", "-std=c++17", "-Wall", "-Wextra", "-I", str(HEADER_DIR), "-I", str(SDK_DIR), "-c",
                             str(src), "-o", str(tmp_path / "unit.o")], capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    assert result.returncode == 0, result.stderr
    for old in ("kStatusFailed", "kStatusOutOfMemory", "kStatusInvalidArgument"):
        assert f"'varnok::{old}' is deprecated" in result.stderr


def test_cpp_layer_refuses_a_c_compiler(tmp_path):
    if shutil.which("gcc") is None:
        pytest.skip("gcc not found")
    src = tmp_path / "unit.c"
    src.write_text('#include "varnok_plugin.hpp"\n')
    result = subprocess.run(["gcc", "-x", "c", "-std=c11", "-I", str(HEADER_DIR), "-I", str(SDK_DIR), "-c", str(src),
                             "-o", str(tmp_path / "unit.o")], capture_output=True, text=True)
    assert result.returncode != 0
    assert "varnok_plugin.hpp needs C++17 or later" in result.stderr


# The folders are layers: each may include its own headers and those of the layers it is built
# on, never one above it or beside it. The isolated node's proxy is a plugin (on the header
# alone); its runner is built on the core and shares the proxy's channel layout.
LAYERS = {
    "abi": {"abi"},
    "core": {"abi", "core"},
    "binding": {"abi", "core", "binding"},
    "module": {"abi", "core", "binding", "module"},
    "sdk": {"abi", "sdk"},
    "tools": {"abi", "core", "tools"},
    "proxy": {"abi", "proxy"},
    "proxy/runner": {"abi", "core", "proxy", "proxy/runner"},
}
HEADER_LAYERS = {"varnok_plugin_abi.h": "abi", "varnok_plugin_helpers.h": "sdk", "varnok_plugin.hpp": "sdk"}


def _layer_of(path):
    """The layer of a source file (relative to the tree) or of a quoted include."""
    if path in HEADER_LAYERS:
        return HEADER_LAYERS[path]
    return "proxy/runner" if path.startswith("proxy/runner/") else path.split("/")[0]


def test_includes_run_one_way_between_the_layers():
    wrong = []
    for layer in LAYERS:
        for source in sorted((REPO / layer).rglob("*")):
            if source.suffix not in {".h", ".hpp", ".c", ".cpp"}:
                continue
            relative = source.relative_to(REPO).as_posix()
            own = _layer_of(relative)
            for included in re.findall(r'^\s*#\s*include\s+"([^"]+)"', source.read_text(encoding="utf-8"), re.M):
                if _layer_of(included) not in LAYERS[own]:
                    wrong.append(f"{relative} includes {included}")
    assert wrong == []
