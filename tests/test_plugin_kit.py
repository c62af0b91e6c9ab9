"""The plugin kit as a plugin author meets it: the installed CMake and pkg-config packages, add_subdirectory, the C helpers and the C++ layer, each plugin loaded by NativeNodeHost."""

import ctypes
import gc
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import BUILD, EXAMPLE_PLUGIN_DIR, REPO, plugin_file_name
from exchange_probe import exported
from installed import build_env, installed_kit, locked, reused_build_dir
from shared import STATUS_PREFIX
from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

KIT = REPO / "tests" / "kit"
MINGW = "x86_64-w64-mingw32-g++-posix"
# Out-of-tree builds live beside the build they test, so a second run only rebuilds what changed.
WORK = BUILD / "kit-tests"

# make test gives the module to one worker; under any other spread, workers that need the same
# project take turns building it (each worker makes its own session fixtures).
pytestmark = [pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake not found"),
              pytest.mark.xdist_group("kit")]


def _run(command, **kwargs):
    # Compilers and CMake run without the sanitizer runtime a sanitized test run preloads.
    kwargs.setdefault("env", build_env())
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=300, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def _project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(varnok_native_plugin\s+VERSION\s+([0-9.]+)", text).group(1)


def _built_module(build_dir, target):
    """The one loadable file CMake made for `target` (lib<target>.so here)."""
    found = [p for p in build_dir.iterdir() if p.is_file() and p.stem.removeprefix("lib") == target]
    assert len(found) == 1, sorted(p.name for p in build_dir.iterdir())
    return found[0]


def _cmake_project(source, name, *definitions, fresh=False):
    build_dir = WORK / name
    with locked(name, WORK):
        if fresh:
            shutil.rmtree(build_dir, ignore_errors=True)
        _run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", *definitions])
        _run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)])
    return build_dir


@pytest.fixture(scope="session", autouse=True)
def _fresh_work():
    """WORK emptied when the build system changed since its projects were configured: once, before
    the session's projects are built into it (at module scope it ran after them when the first test
    chosen asked for one, and emptied it under them)."""
    with locked(WORK.name, WORK.parent):
        reused_build_dir(WORK)


@pytest.fixture(scope="session")
def prefix():
    """The kit as `cmake --install` puts it into a fresh prefix."""
    return installed_kit()


@pytest.fixture(scope="session")
def c_plugin(prefix):
    build_dir = _cmake_project(KIT / "c_plugin", "c_plugin", f"-DCMAKE_PREFIX_PATH={prefix}")
    return str(_built_module(build_dir, "kit_invert"))


@pytest.fixture(scope="session")
def layer_plugin(prefix):
    build_dir = _cmake_project(KIT / "cpp_plugin", "cpp_plugin", f"-DCMAKE_PREFIX_PATH={prefix}")
    return str(_built_module(build_dir, "kit_layer"))


def _pc_env(prefix):
    (pc_file,) = prefix.glob("**/pkgconfig/varnok-plugin-abi.pc")
    return dict(os.environ, PKG_CONFIG_PATH=str(pc_file.parent))


def _message(payload, sequence=1, type_name="bytes"):
    return Message(type_name, payload, sequence=sequence)


# ---------------------------------------------------------------------------
# The installed package
# ---------------------------------------------------------------------------


def test_install_puts_headers_package_pkg_config_toolchain_and_checker_in_the_prefix(prefix):
    headers = sorted(p.name for p in (prefix / "include" / "varnok").iterdir())
    assert headers == ["varnok_plugin.hpp", "varnok_plugin_abi.h", "varnok_plugin_helpers.h"]
    assert (prefix / "include" / "varnok" / "varnok_plugin_abi.h").read_bytes() == (
        REPO / "abi" / "varnok_plugin_abi.h").read_bytes()
    (config_dir,) = prefix.glob("**/cmake/VarnokPluginAbi")
    assert {p.name for p in config_dir.iterdir()} >= {
        "VarnokPluginAbiConfig.cmake", "VarnokPluginAbiConfigVersion.cmake", "VarnokPluginAbiTargets.cmake",
        "VarnokAddPlugin.cmake", "VarnokPluginCheckSkipped.cmake", "VarnokPluginCheckTargets.cmake", "toolchains"}
    assert (config_dir / "toolchains" / "mingw-w64-x86_64.cmake").read_bytes() == (
        REPO / "cmake" / "toolchains" / "mingw-w64-x86_64.cmake").read_bytes()
    checker = prefix / "bin" / "varnok-plugin-check"
    assert os.access(checker, os.X_OK)
    assert "usage: varnok-plugin-check" in subprocess.run([checker], capture_output=True, text=True).stderr
    version_file = (config_dir / "VarnokPluginAbiConfigVersion.cmake").read_text()
    assert f'set(PACKAGE_VERSION "{_project_version()}")' in version_file


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config not found")
def test_pkg_config_reports_the_project_version_and_the_installed_headers(prefix):
    env = _pc_env(prefix)
    assert _run(["pkg-config", "--modversion", "varnok-plugin-abi"], env=env).strip() == _project_version()
    cflags = _run(["pkg-config", "--cflags", "varnok-plugin-abi"], env=env).split()
    (include,) = [flag[2:] for flag in cflags if flag.startswith("-I")]
    # Relocatable: the flag points into wherever the prefix was installed.
    assert pathlib.Path(include).resolve() == (prefix / "include" / "varnok").resolve()


