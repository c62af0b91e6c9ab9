"""The host's lifecycle: the open context, the calls a node receives over each path, teardown of failed construction, is_source, the released interpreter lock, empty hosts and reference leaks."""

import gc
import shutil
import subprocess
import sys
import threading

import pytest

from conftest import DEBUG_INTERPRETER, plugin_path
from probe import params, port, ports
from shared import STATUS_PREFIX

CONSTRUCTED = ["create", "input_count", "output_count"]


def _host(native, fixture_path, **values):
    return native.NativeNodeHost(fixture_path, "fixture", params(**values))


# ---- open context -------------------------------------------------------------------------------


def test_open_context_as_the_plugin_saw_it(native, fixture_path, probe):
    text = '{ "spaced" : "yes",  "n": 2 }'
    host = native.NativeNodeHost(fixture_path, "fixture", text)
    host.open("node-1", "/tmp/run dir", "cuda:0")
    host.open(name="nœud ✓", run_dir="/r/ü", device="")
    first, second = probe.events("open")
    assert first.fields == {"id": str(probe.last_id()), "struct_size": "56", "name": "node-1",
                            "parameters_json": text, "run_dir": "/tmp/run dir", "device": "cuda:0",
                            "reserved0": "0", "reserved1": "0"}
    assert (second["name"], second["run_dir"], second["device"]) == ("nœud ✓", "/r/ü", "")
    assert second["parameters_json"] == text


def test_open_defaults(native, fixture_path, probe):
    host = native.NativeNodeHost(fixture_path, "fixture")
    host.open("n", "/r")
    (opened,) = probe.events("open")
    assert opened["parameters_json"] == "{}"
    assert opened["device"] == "auto"


def test_open_sees_the_hosts_own_copy_of_the_parameters(native, fixture_path, probe):
    text = "".join(['{"made": ', '"at run time"', "}"])  # not interned: it goes away with `del`
    host = native.NativeNodeHost(fixture_path, "fixture", text)
    del text
    gc.collect()
    host.open("n", "/r")
    assert probe.events("open")[0]["parameters_json"] == '{"made": "at run time"}'


# ---- calls per lifecycle path -------------------------------------------------------------------

# Rows: parameters, steps ("!" marks a step that must raise), the node's calls after construction
# up to and including destruction.
PATHS = [
    pytest.param({}, [], ["destroy"], id="never-opened"),
    pytest.param({}, ["close"], ["destroy"], id="close-without-open"),
    pytest.param({}, ["open"], ["open", "close", "destroy"], id="opened-then-destroyed"),
    pytest.param({}, ["open", "open", "close"], ["open", "open", "close", "destroy"], id="opened-twice-then-closed"),
    pytest.param({}, ["open", "close", "close"], ["open", "close", "destroy"], id="closed-twice"),
    pytest.param({}, ["open", "close", "open"], ["open", "close", "open", "close", "destroy"], id="reopened"),
    pytest.param(dict(status_open=5), ["open!"], ["open", "last_error", "destroy"], id="failed-open"),
    pytest.param(dict(status_open=5), ["open!", "close"], ["open", "last_error", "destroy"],
                 id="failed-open-then-close"),
    pytest.param(dict(status_open="0,5"), ["open", "open!"], ["open", "open", "last_error", "close", "destroy"],
                 id="failed-open-while-opened"),
    pytest.param(dict(status_open="5,0"), ["open!", "open"], ["open", "last_error", "open", "close", "destroy"],
                 id="open-after-failed-open"),
    pytest.param(dict(status_close=-1), ["open", "close!"], ["open", "close", "last_error", "close", "destroy"],
                 id="failed-close-then-destroyed"),
    pytest.param(dict(status_close="-1,0"), ["open", "close!", "close"],
                 ["open", "close", "last_error", "close", "destroy"], id="failed-close-then-closed"),
    pytest.param(dict(status_close="-1,-1,0"), ["open", "close!", "close!", "close", "close"],
                 ["open", "close", "last_error", "close", "last_error", "close", "destroy"],
                 id="close-retried-until-success"),
]


@pytest.mark.parametrize("values, steps, expected", PATHS)
def test_calls_over_lifecycle_path(native, fixture_path, probe, values, steps, expected):
    host = _host(native, fixture_path, **values)
    node = probe.last_id()
    for step in steps:
        args = ("n", "/r") if step.startswith("open") else ()
        if step.endswith("!"):
            with pytest.raises(RuntimeError):
                getattr(host, step[:-1])(*args)
        else:
            assert getattr(host, step)(*args) is None
    del host
    calls = probe.calls_for(node)
    assert calls[: len(CONSTRUCTED)] == CONSTRUCTED
    assert calls[len(CONSTRUCTED):] == expected
    assert "id=invalid" not in str(probe.events())


