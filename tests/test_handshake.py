"""Loading a plugin library: every handshake text, what the entry points received, table acceptance, and which failures leave the library loaded."""

import os
import sys

import pytest

from conftest import PLUGIN_DIR, plugin_path, run_isolated
from probe import Probe, params

VERSION = "varnok_plugin_abi_version_v2"
FEATURES = "varnok_plugin_features_v2"
CREATE = "varnok_plugin_create_v2"
MISSING = "Missing Plugin C ABI 2.0 symbol: "
MISMATCH = "Varnok Plugin C ABI 2.0 version mismatch"
NO_FEATURES = "Plugin C ABI 2.0 does not provide the required stable features"
REFUSED = "Plugin refused node type or ABI with status "
BAD_TABLE = "Plugin returned an incomplete or incompatible C ABI 2.0 table"

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
REQUIRED_FIELDS = ["instance", "input_count", "output_count", "input_port", "output_port", "is_source",
                   "open", "process", "flush", "close", "destroy"]


def _raises_runtime(native, *args):
    with pytest.raises(RuntimeError) as info:
        native.NativeNodeHost(*args)
    assert type(info.value) is RuntimeError
    return str(info.value)


# ---- load -------------------------------------------------------------------------------------


def test_unloadable_paths(native, tmp_path):
    text_file = tmp_path / "not_a_library.so"
    text_file.write_text("this is not a shared object\n")
    empty_file = tmp_path / "empty.so"
    empty_file.write_bytes(b"")
    for path in [tmp_path / "missing.so", tmp_path, text_file, empty_file, "libvarnok_no_such_plugin.so"]:
        assert _raises_runtime(native, str(path), "fixture") == "LoadLibrary failed", path


@pytest.mark.skipif(sys.platform == "win32", reason="a DLL cannot be linked with an unresolved symbol")
def test_unresolved_symbol_refuses_the_load(native):
    """Every symbol is bound when the library loads: one that nothing defines refuses the
    construction with the loader's reason, rather than ending the process at the first call."""
    library = plugin_path("fixture_unresolved_symbol")
    with pytest.raises(RuntimeError) as info:
        native.NativeNodeHost(library, "fixture")
    assert str(info.value) == "LoadLibrary failed"
    [note] = info.value.__notes__
    assert "fixture_function_nobody_defines" in note and library in note