# Rows: the components installed, and which of the kit's parts the prefix then holds.
COMPONENTS = [
    pytest.param([], {"headers", "package", "template", "checker", "checker-target"},
                 id="plain-install-is-kit-and-checker"),
    pytest.param(["plugin_sdk"], {"headers", "package", "template"}, id="kit-alone"),
    pytest.param(["plugin_check"], {"checker", "checker-target"}, id="checker-alone"),
]
PARTS = {
    "headers": "include/varnok/varnok_plugin_abi.h",
    "package": "lib/cmake/VarnokPluginAbi/VarnokPluginAbiConfig.cmake",
    "template": "share/varnok/plugin-template/CMakeLists.txt",
    "checker": "bin/varnok-plugin-check",
    "checker-target": "lib/cmake/VarnokPluginAbi/VarnokPluginCheckTargets.cmake",
}


@pytest.mark.parametrize("components, parts", COMPONENTS)
def test_install_components(tmp_path, components, parts):
    options = [option for component in components for option in ("--component", component)]
    _run(["cmake", "--install", BUILD, "--prefix", tmp_path, *options])
    libdir = {p.parent.parent.name for p in tmp_path.glob("*/cmake/VarnokPluginAbi")}
    held = {part for part, path in PARTS.items()
            if (tmp_path / path).exists() or any((tmp_path / path.replace("lib/", f"{d}/", 1)).exists() for d in libdir)}
    assert held == parts


def test_package_version_check_refuses_another_major_version(prefix, tmp_path):
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(probe NONE)\n"
        "find_package(VarnokPluginAbi 99 CONFIG QUIET)\n"
        'message(STATUS "found=${VarnokPluginAbi_FOUND}")\n'
        "find_package(VarnokPluginAbi CONFIG REQUIRED)\n"
        'message(STATUS "version=${VarnokPluginAbi_VERSION} abi=${VarnokPluginAbi_ABI_VERSION}")\n')
    out = _run(["cmake", "-S", tmp_path, "-B", tmp_path / "build", f"-DCMAKE_PREFIX_PATH={prefix}"])
    assert "found=0" in out
    assert f"version={_project_version()} abi=2.0" in out


def _check_invert(library):
    host = NativeNodeHost(library, "invert", '{"type": "raw/bytes"}')
    assert host.input_types == {"in": "raw/bytes"} and host.output_types == {"out": "raw/bytes"}
    assert host.input_memory == {"in": "cpu"} and host.output_memory == {"out": "any"}
    host.open("inv", "/tmp")
    out = host.process({"in": _message(b"\x00\x0fAZ", sequence=41, type_name="raw/bytes")})["out"]
    assert bytes(out.payload) == b"\xff\xf0\xbe\xa5"
    assert (out.sequence, out.trace_id) == (42, "inverted")
    host.close()


def test_c_plugin_built_against_the_installed_package(c_plugin):
    _check_invert(c_plugin)


@pytest.mark.skipif(shutil.which("pkg-config") is None or shutil.which("cc") is None,
                    reason="pkg-config or cc not found")
def test_c_plugin_compiled_in_one_line_with_pkg_config(prefix):
    out_dir = WORK / "pkg_config"
    out_dir.mkdir(parents=True, exist_ok=True)
    library = out_dir / "libkit_pc_invert.so"
    cflags = _run(["pkg-config", "--cflags", "varnok-plugin-abi"], env=_pc_env(prefix)).split()
    _run(["cc", "-std=c11", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", *cflags,
          KIT / "c_plugin" / "invert.c", "-o", library])
    _check_invert(str(library))