def test_two_hosts_do_not_share_state(native, fixture_path, probe):
    opened = _host(native, fixture_path)
    idle = _host(native, fixture_path)
    opened_id, idle_id = probe.created_ids()
    opened.open("n", "/r")
    idle.close()  # never opened: no call
    del idle
    del opened
    assert probe.calls_for(idle_id)[len(CONSTRUCTED):] == ["destroy"]
    assert probe.calls_for(opened_id)[len(CONSTRUCTED):] == ["open", "close", "destroy"]


# ---- failed construction ------------------------------------------------------------------------

# Rows: parameters, expected text, the node's calls. destroy follows iff create set both instance
# and destroy; close never.
FAILED_CONSTRUCTION = [
    pytest.param(dict(create_status=5), "Plugin refused node type or ABI with status 5", ["create", "destroy"],
                 id="create-refused-filled"),
    pytest.param(dict(create_status=5, table="none"), "Plugin refused node type or ABI with status 5", ["create"],
                 id="create-refused-empty"),
    pytest.param(dict(create_status=5, null="destroy"), "Plugin refused node type or ABI with status 5",
                 ["create"], id="create-refused-no-destroy"),
    pytest.param(dict(struct_size=111), "Plugin returned an incomplete or incompatible C ABI 2.0 table",
                 ["create", "destroy"], id="bad-table"),
    pytest.param(dict(null="close"), "Plugin returned an incomplete or incompatible C ABI 2.0 table",
                 ["create", "destroy"], id="table-without-close"),
    pytest.param(dict(null="destroy"), "Plugin returned an incomplete or incompatible C ABI 2.0 table",
                 ["create"], id="table-without-destroy"),
    pytest.param(dict(inputs=port(name="a", type="t", status=3)), STATUS_PREFIX + "3",
                 ["create", "input_count", "input_port", "last_error", "destroy"], id="input-port-status"),
    pytest.param(dict(inputs=port(type="t")), "Plugin C ABI 2.0 returned an invalid port",
                 ["create", "input_count", "input_port", "destroy"], id="input-port-invalid"),
    pytest.param(dict(inputs=ports(("a", "t")), outputs=port(name="o", type="t", memory="CPU")),
                 "Plugin C ABI 2.0 returned an unknown memory domain",
                 ["create", "input_count", "input_port", "output_count", "output_port", "destroy"],
                 id="output-port-memory"),
]


@pytest.mark.parametrize("values, text, expected", FAILED_CONSTRUCTION)
def test_failed_construction_teardown(native, fixture_path, probe, values, text, expected):
    with pytest.raises(RuntimeError) as info:
        _host(native, fixture_path, **values)
    assert str(info.value) == text
    node = probe.last_id()
    assert probe.calls_for(node) == expected


# ---- is_source ----------------------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [(0, False), (1, True), (2, True), (0x80, True), (0xFF, True)])
def test_is_source(native, fixture_path, probe, value, expected):
    host = _host(native, fixture_path, is_source=value)
    assert host.is_source is expected
    assert host.is_source is expected
    assert probe.calls("is_source") == ["is_source", "is_source"]  # not cached


# ---- the interpreter lock is released around open and close ------------------------------------


def _in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # reported by the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("method", ["open", "close"])
def test_lock_released_while_plugin_blocks(native, fixture_path, probe, method):
    # The plugin waits at the gate; only Python code on this thread can open it. Had the host
    # kept the interpreter lock, this thread could not run, the plugin would time out and the
    # call would fail with the gate's timeout status.
    host = _host(native, fixture_path, inputs=ports(("a", "t")), **{f"block_{method}": True})
    if method == "close":
        host.open("n", "/r")
    probe.reset()
    args = ("n", "/r") if method == "open" else ()
    thread, outcome = _in_thread(lambda: getattr(host, method)(*args))
    try:
        assert probe.wait_blocked(10), "the plugin call never reached the gate"
        # The host takes no lock of its own: other calls go through while the node is busy.
        assert host.input_types == {"a": "t"}
        assert host.is_source is False
    finally:
        probe.release_gate()
        thread.join(30)
    assert not thread.is_alive()
    assert outcome == {"result": None}, outcome
    assert probe.calls()[:2] == [method, "is_source"]


def test_gate_timeout_status_is_reported(native, fixture_path, probe):
    # The failure a held lock would produce: a call that waited in vain.
    host = _host(native, fixture_path, block_open=True, gate_timeout_ms=50)
    with pytest.raises(RuntimeError) as info:
        host.open("n", "/r")
    assert str(info.value) == STATUS_PREFIX + str(probe.gate_timeout_status)


# ---- empty hosts --------------------------------------------------------------------------------