def test_path_is_passed_to_the_loader_unchanged():
    # A relative path resolves against the working directory; a bare name only through the
    # loader's search path, never through the working directory.
    code = (
        "import sys, varnok._native_plugin as m\n"
        "try:\n"
        "    m.NativeNodeHost(sys.argv[1], 'fixture')\n"
        "    print('ok')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    name = os.path.basename(plugin_path("fixture_plugin"))
    assert run_isolated(code, "./" + name, cwd=PLUGIN_DIR).strip() == "ok"
    assert run_isolated(code, name, cwd=PLUGIN_DIR).strip() == "LoadLibrary failed"
    assert run_isolated(code, name, env={"LD_LIBRARY_PATH": str(PLUGIN_DIR)}).strip() == "ok"


# ---- version and features -----------------------------------------------------------------------

HANDSHAKE_FAILURES = [
    pytest.param("fixture_no_version", MISSING + VERSION, [], id="no-version-symbol"),
    pytest.param("fixture_version_1_0", MISMATCH, ["version"], id="version-1.0"),
    pytest.param("fixture_version_2_1", MISMATCH, ["version"], id="version-2.1"),
    pytest.param("fixture_no_features", MISSING + FEATURES, ["version"], id="no-features-symbol"),
    pytest.param("fixture_features_0b", NO_FEATURES, ["version", "features"], id="features-0x0B"),
    pytest.param("fixture_features_13", NO_FEATURES, ["version", "features"], id="features-0x13"),
    pytest.param("fixture_no_create", MISSING + CREATE, ["version", "features"], id="no-create-symbol"),
]


@pytest.mark.parametrize("library, text, calls", HANDSHAKE_FAILURES)
def test_handshake_failure_text_and_calls(native, library, text, calls):
    path = plugin_path(library)
    variant = Probe(path)
    variant.reset()
    assert _raises_runtime(native, path, "fixture") == text
    assert variant.calls() == calls


@pytest.mark.parametrize("library", ["fixture_features_1b", "fixture_features_1f", "fixture_features_11b"])
def test_feature_masks_that_pass(native, library):
    path = plugin_path(library)
    variant = Probe(path)
    variant.reset()
    host = native.NativeNodeHost(path, "fixture")
    assert host.input_types == {}
    assert variant.calls() == ["version", "features", "create", "input_count", "output_count"]


def test_every_construction_runs_the_whole_handshake(native, fixture_path, probe):
    first = native.NativeNodeHost(fixture_path, "fixture")
    second = native.NativeNodeHost(fixture_path, "fixture")
    assert probe.calls("version", "features", "create") == ["version", "features", "create"] * 2
    first_id, second_id = probe.created_ids()
    assert first_id != second_id
    del first
    assert probe.calls("destroy") == ["destroy"]
    assert probe.events("destroy")[0]["id"] == str(first_id)
    second.open("n", "/r")
    assert probe.events("open")[0]["id"] == str(second_id)


# ---- create -------------------------------------------------------------------------------------


def test_create_receives_version_texts_and_a_clean_table(native, fixture_path, probe):
    text = '{"note": "blanks  and ünïcode ✓", "n": 1}'
    native.NativeNodeHost(fixture_path, "fixture.custom", text)
    (create,) = probe.events("create")
    assert create["abi_version"] == str(0x00020000)
    assert create["node_type"] == "fixture.custom"
    assert create["parameters"] == text
    assert create["table_size"] == "112"
    assert create["table_clean"] == "1"


def test_create_gets_default_parameters(native, fixture_path, probe):
    native.NativeNodeHost(fixture_path, "fixture")
    assert probe.events("create")[0]["parameters"] == "{}"


def test_unknown_node_type_is_refused(native, fixture_path, probe):
    assert _raises_runtime(native, fixture_path, "no-such-type") == REFUSED + "404"
    assert probe.calls() == ["version", "features", "create"]
    assert probe.events("create")[0]["node_type"] == "no-such-type"


# Rows: parameters, whether destroy follows. The refusal text never consults last_error, even
# when the table offers one with a text.
REFUSALS = [
    pytest.param(dict(), True, id="table-filled"),
    pytest.param(dict(table="none"), False, id="table-untouched"),
    pytest.param(dict(null="instance"), False, id="no-instance"),
    pytest.param(dict(null="destroy"), False, id="no-destroy"),
    pytest.param(dict(null="instance,destroy"), False, id="neither"),
]


@pytest.mark.parametrize("status", [-1, 7, 1, INT32_MAX, INT32_MIN])
@pytest.mark.parametrize("extra, destroyed", REFUSALS)
def test_create_refusal(native, fixture_path, probe, status, extra, destroyed):
    live = probe.live_nodes
    text = _raises_runtime(native, fixture_path, "fixture", params(create_status=status, last_error="unused", **extra))
    assert text == REFUSED + str(status)
    assert probe.calls() == ["version", "features", "create"] + (["destroy"] if destroyed else [])
    if destroyed:
        assert probe.events("destroy")[0]["id"] == str(probe.last_id())
    # A node kept only behind a null destroy is the one that stays alive.
    assert probe.live_nodes == live + (1 if extra.get("null") == "destroy" else 0)


# ---- table validation ---------------------------------------------------------------------------

BAD_TABLES = [
    pytest.param(dict(struct_size=111), True, id="struct_size-111"),
    pytest.param(dict(struct_size=0), True, id="struct_size-0"),
    pytest.param(dict(abi_version=0x00020001), True, id="abi_version-2.1"),
    pytest.param(dict(abi_version=0x00010000), True, id="abi_version-1.0"),
    pytest.param(dict(abi_version=0), True, id="abi_version-0"),
    pytest.param(dict(table="none"), False, id="table-untouched"),
    *[pytest.param(dict(null=field), field not in ("instance", "destroy"), id=f"null-{field}")
      for field in REQUIRED_FIELDS],
]


@pytest.mark.parametrize("extra, destroyed", BAD_TABLES)
def test_incomplete_or_incompatible_table(native, fixture_path, probe, extra, destroyed):
    assert _raises_runtime(native, fixture_path, "fixture", params(last_error="unused", **extra)) == BAD_TABLE
    assert probe.calls() == ["version", "features", "create"] + (["destroy"] if destroyed else [])


ACCEPTED_TABLES = [
    pytest.param(dict(struct_size=112), id="struct_size-112"),
    pytest.param(dict(struct_size=200), id="struct_size-200"),
    pytest.param(dict(struct_size=0x80000000), id="struct_size-2^31"),  # compared unsigned
    pytest.param(dict(struct_size=0xFFFFFFFF), id="struct_size-max"),
    pytest.param(dict(null="last_error"), id="no-last_error"),
    pytest.param(dict(reserved_byte=0xA5), id="reserved-0xA5"),
    pytest.param(dict(reserved_byte=0xFF, null="last_error", struct_size=200), id="all-three"),
]


@pytest.mark.parametrize("extra", ACCEPTED_TABLES)
def test_accepted_tables(native, fixture_path, probe, extra):
    host = native.NativeNodeHost(fixture_path, "fixture", params(**extra))
    host.open("n", "/r")
    host.close()
    node = probe.last_id()
    del host
    assert probe.calls_for(node) == ["create", "input_count", "output_count", "open", "close", "destroy"]


# ---- which failures leave the library loaded -------------------------------------------------

_MAPS_CHECK = """
import os, sys
import varnok._native_plugin as m
path, node_type, parameters, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
real = os.path.realpath(path)
def mapped():
    with open("/proc/self/maps") as maps:
        return any(line.split()[-1] == real for line in maps if len(line.split()) >= 6)
hosts = []
outcome = "ok"
for _ in range(count):
    try:
        hosts.append(m.NativeNodeHost(path, node_type, parameters))
    except RuntimeError as error:
        outcome = str(error)
        break
loaded_while_held = mapped()
del hosts
print(outcome)
print(loaded_while_held)
print(mapped())
"""

# Rows: library, parameters, hosts constructed, expected outcome, still mapped afterwards.
MAPPED_AFTERWARDS = [
    pytest.param("fixture_no_version", "{}", 1, MISSING + VERSION, False, id="no-version-symbol"),
    pytest.param("fixture_version_1_0", "{}", 1, MISMATCH, False, id="version-1.0"),
    pytest.param("fixture_version_2_1", "{}", 1, MISMATCH, False, id="version-2.1"),
    pytest.param("fixture_no_features", "{}", 1, MISSING + FEATURES, False, id="no-features-symbol"),
    pytest.param("fixture_features_0b", "{}", 1, NO_FEATURES, False, id="features-0x0B"),
    pytest.param("fixture_features_13", "{}", 1, NO_FEATURES, False, id="features-0x13"),
    pytest.param("fixture_no_create", "{}", 1, MISSING + CREATE, True, id="no-create-symbol"),
    pytest.param("fixture_plugin", params(create_status=5), 1, REFUSED + "5", True, id="create-refused"),
    pytest.param("fixture_plugin", params(struct_size=111), 1, BAD_TABLE, True, id="bad-table"),
    pytest.param("fixture_plugin", params(inputs="name=a,type=t,memory=bogus"), 1,
                 "Plugin C ABI 2.0 returned an unknown memory domain", True, id="bad-port"),
    pytest.param("fixture_features_1f", "{}", 1, "ok", True, id="constructed-and-destroyed"),
    pytest.param("fixture_features_11b", "{}", 2, "ok", True, id="two-hosts-destroyed"),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
@pytest.mark.parametrize("library, parameters, count, outcome, mapped", MAPPED_AFTERWARDS)
def test_library_mapped_after_host_is_gone(library, parameters, count, outcome, mapped):
    # A fresh interpreter, so no earlier test (nor the probe) holds the library.
    out = run_isolated(_MAPS_CHECK, plugin_path(library), "fixture", parameters, str(count))
    got_outcome, got_held, got_mapped = out.splitlines()
    assert got_outcome == outcome
    # While the hosts were alive the library was mapped exactly when it is expected to stay.
    assert got_held == str(mapped)
    assert got_mapped == str(mapped)