def test_add_subdirectory_builds_only_the_kit():
    # Fresh: a cache left from an earlier run would keep the options it was first given.
    build_dir = _cmake_project(KIT / "subdir_plugin", "subdir_plugin", f"-DVARNOK_SOURCE_DIR={REPO}", fresh=True)
    cache = (build_dir / "CMakeCache.txt").read_text()
    for option in ("VARNOK_BUILD_MODULE", "VARNOK_BUILD_TESTS", "VARNOK_BUILD_CORE_TESTS", "VARNOK_BUILD_EXAMPLES",
                   "VARNOK_BUILD_TOOLS", "VARNOK_INSTALL_PLUGIN_SDK"):
        assert f"{option}:BOOL=OFF" in cache
    assert "Python_EXECUTABLE" not in cache
    built = {p.name for p in build_dir.rglob("*") if p.is_file()}
    assert not any("varnok_core" in name or "_native_plugin" in name for name in built)
    _check_invert(str(_built_module(build_dir, "kit_subdir_invert")))


def _ctest_commands(build_dir):
    """Each CTest test's command line, by test name."""
    listing = json.loads(_run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"]))
    return {test["name"]: test["command"] for test in listing["tests"]}


def test_add_subdirectory_checks_with_the_checker_it_builds():
    """With the tools on, the added tree's own checker target runs the project's check test: not
    one on PATH, and not a skipped test for want of one."""
    build_dir = _cmake_project(KIT / "subdir_plugin", "subdir_checked", f"-DVARNOK_SOURCE_DIR={REPO}",
                               "-DVARNOK_BUILD_TOOLS=ON", fresh=True)
    checker = build_dir / "varnok" / "tools" / "plugin_check" / "varnok-plugin-check"
    assert _ctest_commands(build_dir)["subdir_invert"][0] == str(checker)
    out = _run(["ctest", "--test-dir", build_dir, "--output-on-failure"])
    assert "100% tests passed, 0 tests failed out of 1" in out and "Skipped" not in out, out


# Rows: a check test's name, its varnok_add_plugin_check arguments, and the checker arguments
# they give (LIB is the built plugin, SOURCE the project's folder).
CHECK_CALLS = [
    pytest.param("plain", "", ["LIB", "invert"], id="plain"),
    pytest.param("parameters", "PARAMETERS [[{\"type\": \"raw/bytes\"}]]", ["LIB", "invert", '{"type": "raw/bytes"}'],
                 id="parameters"),
    pytest.param("limits", "TIMEOUT 20 SETTLE 0.05", ["--timeout", "20", "--settle", "0.05", "LIB", "invert"],
                 id="timeout-and-settle"),
    pytest.param("inputs", "INPUTS in=fixtures/frame.bin in=/data/other.bin",
                 ["--input", "in=SOURCE/fixtures/frame.bin", "--input", "in=/data/other.bin", "LIB", "invert"],
                 id="inputs-relative-to-the-project"),
    pytest.param("args", "ARGS --json --seed 7 TIMEOUT 9", ["--timeout", "9", "--json", "--seed", "7", "LIB", "invert"],
                 id="args-before-the-library"),
]
CHECK_PROJECT = """cmake_minimum_required(VERSION 3.18)
project(checked LANGUAGES C)
find_package(VarnokPluginAbi CONFIG REQUIRED)
varnok_add_plugin(invert invert.c)
enable_testing()
"""


def _check_project(source, calls, extra=""):
    source.mkdir(parents=True, exist_ok=True)
    shutil.copy(KIT / "c_plugin" / "invert.c", source)
    lines = [f"varnok_add_plugin_check(invert invert NAME {name} {arguments})" for name, arguments in calls]
    (source / "CMakeLists.txt").write_text(CHECK_PROJECT + "\n".join(lines) + "\n" + extra)


@pytest.fixture(scope="module")
def checked_project(prefix, tmp_path_factory):
    """One project holding a check test for each row of CHECK_CALLS, configured and built."""
    source = tmp_path_factory.mktemp("checked") / "project"
    _check_project(source, [row.values[:2] for row in CHECK_CALLS])
    build_dir = source / "build"
    _run(["cmake", "-S", source, "-B", build_dir, f"-DCMAKE_PREFIX_PATH={prefix}"])
    _run(["cmake", "--build", build_dir])
    return source, build_dir


@pytest.mark.parametrize("name, arguments, expected", CHECK_CALLS)
def test_add_plugin_check_passes_its_options_to_the_checker(prefix, checked_project, name, arguments, expected):
    source, build_dir = checked_project
    library = str(_built_module(build_dir, "invert"))
    wanted = [part.replace("LIB", library).replace("SOURCE", str(source)) for part in expected]
    assert _ctest_commands(build_dir)[name] == [str(prefix / "bin" / "varnok-plugin-check"), *wanted]


def test_add_plugin_check_tests_run_with_their_options(checked_project):
    _source, build_dir = checked_project
    out = _run(["ctest", "--test-dir", build_dir, "--output-on-failure", "-R", "^(plain|parameters|limits)$"])
    assert "100% tests passed, 0 tests failed out of 3" in out, out


def test_add_plugin_check_inputs_reach_the_checker(prefix, tmp_path):
    """A fixture file named relative to the project drives the node in the check test: the
    checker's own report of what the node emitted shows its bytes, inverted."""
    checker = prefix / "bin" / "varnok-plugin-check"
    usage = subprocess.run([checker], capture_output=True, text=True, env=build_env()).stderr
    if "--input PORT=FILE" not in usage:
        pytest.skip("this checker takes no --input")
    _check_project(tmp_path, [("fixture", "INPUTS in=fixtures/frame.bin ARGS --show-outputs")])
    (tmp_path / "fixtures").mkdir()
    (tmp_path / "fixtures" / "frame.bin").write_bytes(b"\x00\x0fAZ")
    build_dir = tmp_path / "build"
    _run(["cmake", "-S", tmp_path, "-B", build_dir, f"-DCMAKE_PREFIX_PATH={prefix}"])
    _run(["cmake", "--build", build_dir])
    out = _run(["ctest", "--test-dir", build_dir, "-V"])
    assert "100% tests passed, 0 tests failed out of 1" in out, out
    assert "type 'bytes', 4 bytes: ff f0 be a5;" in out, out


def test_add_plugin_check_without_a_checker_adds_a_test_that_reports_itself_skipped(tmp_path):
    """The kit alone, no checker anywhere: the configure warns, the test exists (so the project's
    own set_tests_properties works) and CTest reports it skipped with the reason."""
    prefix = tmp_path / "kit"
    _run(["cmake", "--install", BUILD, "--component", "plugin_sdk", "--prefix", prefix])
    source = tmp_path / "project"
    _check_project(source, [("unchecked", "TIMEOUT 5")],
                   "set_tests_properties(unchecked PROPERTIES WILL_FAIL TRUE LABELS plugin)\n")
    build_dir = source / "build"
    env = dict(build_env(), PATH="/usr/bin:/bin")
    configured = subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir), f"-DCMAKE_PREFIX_PATH={prefix}"],
                                capture_output=True, text=True, env=env, timeout=300)
    assert configured.returncode == 0, configured.stderr
    reason = "no varnok-plugin-check for Linux found; set VARNOK_PLUGIN_CHECK to its path"
    assert f"{reason}, so its test unchecked reports itself skipped" in " ".join(configured.stderr.split())
    _run(["cmake", "--build", build_dir], env=env)
    out = _run(["ctest", "--test-dir", build_dir, "-V"], env=env)
    assert re.search(r"Test +#1: unchecked \.+\*\*\*Skipped", out), out
    assert f"skipped: varnok_add_plugin_check(invert invert): {reason}" in " ".join(out.replace("1: ", "").split())
    assert "plugin    =" in out  # the label set on the test