def _made_by_new(native, fixture_path):
    return native.NativeNodeHost.__new__(native.NativeNodeHost)


def _init_skipped(native, fixture_path):
    class SkipsBase(native.NativeNodeHost):
        def __init__(self, *args):
            pass

    return SkipsBase(fixture_path, "fixture")


def _failed_in_create(native, fixture_path):
    host = native.NativeNodeHost.__new__(native.NativeNodeHost)
    with pytest.raises(RuntimeError):
        host.__init__(fixture_path, "fixture", params(create_status=5))
    return host


def _failed_in_ports(native, fixture_path):
    host = native.NativeNodeHost.__new__(native.NativeNodeHost)
    with pytest.raises(RuntimeError):
        host.__init__(fixture_path, "fixture", params(inputs=ports(("a", "t")), outputs=port(name="o")))
    return host


def _failed_in_load(native, fixture_path):
    host = native.NativeNodeHost.__new__(native.NativeNodeHost)
    with pytest.raises(RuntimeError):
        host.__init__(fixture_path + ".missing", "fixture")
    return host


EMPTY_HOSTS = [
    pytest.param(_made_by_new, id="new-only"),
    pytest.param(_init_skipped, id="subclass-skips-init"),
    pytest.param(_failed_in_create, id="create-failed"),
    pytest.param(_failed_in_ports, id="ports-failed"),
    pytest.param(_failed_in_load, id="load-failed"),
]

EMPTY_HOST_REFUSALS = [
    pytest.param(lambda h: h.open("n", "/r"), id="open"),
    pytest.param(lambda h: h.process({}), id="process"),
    pytest.param(lambda h: h.flush(), id="flush"),
    pytest.param(lambda h: h.is_source, id="is_source"),
    *[pytest.param(lambda h, name=name: getattr(h, name), id=name)
      for name in ["input_types", "output_types", "input_memory", "output_memory", "optional_inputs"]],
]


def test_repr_names_type_node_library_and_whether_open(native, fixture_path, probe):
    host = native.NativeNodeHost(fixture_path, "fixture")
    library = fixture_path.rsplit("/", 1)[-1]
    assert repr(host) == f"<varnok._native_plugin.NativeNodeHost node type 'fixture' from '{library}', not open>"
    host.open("n", "/r")
    assert repr(host) == f"<varnok._native_plugin.NativeNodeHost node type 'fixture' from '{library}', open>"
    host.close()
    assert repr(host).endswith(", not open>")

    class Derived(native.NativeNodeHost):
        pass

    assert repr(Derived(fixture_path, "fixture")).startswith(f"<{__name__}.test_repr_names_type_node_library_and_"
                                                             "whether_open.<locals>.Derived node type 'fixture'")


@pytest.mark.parametrize("make", EMPTY_HOSTS)
def test_repr_of_an_empty_host_calls_nothing(native, fixture_path, probe, make):
    host = make(native, fixture_path)
    probe.reset()
    assert repr(host) == f"<{type(host).__module__}.{type(host).__qualname__} without a node>"
    assert probe.calls() == []


@pytest.mark.parametrize("make", EMPTY_HOSTS)
@pytest.mark.parametrize("use", EMPTY_HOST_REFUSALS)
def test_empty_host_refuses(native, fixture_path, probe, make, use):
    host = make(native, fixture_path)
    probe.reset()
    with pytest.raises(RuntimeError):
        use(host)
    assert probe.calls() == []


@pytest.mark.parametrize("make", EMPTY_HOSTS)
def test_empty_host_close_and_destruction_call_nothing(native, fixture_path, probe, make):
    host = make(native, fixture_path)
    live = probe.live_nodes
    probe.reset()
    assert host.close() is None
    assert host.close() is None
    del host
    gc.collect()
    assert probe.calls() == []
    assert probe.live_nodes == live


# ---- construction again on a live host ----------------------------------------------------------


@pytest.mark.parametrize("second", [params(inputs=ports(("b", "u"))), params(create_status=5)],
                         ids=["valid", "failing"])
def test_init_again_is_refused_and_keeps_the_first_node(native, fixture_path, probe, second):
    host = _host(native, fixture_path, inputs=ports(("a", "t")), is_source=1)
    first = probe.last_id()
    host.open("n", "/r")
    with pytest.raises(RuntimeError):
        host.__init__(fixture_path, "fixture", second)
    assert host.input_types == {"a": "t"}
    assert host.is_source is True
    host.close()
    host.open("again", "/r")
    assert [e["id"] for e in probe.events("open", "close", "is_source")] == [str(first)] * 4
    # Any node the refused construction made is gone already; the first one is destroyed once, last.
    for other in probe.created_ids()[1:]:
        assert probe.calls_for(other).count("destroy") == 1
    assert "destroy" not in probe.calls_for(first)
    del host
    calls = probe.calls_for(first)
    assert calls[-2:] == ["close", "destroy"] and calls.count("destroy") == 1
    assert probe.calls()[-1] == "destroy"