@pytest.mark.parametrize("arguments, error", [
    pytest.param("INPUTS frame.bin", "INPUTS takes PORT=FILE entries, not 'frame.bin'", id="input-without-port"),
    pytest.param("INPUTS =frame.bin", "INPUTS takes PORT=FILE entries, not '=frame.bin'", id="input-empty-port"),
    pytest.param("TIMOUT 5", "unexpected arguments TIMOUT;5", id="misspelt-keyword"),
])
def test_add_plugin_check_refuses_malformed_arguments(prefix, tmp_path, arguments, error):
    _check_project(tmp_path, [("bad", arguments)])
    configured = subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(tmp_path / "build"),
                                 f"-DCMAKE_PREFIX_PATH={prefix}"], capture_output=True, text=True, timeout=300,
                                env=build_env())
    assert configured.returncode != 0
    assert f"varnok_add_plugin_check(invert invert): {error}" in " ".join(configured.stderr.split())


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not found")
@pytest.mark.parametrize("plugin", ["layer_plugin", "c_plugin"],
                         ids=["cpp-layer-macro", "c-helpers-macro"])
def test_plugins_export_only_the_entry_points(request, plugin):
    out = _run(["nm", "-D", "--defined-only", request.getfixturevalue(plugin)])
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1] not in ("A",)}
    assert exported == {"varnok_plugin_abi_version_v2", "varnok_plugin_features_v2", "varnok_plugin_create_v2"}


# ---------------------------------------------------------------------------
# The C++ layer, through the host
# ---------------------------------------------------------------------------


class _NodeTable(ctypes.Structure):
    """plugin_node_v2 as the host hands it to create: 112 bytes, the functions as plain pointers."""

    _fields_ = [("struct_size", ctypes.c_uint32), ("abi_version", ctypes.c_uint32), ("reserved", ctypes.c_uint8 * 8),
                ("instance", ctypes.c_void_p), ("functions", ctypes.c_void_p * 10),
                ("destroy", ctypes.CFUNCTYPE(None, ctypes.c_void_p))]


# Rows: the ABI version a caller passes to create, and whether the entry-point macros accept it:
# 2.0 exactly, not another minor version of the same major one.
CREATE_VERSIONS = [
    pytest.param(0x00020000, True, id="2.0"),
    pytest.param(0x00020001, False, id="2.1"),
    pytest.param(0x0002FFFF, False, id="2.65535"),
    pytest.param(0x00010000, False, id="1.0"),
    pytest.param(0x00030000, False, id="3.0"),
    pytest.param(0, False, id="0"),
]


@pytest.mark.parametrize("plugin, node_type", [("c_plugin", "invert"), ("layer_plugin", "reverse")],
                         ids=["c-helpers-macro", "cpp-layer-macro"])
@pytest.mark.parametrize("version, accepted", CREATE_VERSIONS)
def test_entry_point_macros_create_only_for_abi_2_0(request, plugin, node_type, version, accepted):
    create = ctypes.CDLL(request.getfixturevalue(plugin)).varnok_plugin_create_v2
    create.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_NodeTable)]
    create.restype = ctypes.c_int32
    table = _NodeTable(struct_size=112)
    status = create(version, node_type.encode(), b"{}", ctypes.byref(table))
    if not accepted:
        # Refused before the plugin's own create runs: the table is as it was handed over.
        assert status == -22
        assert bytes(table) == bytes(_NodeTable(struct_size=112))
        return
    assert status == 0 and table.abi_version == 0x00020000 and table.instance
    table.destroy(table.instance)


def test_layer_ports_and_source_flag(layer_plugin):
    reverse = NativeNodeHost(layer_plugin, "reverse", '{"type": "text/plain"}')
    assert reverse.input_types == {"in": "text/plain"} and reverse.output_types == {"out": "text/plain"}
    assert reverse.input_memory == {"in": "any"} and reverse.output_memory == {"out": "cpu"}
    assert reverse.is_source is False
    ticker = NativeNodeHost(layer_plugin, "ticker")
    assert ticker.input_types == {} and ticker.output_types == {"out": "tick"}
    assert ticker.is_source is True
    outputs = [ticker.process({})["out"] for _ in range(3)]
    assert [(bytes(m.payload), m.sequence) for m in outputs] == [(b"\x01", 1), (b"\x02", 2), (b"\x03", 3)]


def test_layer_refuses_only_an_unknown_node_type_at_create(layer_plugin):
    with pytest.raises(RuntimeError) as caught:
        NativeNodeHost(layer_plugin, "no_such_node")
    assert str(caught.value) == "Plugin refused node type or ABI with status -22"


def test_layer_adopts_shared_bytes(layer_plugin):
    host = NativeNodeHost(layer_plugin, "reverse")
    source = bytearray(b"0123456789")
    out = host.process({"in": _message(source, sequence=7)})["out"]
    source[:] = b"xxxxxxxxxx"
    # The node's own counted copy, unchanged by what happens to the input afterwards.
    assert bytes(out.payload) == b"9876543210" and out.sequence == 7
    del host
    gc.collect()
    assert bytes(out.payload) == b"9876543210"


def test_layer_retained_payload_pins_until_released(layer_plugin):
    host = NativeNodeHost(layer_plugin, "hold")
    first, second = bytearray(b"first"), bytearray(b"second")
    host.process({"in": _message(first)})
    host.process({"in": _message(second)})
    # Both are still held by the node after process returned.
    assert exported(first) and exported(second)
    out = host.flush()["out"]
    assert bytes(out.payload) == b"second" and out.sequence == 2
    # The node let both go; only the host's adoption of the last one keeps it pinned.
    assert not exported(first) and exported(second)
    del out
    gc.collect()
    assert not exported(second)


@pytest.mark.parametrize("node_type", ["hold", "delay"], ids=["retained-payload", "owned-message"])
def test_layer_destroy_releases_what_a_node_still_holds(layer_plugin, node_type):
    # hold retains its input's payload; delay keeps the whole input as an owning message.
    host = NativeNodeHost(layer_plugin, node_type)
    kept = bytearray(b"kept")
    host.process({"in": _message(kept)})
    assert exported(kept)
    del host
    gc.collect()
    assert not exported(kept)


def _fresh(text):
    """`text` as a str object of its own, not a code constant that outlives the call."""
    return "".join(list(text))