def test_init_again_with_bad_arguments(native, fixture_path, probe):
    host = _host(native, fixture_path, inputs=ports(("a", "t")))
    with pytest.raises(TypeError):
        host.__init__(fixture_path)
    assert host.input_types == {"a": "t"}
    assert probe.calls("create") == ["create"]


# ---- reference leaks (debug interpreter) -------------------------------------------------------
# Port names and types longer than one character: one-character strings are immortal and their
# reference changes are not counted, so they would hide a leak.


@pytest.mark.skipif(not DEBUG_INTERPRETER, reason="only the debug interpreter counts references")
def test_debug_module_counts_references(native):
    # Compiled without the debug interpreter's configuration, the module's own increments and
    # decrements are not counted and the leak checks below report gains that are not leaks.
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not found")
    symbols = subprocess.run([nm, "-D", "--undefined-only", native.__file__], capture_output=True, text=True,
                             check=True).stdout.split()
    assert "_Py_INCREF_IncRefTotal" in symbols and "_Py_DECREF_DecRefTotal" in symbols, (
        "the extension was compiled without Py_DEBUG for the debug interpreter")



def _path_open_close(native, path):
    inputs = ports(port(name="alpha_in", type="tango.msg", optional=1, memory="pinned_cpu"))
    host = native.NativeNodeHost(path, "fixture", params(inputs=inputs, outputs=ports(("omega_out", "tango.msg"))))
    host.open("n", "/r", "cpu")
    host.input_types, host.output_types, host.input_memory, host.output_memory, host.optional_inputs
    host.is_source
    host.close()
    host.close()


def _path_destroyed_open(native, path):
    native.NativeNodeHost(path, "fixture").open("n", "/r")


def _path_failed_create(native, path):
    try:
        native.NativeNodeHost(path, "fixture", params(create_status=5))
    except RuntimeError:
        pass


def _path_failed_ports(native, path):
    try:
        native.NativeNodeHost(path, "fixture", params(inputs=ports(("alpha_in", "tango.msg")),
                                                      outputs=port(name="omega_out", status=2), last_error="text"))
    except RuntimeError:
        pass


def _path_failed_open_close(native, path):
    host = native.NativeNodeHost(path, "fixture", params(status_open="0,3", status_close=4, last_error="x"))
    host.open("n", "/r")
    for call in (lambda: host.open("n", "/r"), host.close):
        try:
            call()
        except RuntimeError:
            pass


def _path_handshake_failure(native, path):
    try:
        native.NativeNodeHost(plugin_path("fixture_features_0b"), "fixture")
    except RuntimeError:
        pass


def _path_undecodable(native, path):
    inputs = ports(port(name=b"\xffbad name", type="tango.msg", optional=1))
    host = native.NativeNodeHost(path, "fixture", params(inputs=inputs))
    for name in ("input_types", "input_memory", "optional_inputs"):
        try:
            getattr(host, name)
        except UnicodeDecodeError:
            pass


def _path_empty_host(native, path):
    host = native.NativeNodeHost.__new__(native.NativeNodeHost)
    for call in (lambda: host.open("n", "/r"), lambda: host.is_source, lambda: host.input_types, host.flush):
        try:
            call()
        except RuntimeError:
            pass
    host.close()


def _path_argument_errors(native, path):
    for args in [(path.encode(), "fixture"), (path,)]:
        try:
            native.NativeNodeHost(*args)
        except TypeError:
            pass


def _path_reinit(native, path):
    host = native.NativeNodeHost(path, "fixture")
    try:
        host.__init__(path, "fixture")
    except RuntimeError:
        pass


LEAK_PATHS = [_path_open_close, _path_destroyed_open, _path_failed_create, _path_failed_ports,
              _path_failed_open_close, _path_handshake_failure, _path_undecodable, _path_empty_host,
              _path_argument_errors, _path_reinit]


@pytest.mark.skipif(not DEBUG_INTERPRETER, reason="needs the debug interpreter's sys.gettotalrefcount")
@pytest.mark.parametrize("path_run", LEAK_PATHS, ids=lambda f: f.__name__[len("_path_"):])
def test_no_reference_leak(native, fixture_path, probe, path_run):
    runs = 50
    for _ in range(5):  # warm up caches, interned strings and lazily built type state
        path_run(native, fixture_path)
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(runs):
        path_run(native, fixture_path)
    gc.collect()
    growth = sys.gettotalrefcount() - before
    # A leak of one reference per run would add `runs`; allow a little noise.
    assert growth < runs // 2, f"{growth} references gained over {runs} runs"