def test_layer_owned_message_emits_an_input_in_a_later_call(layer_plugin):
    """The delay node keeps each input as an OwnedMessage and emits it from the next call: its
    texts and numbers as they came, its payload the input's own bytes, pinned until emitted and
    then until the host's view goes."""
    host = NativeNodeHost(layer_plugin, "delay")
    first = bytearray(b"first")
    texts = dict(pipeline_id=_fresh("pipeline-a"), run_id=_fresh("run-b"), source_id="", stream_id=_fresh("stream"),
                 span_id=_fresh("span-" + "x" * 40))
    assert host.process({"in": Message("bytes", first, sequence=1, timestamp_ns=-9, trace_id=4242, **texts)}) == {}
    assert exported(first)
    expected = dict(texts)
    del texts
    gc.collect()
    out = host.process({"in": Message("bytes", b"second", sequence=2, trace_id=_fresh("t-2"))})["out"]
    assert bytes(out.payload) == b"first"
    assert (out.sequence, out.timestamp_ns, out.trace_id) == (1, -9, 4242)
    assert {key: getattr(out, key) for key in expected} == expected
    # The node let its copy go when it emitted; the host's view now keeps the bytes, uncopied.
    first[0:1] = b"F"
    assert bytes(out.payload) == b"First"
    del out
    gc.collect()
    assert not exported(first)
    last = host.flush()["out"]
    assert (bytes(last.payload), last.sequence, last.trace_id) == (b"second", 2, "t-2")
    assert host.flush() == {}


FAILURES = [
    pytest.param("error", -7, "fail node: {call} refused", id="varnok-error"),
    # The layer's promise: an Error made with status 0 still fails the call.
    pytest.param("error-status-0", -1, "fail node: {call} refused with status 0", id="varnok-error-status-0"),
    pytest.param("std", -1, "a plain failure in {call}", id="std-exception"),
    pytest.param("alloc", -12, "out of memory", id="bad-alloc"),
    pytest.param("other", -1, "the node threw an exception that is not a std::exception", id="not-std"),
]


def _call(host, call):
    if call == "open":
        host.open("n", "/tmp")
    elif call == "process":
        host.process({"in": _message(b"x")})
    elif call == "flush":
        host.flush()
    else:
        host.close()


@pytest.mark.parametrize("call", ["open", "process", "flush", "close"])
@pytest.mark.parametrize("kind, status, text", FAILURES)
def test_layer_turns_exceptions_into_status_and_last_error(layer_plugin, call, kind, status, text):
    host = NativeNodeHost(layer_plugin, "fail", f'{{"call": "{call}", "throw": "{kind}"}}')
    if call == "close":
        host.open("n", "/tmp")
    with pytest.raises(RuntimeError) as caught:
        _call(host, call)
    assert str(caught.value) == f"{STATUS_PREFIX}{status}: {text.format(call=call)}"
    # The other calls of the same node still work.
    for other in ("open", "process", "flush"):
        if other != call:
            _call(host, other)


BAD_PARAMETERS = [
    pytest.param('{"count": 0}', {"in": "bytes"}, 'parameter "count" must be at least 1', id="rejected-value"),
    pytest.param('{"count": "2"}', {"in": "bytes"}, 'parameter "count" must be a number', id="wrong-kind"),
    pytest.param('{"explode": 1}', {"in": "bytes"}, 'parameter "explode" must be true or false', id="wrong-bool"),
    pytest.param('{"count": 2', {"in": "bytes"}, "the parameters are not a JSON object", id="malformed"),
    pytest.param('{"explode": true}', {}, "picky could not be made: explode was asked for", id="constructor-threw"),
]


@pytest.mark.parametrize("parameters, inputs, reason", BAD_PARAMETERS)
def test_layer_reports_bad_parameters_from_open_process_and_flush(layer_plugin, parameters, inputs, reason):
    host = NativeNodeHost(layer_plugin, "picky", parameters)
    assert host.input_types == inputs
    expected = f"{STATUS_PREFIX}-22: {reason}"
    for call in ("open", "process", "flush"):
        with pytest.raises(RuntimeError) as caught:
            if call == "process" and not inputs:
                host.process({})
            else:
                _call(host, call)
        assert str(caught.value) == expected, call
    assert host.close() is None


def test_layer_emit_copy_leaves_the_input_free(layer_plugin):
    """emit_copy has the host copy the payload: the output keeps its bytes when the caller changes
    the input afterwards, and nothing pins the input once the call returns."""
    host = NativeNodeHost(layer_plugin, "picky")
    host.open("n", "/tmp")
    data = bytearray(b"as it was")
    out = host.process({"in": _message(data)})["out"]
    assert not exported(data)
    data[:] = b"rewritten"
    assert bytes(out.payload) == b"as it was"


def test_layer_accepts_good_parameters(layer_plugin):
    host = NativeNodeHost(layer_plugin, "picky", '{"count": 3, "explode": false}')
    host.open("n", "/tmp")
    assert bytes(host.process({"in": _message(b"ok")})["out"].payload) == b"ok"
    host.close()


# ---------------------------------------------------------------------------
# The headers without a host
# ---------------------------------------------------------------------------


# What a strict plugin author turns on; -Wuseless-cast is GCC's alone.
STRICT_CXX = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wold-style-cast"]
STRICT_C = ["-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wstrict-prototypes"]
MINGW_GCC = "x86_64-w64-mingw32-gcc-posix"
# Rows: compiler, its language options and flags, the unit. strict_layer.cpp instantiates every
# part of the C++ layer; strict_plugin.c uses every constant and C helper and the C entry points,
# as C and as C++. The mingw-w64 rows take the headers' Windows branches (the export attribute).
STRICT_BUILDS = [
    pytest.param("g++", ["-std=c++17", *STRICT_CXX, "-Wuseless-cast"], "strict_layer.cpp", id="g++-c++17-layer"),
    pytest.param("g++", ["-std=c++20", *STRICT_CXX, "-Wuseless-cast"], "strict_layer.cpp", id="g++-c++20-layer"),
    pytest.param("clang++", ["-std=c++17", *STRICT_CXX], "strict_layer.cpp", id="clang++-c++17-layer"),
    pytest.param(MINGW, ["-std=c++17", *STRICT_CXX, "-Wuseless-cast"], "strict_layer.cpp", id="mingw-g++-layer"),
    pytest.param("gcc", ["-std=c11", *STRICT_C], "strict_plugin.c", id="gcc-c11-helpers"),
    pytest.param("clang", ["-std=c11", *STRICT_C], "strict_plugin.c", id="clang-c11-helpers"),
    pytest.param(MINGW_GCC, ["-std=c11", *STRICT_C], "strict_plugin.c", id="mingw-gcc-helpers"),
    pytest.param("g++", ["-x", "c++", "-std=c++17", *STRICT_CXX, "-Wuseless-cast"], "strict_plugin.c",
                 id="g++-c++17-helpers"),
    pytest.param("clang++", ["-x", "c++", "-std=c++17", *STRICT_CXX], "strict_plugin.c", id="clang++-c++17-helpers"),
]


@pytest.mark.parametrize("compiler, options, unit", STRICT_BUILDS)
def test_installed_headers_are_warning_free_under_strict_flags(prefix, compiler, options, unit, tmp_path):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} not found")
    _run([compiler, *options, "-Werror", "-c", "-I", prefix / "include" / "varnok", KIT / "strict" / unit,
          "-o", tmp_path / "unit.o"])


@pytest.mark.parametrize("compiler", ["g++", "clang++"])
def test_layer_and_helpers_direct_checks(compiler, tmp_path):
    """Payload owners, counted bytes, parameter readers and records, under the sanitizers."""
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} not found")
    program = tmp_path / "layer_check"
    _run([compiler, "-std=c++17", "-g", "-Wall", "-Wextra", "-Wpedantic", "-Wold-style-cast", "-Wconversion",
          "-Werror", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
          "-I", REPO / "abi", "-I", REPO / "sdk" / "include", KIT / "layer_check.cpp", "-o", program])
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1")
    env.pop("LD_PRELOAD", None)
    assert _run([program], env=env).strip() == "0 failures"


@pytest.mark.parametrize("compiler", ["clang++", "g++"])
def test_shared_bytes_last_release_sees_every_holders_reads(compiler, tmp_path):
    """Readers on threads of their own drop their references before the main thread drops the
    last one, which frees the bytes; ThreadSanitizer reports a race unless that last release
    acquires what the others released."""
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} not found")
    program = tmp_path / "shared_bytes_threads"
    _run([compiler, "-std=c++17", "-g", "-O1", "-fsanitize=thread", "-pthread", "-Wall", "-Wextra", "-Werror",
          "-I", REPO / "abi", "-I", REPO / "sdk" / "include", KIT / "shared_bytes_threads.cpp", "-o", program])
    env = dict(os.environ, TSAN_OPTIONS="exitcode=66 halt_on_error=1")
    env.pop("LD_PRELOAD", None)
    result = subprocess.run([program], capture_output=True, text=True, env=env, timeout=300)
    assert (result.returncode, result.stdout.strip()) == (0, "0 failures"), result.stderr
    assert "ThreadSanitizer" not in result.stderr, result.stderr


# ---------------------------------------------------------------------------
# The plain-C example on the C helpers: parameters reported at open, like the C++ layer
# ---------------------------------------------------------------------------


def _signal_example():
    return str(EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal"))


# Rows: node type, parameters, the reason the node's calls end with.
C_BAD_PARAMETERS = [
    pytest.param("gain", '{"gain": "loud"}', 'parameter "gain" must be a number', id="gain-wrong-kind"),
    pytest.param("gain", '{"gain": 1', "the parameters are not a JSON object", id="gain-malformed"),
    pytest.param("pattern_source", '{"samples": 0}', 'parameter "samples" must be from 1 to 1e+08',
                 id="source-out-of-range"),
    pytest.param("pattern_source", '{"messages": 3, "rate": true}', 'parameter "rate" must be a number',
                 id="source-wrong-kind"),
    pytest.param("pattern_source", '{"stream_id": 7}', 'parameter "stream_id" must be a text of at most 127 bytes',
                 id="source-text-not-a-string"),
    pytest.param("pattern_source", '{"run_id": "%s"}' % ("r" * 128),
                 'parameter "run_id" must be a text of at most 127 bytes', id="source-text-too-long"),
]


@pytest.mark.parametrize("node_type, parameters, reason", C_BAD_PARAMETERS)
def test_c_example_reports_bad_parameters_from_open_process_and_flush(node_type, parameters, reason):
    host = NativeNodeHost(_signal_example(), node_type, parameters)
    # The node is made, ports and all: only its calls fail, each with the reason.
    assert host.output_types == {"out": "audio/f32"}
    expected = f"{STATUS_PREFIX}-22: {reason}"
    calls = {
        "open": lambda: host.open("n", "/tmp"),
        "process": lambda: host.process({} if host.is_source else {"in": _message(b"\0\0\0\0", type_name="audio/f32")}),
        "flush": host.flush,
    }
    for call, run in calls.items():
        with pytest.raises(RuntimeError) as caught:
            run()
        assert str(caught.value) == expected, call
    assert host.close() is None


def test_c_example_refuses_only_an_unknown_node_type_at_create():
    with pytest.raises(RuntimeError) as caught:
        NativeNodeHost(_signal_example(), "no_such_node", '{"gain": "loud"}')
    assert str(caught.value) == "Plugin refused node type or ABI with status -22"
    host = NativeNodeHost(_signal_example(), "gain", '{"gain": 2}')
    host.open("n", "/tmp")
    out = host.process({"in": _message(b"\x00\x00\x80\x3f", type_name="audio/f32")})["out"]
    assert bytes(out.payload) == b"\x00\x00\x00\x40"
    host.close()


# ---------------------------------------------------------------------------
# A machine without CPython 3.14
# ---------------------------------------------------------------------------

NO_PYTHON = ["-DPython_EXECUTABLE=/nonexistent/python3.14", "-DVARNOK_BUILD_TESTS=OFF",
             "-DVARNOK_BUILD_CORE_TESTS=OFF", "-DVARNOK_BUILD_EXAMPLES=OFF"]


def test_without_cpython_the_kit_and_checker_still_build_and_install(tmp_path):
    """No interpreter found: the configure says the module is left out, and a plain install holds
    the kit and the checker."""
    build_dir = tmp_path / "build"
    configured = subprocess.run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                                 *NO_PYTHON], capture_output=True, text=True, timeout=300)
    assert configured.returncode == 0, configured.stderr
    warning = " ".join(configured.stderr.split())
    assert "the module varnok._native_plugin is left out (VARNOK_BUILD_MODULE is now OFF)" in warning
    assert "VARNOK_BUILD_MODULE:BOOL=OFF" in (build_dir / "CMakeCache.txt").read_text()
    # Configured again, the choice stands without a second warning.
    again = subprocess.run(["cmake", "-S", str(REPO), "-B", str(build_dir)], capture_output=True, text=True,
                           timeout=300)
    assert again.returncode == 0 and "left out" not in again.stderr, again.stderr
    _run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)])
    prefix = tmp_path / "prefix"
    _run(["cmake", "--install", build_dir, "--prefix", prefix])
    installed = {p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file()}
    assert {"bin/varnok-plugin-check", "include/varnok/varnok_plugin_abi.h"} <= installed
    assert not any("_native_plugin" in name for name in installed)


def test_asking_for_the_module_without_cpython_fails_the_configure(tmp_path):
    configured = subprocess.run(["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-DVARNOK_BUILD_MODULE=ON",
                                 *NO_PYTHON], capture_output=True, text=True, timeout=300)
    assert configured.returncode != 0
    assert "Could NOT find Python" in configured.stderr
