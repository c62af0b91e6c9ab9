"""The isolated node: a node served by a runner process behind the proxy plugin, its faults turned into failed calls, nothing left behind."""

import ctypes
import gc
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD, EXAMPLE_PLUGIN_DIR, PACKAGE_ROOT, REPO, plugin_file_name, plugin_path
from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message
from varnok.native_isolation import isolated_parameters, proxy_library

LOST = "Plugin C ABI 2.0 call failed with status -10001: "
NOT_STARTED = "Plugin C ABI 2.0 call failed with status -10002: "
RESTARTED = "; a new process was started and opened again: the node's state was lost"
BENCH_PLUGIN_DIR = BUILD / "bench" / "plugins"
RUNNER_NAME = "varnok-node-run"  # the kernel keeps 15 bytes of a program's name


# What the suite's interpreter was started with, before the fixture below takes it from runners.
PRELOAD = os.environ.get("LD_PRELOAD")


@pytest.fixture(autouse=True)
def _runners_report_signals(monkeypatch):
    # Under make sanitize, a runner's own sanitizers would turn a plugin's crash (a store through
    # a null pointer) into an exit of their own and report what the fault plugins leak on
    # purpose; runners inherit these settings, so they end by the plugin's signal as elsewhere.
    if "ASAN_OPTIONS" in os.environ:
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":handle_segv=0:detect_leaks=0")
    if "UBSAN_OPTIONS" in os.environ:
        monkeypatch.setenv("UBSAN_OPTIONS", os.environ["UBSAN_OPTIONS"] + ":halt_on_error=0")
    # Under make tsan the interpreter runs with ThreadSanitizer's shared runtime preloaded; the
    # runner, built with the sanitizer, carries its own, and a second one would crash it at start.
    if os.environ.get("VARNOK_TSAN"):
        monkeypatch.delenv("LD_PRELOAD", raising=False)
        monkeypatch.setenv("TSAN_OPTIONS", os.environ.get("TSAN_OPTIONS", "") + ":handle_segv=0:handle_abort=0")


def example(target, folder=EXAMPLE_PLUGIN_DIR):
    return str(folder / plugin_file_name(folder, target))


def fault_host(parameters, **options):
    return NativeNodeHost(proxy_library(), "fault", isolated_parameters(plugin_path("fault_nodes"), parameters,
                                                                        **options))


def message(payload=b"abcd" * 16, sequence=1):
    return Message("bytes", payload, sequence=sequence, timestamp_ns=20833, trace_id=42, pipeline_id="p",
                   run_id="r", source_id="s", stream_id="st", span_id="sp")


# ---------------------------------------------------------------------------------------------
# What the framework's process holds, seen from /proc
# ---------------------------------------------------------------------------------------------

def child_pids():
    """Every child of this process (any thread's), zombies included."""
    pids = set()
    for children in pathlib.Path("/proc/self/task").glob("*/children"):
        pids.update(int(pid) for pid in children.read_text().split())
    return pids


def runner_pids():
    found = set()
    for pid in child_pids():
        try:
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == RUNNER_NAME:
                found.add(pid)
        except FileNotFoundError:
            pass
    return found


def seqpacket_sockets():
    """The inodes of Unix sequenced-packet sockets (type 5), the kind a node's channel is."""
    lines = pathlib.Path("/proc/self/net/unix").read_text().splitlines()[1:]
    return {f"socket:[{fields[6]}]" for fields in (line.split() for line in lines) if fields[4] == "0005"}


def held_resources():
    """The runners, the shared-memory, channel and process descriptors, and the segment mappings."""
    descriptors = []
    channels = seqpacket_sockets()
    for fd in pathlib.Path("/proc/self/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        if "varnok-isolated" in target or target in channels or "pidfd" in target:
            descriptors.append(target)
    mappings = [line for line in pathlib.Path("/proc/self/maps").read_text().splitlines() if "varnok-isolated" in line]
    return {"children": sorted(child_pids()), "descriptors": sorted(descriptors), "mappings": len(mappings)}


@pytest.fixture
def nothing_left():
    """Asserts that the test left no child process, descriptor or mapping of its nodes behind."""
    gc.collect()
    before = held_resources()
    yield
    gc.collect()
    assert held_resources() == before


def wait_until(condition, what, limit_s=30):
    """Waits for `condition`, failing after `limit_s` (a bound against a hang, not a timing check)."""
    deadline = time.monotonic() + limit_s
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.005)


def blocked_in_pause(pid):
    """Whether the main thread of `pid` is blocked in pause() (x86-64 system call 34)."""
    try:
        return pathlib.Path(f"/proc/{pid}/syscall").read_text().split()[0] == "34"
    except (FileNotFoundError, IndexError, PermissionError):
        return False


# ---------------------------------------------------------------------------------------------
# Faults: each a failed call with a text that names it, the framework's process unharmed
# ---------------------------------------------------------------------------------------------

def drive(host, until):
    """open, process, process, flush, close in that order, up to and including `until`."""
    steps = [("open", lambda: host.open("n", "/tmp")), ("process", lambda: host.process({"in": message()})),
             ("process 2", lambda: host.process({"in": message(sequence=2)})), ("flush", host.flush),
             ("close", host.close)]
    for name, step in steps:
        step()
        if name == until:
            return


FAULTS = [
    pytest.param({"fault_in": "open"}, {}, None, "signal 11 (SIGSEGV) during open call 1", id="segv-in-open"),
    pytest.param({"fault_in": "process", "fault_call": 2}, {}, "process",
                 "signal 11 (SIGSEGV) during process call 2", id="segv-in-second-process"),
    pytest.param({"fault_in": "flush"}, {}, "process 2", "signal 11 (SIGSEGV) during flush call 1",
                 id="segv-in-flush"),
    pytest.param({"fault_in": "close"}, {}, "flush", "signal 11 (SIGSEGV) during close call 1", id="segv-in-close"),
    pytest.param({"fault_in": "process", "fault": "abort_thread"}, {}, "open",
                 "signal 6 (SIGABRT) during process call 1", id="abort-on-a-plugin-thread"),
    pytest.param({"fault_in": "process", "fault": "exit0"}, {}, "open", "exit status 0 during process call 1",
                 id="exit-0-in-process"),
]


@pytest.mark.parametrize("parameters, options, before, ended", FAULTS)
def test_a_fault_fails_the_call_and_every_later_call_with_its_text(parameters, options, before, ended,
                                                                   nothing_left):
    host = fault_host(parameters, **options)
    if before is not None:
        drive(host, before)
    call = {"open": lambda: host.open("n", "/tmp"), "process": lambda: host.process({"in": message()}),
            "flush": host.flush, "close": host.close}[parameters["fault_in"]]
    expected = LOST + "the node's process ended with " + ended
    with pytest.raises(RuntimeError) as failed:
        call()
    assert str(failed.value) == expected
    with pytest.raises(RuntimeError) as later:
        host.process({"in": message()})
    assert str(later.value) == expected
    assert not runner_pids()
    del host, failed, later


def test_a_call_past_call_timeout_s_ends_the_node_process(nothing_left):
    host = fault_host({"fault_in": "process", "fault": "hang"}, call_timeout_s=0.25)
    with pytest.raises(RuntimeError) as failed:
        host.process({"in": message()})
    assert str(failed.value) == (LOST + "the node's process was ended after process call 1 ran longer than "
                                 "call_timeout_s (0.25 s)")
    assert not runner_pids()
    with pytest.raises(RuntimeError, match="ran longer than"):
        host.flush()
    del host, failed


def test_a_runner_killed_from_outside_fails_the_next_call(nothing_left):
    host = fault_host({})
    host.process({"in": message()})
    (runner,) = runner_pids()
    os.kill(runner, signal.SIGKILL)
    with pytest.raises(RuntimeError) as failed:
        host.process({"in": message()})
    assert str(failed.value) == LOST + "the node's process ended with signal 9 (SIGKILL) during process call 2"
    del host, failed


def test_a_runner_the_framework_reaped_itself_is_not_signalled_again(nothing_left):
    host = fault_host({})
    (runner,) = runner_pids()
    os.kill(runner, signal.SIGKILL)
    os.waitpid(runner, 0)  # as a framework's own os.wait() would
    with pytest.raises(RuntimeError) as failed:
        host.process({"in": message()})
    assert str(failed.value) == LOST + "the node's process ended with an unknown status during process call 1"
    del host, failed


def test_a_crash_in_destroy_leaves_the_framework_running(nothing_left):
    host = fault_host({"fault_in": "destroy"})
    host.process({"in": message()})
    del host
    gc.collect()
    assert not runner_pids()


def test_restart_on_crash_makes_a_new_process_opened_again(nothing_left):
    host = fault_host({}, restart="on-crash")
    host.open("n", "/tmp")
    (first,) = runner_pids()
    os.kill(first, signal.SIGKILL)
    with pytest.raises(RuntimeError) as failed:
        host.process({"in": message()})
    assert str(failed.value) == (LOST + "the node's process ended with signal 9 (SIGKILL) during process call 1"
                                 + RESTARTED)
    (second,) = runner_pids()
    assert second != first
    out = host.process({"in": message(b"after")})["out"]
    # The new process's node was opened as the lost one was.
    assert (bytes(out.payload), out.source_id) == (b"after", "n")
    host.close()
    del host, failed, out


def test_payloads_the_framework_holds_outlive_the_node_process(nothing_left):
    host = fault_host({"fault_in": "process", "fault_call": 2})
    out = host.process({"in": message(b"kept bytes")})["out"]
    with pytest.raises(RuntimeError, match="SIGSEGV"):
        host.process({"in": message()})
    assert not runner_pids()
    del host
    gc.collect()
    assert bytes(out.payload) == b"kept bytes"
    view = memoryview(out.payload)
    del out
    assert view.tobytes() == b"kept bytes"
    view.release()


PARENT_SCRIPT = """
import os, pathlib, signal, sys, threading, time
sys.path[:0] = [{package!r}]
from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message
from varnok.native_isolation import isolated_parameters, proxy_library
if os.environ.get("VARNOK_TSAN"):
    del os.environ["LD_PRELOAD"]  # for the runner, as the suite's fixture does
host = NativeNodeHost(proxy_library(), "fault",
                      isolated_parameters({plugin!r}, {{"fault_in": "process", "fault": "hang"}}))
(runner,) = [int(pid) for children in pathlib.Path("/proc/self/task").glob("*/children")
             for pid in children.read_text().split()]
threading.Thread(target=host.process, args=({{"in": Message("bytes", b"x")}},), daemon=True).start()
print(runner, flush=True)
while pathlib.Path(f"/proc/{{runner}}/syscall").read_text().split()[0] != "34":
    time.sleep(0.001)
{ending}
"""


@pytest.mark.parametrize("ending", ["os._exit(0)", "os.kill(os.getpid(), signal.SIGKILL)"],
                         ids=["parent-exits", "parent-killed"])
def test_the_runner_ends_with_the_frameworks_process(ending):
    script = PARENT_SCRIPT.format(package=str(PACKAGE_ROOT), plugin=plugin_path("fault_nodes"), ending=ending)
    environment = dict(os.environ, **({"LD_PRELOAD": PRELOAD} if os.environ.get("VARNOK_TSAN") else {}))
    parent = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=environment)
    runner = int(parent.stdout.split()[0])
    wait_until(lambda: not pathlib.Path(f"/proc/{runner}").exists() or
               pathlib.Path(f"/proc/{runner}/stat").read_text().split()[2] == "Z", "the runner to end")


def test_a_thousand_nodes_made_used_and_destroyed_leave_nothing(nothing_left):
    for cycle in range(1000):
        host = fault_host({})
        assert bytes(host.process({"in": message(b"%d" % cycle)})["out"].payload) == b"%d" % cycle
        del host


def futex_wake(address):
    """FUTEX_WAKE (x86-64 system call 202, operation 1) on a shared futex word at `address`."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    return libc.syscall(ctypes.c_long(202), ctypes.c_void_p(address), ctypes.c_int(1), ctypes.c_int(1),
                        ctypes.c_void_p(0), ctypes.c_void_p(0), ctypes.c_int(0))


def test_a_wake_with_no_call_behind_it_is_not_taken_for_a_call(nothing_left):
    # A futex wait also ends on a wake that rings nothing: a signal, or the wake of a ring the
    # runner already answered that reaches it only in its next wait (the ringer bumps the word,
    # then wakes). Taken for a call, the runner would serve the last request again, and every
    # later call would get the answer of the one before it.
    host = fault_host({})
    assert bytes(host.process({"in": message(b"first")})["out"].payload) == b"first"
    (runner,) = runner_pids()
    base = next(int(line.split("-")[0], 16) for line in pathlib.Path("/proc/self/maps").read_text().splitlines()
                if "varnok-isolated-node" in line and line.split()[2] == "00000000")
    request_seq, request_sleeping = base + 128, base + 132  # the request doorbell: the segment's third line

    def switches():
        status = pathlib.Path(f"/proc/{runner}/task/{runner}/status").read_text()
        return int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))

    def asleep():
        return (ctypes.c_uint32.from_address(request_sleeping).value == 1 and
                pathlib.Path(f"/proc/{runner}/syscall").read_text().split()[0] == "202")

    wait_until(asleep, "the runner to sleep")
    before = switches()
    assert futex_wake(request_seq) == 1  # the runner was woken with no call waiting
    # Whatever the runner makes of the wake, it has done it once it sleeps again.
    wait_until(lambda: switches() > before and asleep(), "the runner to sleep again")
    for payload in (b"second", b"third", b"fourth"):
        outputs = host.process({"in": message(payload)})
        assert {port: bytes(output.payload) for port, output in outputs.items()} == {"out": payload}
    del host


# ---------------------------------------------------------------------------------------------
# The same results in process and isolated
# ---------------------------------------------------------------------------------------------

FIELDS = ("type", "sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id", "stream_id",
          "span_id", "metadata", "created_ns")


def described(outputs):
    """Every field of every output, the payload as bytes (None when empty), trace id with its type."""
    result = {}
    for port, out in outputs.items():
        fields = {name: getattr(out, name) for name in FIELDS}
        fields["trace_id"] = (type(out.trace_id).__name__, out.trace_id)
        fields["payload"] = bytes(out.payload) if out.payload.nbytes else None
        result[port] = fields
    return result


def run_node(host, calls):
    results = []
    for call in calls:
        if call == "flush":
            results.append(described(host.flush()))
        else:
            results.append(described(host.process(call)))
    return results


def f32(values):
    import array
    return array.array("f", values)


def audio(values, sequence):
    return Message("audio/f32", f32(values), sequence=sequence, timestamp_ns=sequence * 1000, trace_id=sequence,
                   pipeline_id="pipe", run_id="run", source_id="src", stream_id="stream", span_id="span",
                   metadata={"k": sequence})


def fixture_lib():
    return plugin_path("fixture_plugin")


SAME_RESULTS = [
    pytest.param(lambda: example("varnok_example_signal"), "gain", '{"gain": 0.5}',
                 [{"in": audio([1.0, -2.0, 0.25], i)} for i in range(3)], id="example-gain"),
    pytest.param(lambda: example("varnok_example_signal"), "pattern_source", '{"block": 16}',
                 ["flush", "flush", "flush"], id="example-pattern-source"),
    pytest.param(lambda: example("varnok_example_stream"), "passthrough", "{}",
                 [{"in": message(b"x" * n, n)} for n in (1, 64, 70000)], id="example-passthrough"),
    pytest.param(lambda: example("varnok_example_stream"), "checksum_sink", "{}",
                 [{"in": message(b"abc", 1)}, {"in": message(b"defg", 2)}, "flush"], id="example-checksum-sink"),
    pytest.param(lambda: example("varnok_bench_nodes", BENCH_PLUGIN_DIR), "passthrough",
                 '{"ports": 4, "mode": "adopt"}',
                 [{f"in{p}": message(bytes([p]) * 64, p) for p in range(4)}], id="bench-passthrough-4-adopt"),
    pytest.param(lambda: example("varnok_bench_nodes", BENCH_PLUGIN_DIR), "passthrough",
                 '{"ports": 2, "mode": "copy"}',
                 [{f"in{p}": message(bytes([p]) * 3000, p) for p in range(2)}], id="bench-passthrough-2-copy"),
    pytest.param(lambda: example("varnok_bench_nodes", BENCH_PLUGIN_DIR), "source", '{"size": 100}',
                 ["flush", "flush"], id="bench-source"),
    pytest.param(fixture_lib, "fixture",
                 '{"mode": "passthrough", "inputs": "name=in,type=bytes", "outputs": "name=out,type=bytes"}',
                 [{"in": message(b"p" * 5, 5)}], id="fixture-passthrough-copy"),
    pytest.param(fixture_lib, "fixture",
                 '{"mode": "passthrough", "adopt": true, "emit_thread": true, '
                 '"inputs": "name=in,type=bytes", "outputs": "name=out,type=bytes"}',
                 [{"in": message(b"q" * 9, 9)}], id="fixture-passthrough-adopt-from-a-thread"),
    pytest.param(fixture_lib, "fixture",
                 '{"mode": "source", "count": 3, "payload": "tick", "adopt": true, "flush_count": 2, '
                 '"outputs": "name=out,type=text/plain"}',
                 [{}, "flush"], id="fixture-source"),
    pytest.param(lambda: plugin_path("fault_nodes"), "fault", "{}", [{"in": message(b"", 1)}],
                 id="fault-node-empty-payload"),
]


@pytest.mark.parametrize("library, node_type, parameters, calls", SAME_RESULTS)
def test_every_output_field_is_the_same_in_process_and_isolated(library, node_type, parameters, calls):
    in_process = NativeNodeHost(library(), node_type, parameters)
    isolated = NativeNodeHost(proxy_library(), node_type, isolated_parameters(library(), parameters))
    assert (isolated.input_types, isolated.output_types, isolated.input_memory, isolated.output_memory,
            isolated.optional_inputs, isolated.is_source) == (
        in_process.input_types, in_process.output_types, in_process.input_memory, in_process.output_memory,
        in_process.optional_inputs, in_process.is_source)
    in_process.open("node", "/tmp/run", "cpu")
    isolated.open("node", "/tmp/run", "cpu")
    assert run_node(isolated, calls) == run_node(in_process, calls)
    isolated.close()
    in_process.close()


SAME_FAILURES = [
    pytest.param(fixture_lib, "fixture", '{"status_open": 5, "last_error": "open refused"}', "open",
                 id="open-status-with-last-error"),
    pytest.param(fixture_lib, "fixture", '{"status_open": -3}', "open", id="open-status-without-text"),
    pytest.param(fixture_lib, "fixture",
                 '{"mode": "passthrough", "status": 7, "last_error": "no", "inputs": "name=in,type=bytes"}',
                 "process", id="process-status-with-last-error"),
    pytest.param(fixture_lib, "no_such_type", "{}", "create", id="create-refused"),
    pytest.param(fixture_lib, "fixture", '{"inputs": "name=in"}', "create", id="port-without-type"),
    pytest.param(fixture_lib, "fixture", '{"outputs": "name=out,type=t,memory=warp"}', "create",
                 id="unknown-memory-domain"),
    pytest.param(fixture_lib, "fixture", '{"inputs": "status=12", "last_error": "port"}', "create",
                 id="port-query-status"),
    pytest.param(lambda: checker_faults(), "emit_null_trace_id", "{}", "process", id="emit-null-trace-id"),
    pytest.param(lambda: checker_faults(), "emit_short_message", "{}", "process", id="emit-short-message"),
]


def checker_faults():
    folder = BUILD / "tests" / "plugins" / "checker"
    return str(folder / plugin_file_name(folder, "checker_faults"))


def failure_of(make, call):
    try:
        host = make()
        if call == "open":
            host.open("n", "/tmp")
        elif call == "process":
            host.process({"in": message()})
    except RuntimeError as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{call} did not fail")


@pytest.mark.parametrize("library, node_type, parameters, call", SAME_FAILURES)
def test_a_failure_of_the_real_plugin_has_the_same_text_isolated(library, node_type, parameters, call):
    in_process = failure_of(lambda: NativeNodeHost(library(), node_type, parameters), call)
    isolated = failure_of(
        lambda: NativeNodeHost(proxy_library(), node_type, isolated_parameters(library(), parameters)), call)
    assert isolated == in_process


HANDSHAKE_FAILURES = [
    pytest.param("fixture_no_version", "Missing Plugin C ABI 2.0 symbol: varnok_plugin_abi_version_v2",
                 id="missing-version-symbol"),
    pytest.param("fixture_version_1_0", "Varnok Plugin C ABI 2.0 version mismatch", id="version-mismatch"),
    pytest.param("fixture_features_0b", "Plugin C ABI 2.0 does not provide the required stable features",
                 id="missing-features"),
    pytest.param("fixture_no_create", "Missing Plugin C ABI 2.0 symbol: varnok_plugin_create_v2",
                 id="missing-create-symbol"),
]


@pytest.mark.parametrize("target, text", HANDSHAKE_FAILURES)
def test_a_handshake_failure_reaches_the_host_with_the_hosts_text_and_detail(target, text, nothing_left):
    with pytest.raises(RuntimeError) as in_process:
        NativeNodeHost(plugin_path(target), "fixture")
    assert str(in_process.value) == text
    with pytest.raises(RuntimeError) as isolated:
        NativeNodeHost(proxy_library(), "fixture", isolated_parameters(plugin_path(target)))
    notes = getattr(in_process.value, "__notes__", [])
    assert str(isolated.value) == NOT_STARTED + text + "".join(f" ({note})" for note in notes)
    del in_process, isolated


@pytest.mark.parametrize("parameters, reason", [
    pytest.param("[]", "expected a JSON object", id="not-an-object"),
    pytest.param('{"node_type": "x"}', "'library' and 'node_type' are required", id="no-library"),
    pytest.param('{"library": "x", "restart": "always"}', "'restart' must be \"never\" or \"on-crash\"",
                 id="bad-restart"),
    pytest.param('{"library": "x", "colour": 1}', "unknown member 'colour'", id="unknown-member"),
])
def test_bad_proxy_parameters_are_reported_at_construction(parameters, reason):
    with pytest.raises(RuntimeError) as failed:
        NativeNodeHost(proxy_library(), "gain", parameters)
    assert str(failed.value) == NOT_STARTED + "isolated node parameters are invalid: " + reason


def test_the_load_failure_names_the_missing_library(nothing_left):
    with pytest.raises(RuntimeError) as failed:
        NativeNodeHost(proxy_library(), "gain", isolated_parameters("/nonexistent/libgain.so"))
    assert str(failed.value).startswith(NOT_STARTED + "LoadLibrary failed (/nonexistent/libgain.so: cannot open")
    del failed


# ---------------------------------------------------------------------------------------------
# Payloads in shared memory
# ---------------------------------------------------------------------------------------------

class _Buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


_get_buffer = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(_Buffer), ctypes.c_int)(
    ("PyObject_GetBuffer", ctypes.pythonapi))
_release_buffer = ctypes.PYFUNCTYPE(None, ctypes.POINTER(_Buffer))(("PyBuffer_Release", ctypes.pythonapi))


def address_of(view):
    """The address of a buffer's first byte."""
    buffer = _Buffer()
    assert _get_buffer(view, ctypes.byref(buffer), 0) == 0
    try:
        return buffer.buf
    finally:
        _release_buffer(ctypes.byref(buffer))


def mapping_of(address):
    """The path of the mapping of /proc/self/maps that holds `address`."""
    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        parts = line.split(maxsplit=5)
        start, end = (int(value, 16) for value in parts[0].split("-"))
        if start <= address < end:
            return parts[5] if len(parts) == 6 else ""
    return None


@pytest.mark.parametrize("size", [64, 3 << 20, 40 << 20], ids=["64-B-in-the-ring", "3-MiB-in-the-ring",
                                                              "40-MiB-in-a-mapping-of-its-own"])
def test_an_emitted_payload_is_a_view_of_shared_memory(size, nothing_left):
    host = fault_host({})
    payload = (bytes(range(256)) * (size // 256 + 1))[:size]
    out = host.process({"in": message(payload)})["out"]
    assert bytes(out.payload) == payload
    name = "varnok-isolated-node" if size < 32 << 20 else "varnok-isolated-payload"
    assert mapping_of(address_of(out.payload)).startswith(f"/memfd:{name}")
    del host, out


@pytest.mark.parametrize("size", [64, 40 << 20], ids=["64-B", "40-MiB"])
def test_a_chain_of_isolated_nodes_passes_a_shared_payload_by_reference(size, nothing_left):
    bench = example("varnok_bench_nodes", BENCH_PLUGIN_DIR)
    first, second = (NativeNodeHost(proxy_library(), "passthrough", isolated_parameters(bench, '{"mode": "copy"}'))
                     for _ in range(2))
    payload = b"\x5a" * size
    middle = first.process({"in0": message(payload)})["out0"]
    last = second.process({"in0": middle})["out0"]
    # The second node's output is the first one's bytes: not copied again on the way.
    assert address_of(last.payload) == address_of(middle.payload)
    assert bytes(last.payload) == payload
    del first, second, middle, last


@pytest.mark.parametrize("library, node_type, port, make", [
    # The passthrough emits its input's bytes: the output refers to the input ring's block.
    pytest.param(lambda: plugin_path("fault_nodes"), "fault", "in", lambda n: message(bytes([n % 256]) * 8192),
                 id="input-ring"),
    # gain emits bytes of its own: the runner copies them into the output ring.
    pytest.param(lambda: example("varnok_example_signal"), "gain", "in", lambda n: audio([float(n)] * 2048, n),
                 id="output-ring"),
])
def test_blocks_the_framework_gave_back_are_used_again(library, node_type, port, make, nothing_left):
    # 2,000 payloads of 8 KiB through rings of 1 MiB: each fits only once the earlier ones are free.
    host = NativeNodeHost(proxy_library(), node_type, json.dumps({"library": library(), "ring_mib": 1}))
    for cycle in range(2000):
        out = next(iter(host.process({port: make(cycle)}).values()))
        assert mapping_of(address_of(out.payload)).startswith("/memfd:varnok-isolated-node"), cycle
        del out
    del host


@pytest.mark.parametrize("hold, distinct", [
    # The node lets go of its input during the call: once the framework drops the output that
    # refers to it, the block is free and the next input takes the same place.
    pytest.param(None, 1, id="let-go-in-the-call"),
    # The node keeps every input: no block it holds is used again, so each input lands after the last.
    pytest.param("forever", 4, id="held-by-the-node"),
])
def test_an_input_block_is_used_again_only_once_the_node_let_go_of_it(hold, distinct, nothing_left):
    parameters = {"mode": "passthrough", "adopt": True, "inputs": "name=in,type=bytes",
                  "outputs": "name=out,type=bytes"}
    if hold is not None:
        parameters["hold"] = hold
    host = NativeNodeHost(proxy_library(), "fixture", json.dumps({"library": fixture_lib(), "parameters": parameters}))
    addresses = []
    for cycle in range(4):
        out = host.process({"in": message(bytes([cycle]) * 64, cycle)})["out"]
        assert bytes(out.payload) == bytes([cycle]) * 64
        addresses.append(address_of(out.payload))
        del out
    assert len(set(addresses)) == distinct, [hex(address) for address in addresses]
    del host


def test_a_chain_of_isolated_nodes_reuses_the_first_nodes_ring(nothing_left):
    # 600 KiB payloads through rings of 1 MiB: the first node has room for its next input only if
    # the second gave the last one back when the framework dropped the second's output.
    bench = example("varnok_bench_nodes", BENCH_PLUGIN_DIR)
    first, second = (NativeNodeHost(proxy_library(), "passthrough", json.dumps(
        {"library": bench, "parameters": {"mode": "copy"}, "ring_mib": 1})) for _ in range(2))
    for cycle in range(50):
        middle = first.process({"in0": message(bytes([cycle]) * (600 << 10))})["out0"]
        assert mapping_of(address_of(middle.payload)).startswith("/memfd:varnok-isolated-node"), cycle
        last = second.process({"in0": middle})["out0"]
        assert address_of(last.payload) == address_of(middle.payload)
        del middle, last
    del first, second


def test_calls_from_several_threads_on_one_node_each_get_their_own_outputs(nothing_left):
    import threading

    host = fault_host({})
    barrier, wrong = threading.Barrier(4), []

    def drive(thread):
        barrier.wait()
        for n in range(300):
            payload = b"%d-%d-" % (thread, n) * 50
            out = host.process({"in": message(payload, sequence=n)})["out"]
            if bytes(out.payload) != payload or out.sequence != n:
                wrong.append((thread, n))

    threads = [threading.Thread(target=drive, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []
    del host


LONG_TEXTS = {"pipeline_id": "p" * 1024, "run_id": "r" * 1024, "source_id": "s" * 1024, "stream_id": "t" * 1024,
              "trace_id": "x" * 1024, "span_id": "y" * 1024}


@pytest.mark.parametrize("library, node_type, parameters, inputs, opened_as", [
    # 60,000 emissions of empty texts: the records alone fill the reply area many times over.
    pytest.param(fixture_lib, "fixture",
                 '{"mode": "source", "count": 60000, "payload": "%s", "outputs": "name=out,type=t"}' % ("x" * 200),
                 {}, None, id="records"),
    # 3,000 emissions of the input's 6 KiB of texts each, passed on where they are.
    pytest.param(lambda: plugin_path("fault_nodes"), "fault", '{"repeat": 3000}',
                 {"in": Message("bytes", b"data", sequence=5, **LONG_TEXTS)}, None, id="texts"),
    # The same with a source_id of 6 KiB of the node's own (its open name): the texts copied
    # into the reply area fill it too.
    pytest.param(lambda: plugin_path("fault_nodes"), "fault", '{"repeat": 3000}',
                 {"in": Message("bytes", b"data", sequence=5, **LONG_TEXTS)}, "n" * 6144, id="own-texts"),
])
def test_many_outputs_in_one_call_are_forwarded_in_order(library, node_type, parameters, inputs, opened_as,
                                                         nothing_left, tmp_path):
    in_process = NativeNodeHost(library(), node_type, parameters)
    isolated = NativeNodeHost(proxy_library(), node_type, isolated_parameters(library(), parameters))
    if opened_as is not None:
        in_process.open(opened_as, str(tmp_path))
        isolated.open(opened_as, str(tmp_path))
    expected = described(in_process.process(inputs))
    assert described(isolated.process(inputs)) == expected
    del in_process, isolated


def test_many_emitted_payloads_with_mappings_of_their_own_in_one_call(nothing_left):
    # 400 payloads of 64 KiB, 1 MiB rings: once the output ring is full, each payload has a
    # mapping of its own, whose descriptor waits on the channel until the proxy reads its batch.
    # call_timeout_s only bounds a runner that blocks on a full channel.
    parameters = '{"repeat": 400, "emit_bytes": 65536}'
    proxy_parameters = json.loads(isolated_parameters(plugin_path("fault_nodes"), parameters, call_timeout_s=60))
    proxy_parameters["ring_mib"] = 1
    in_process = NativeNodeHost(plugin_path("fault_nodes"), "fault", parameters)
    isolated = NativeNodeHost(proxy_library(), "fault", json.dumps(proxy_parameters))
    inputs = {"in": message()}
    expected = described(in_process.process(inputs))
    assert described(isolated.process(inputs)) == expected
    del in_process, isolated


# ---------------------------------------------------------------------------------------------
# The checker, on the proxy
# ---------------------------------------------------------------------------------------------

def run_checker(library, node_type, parameters):
    checker = BUILD / "tools" / "plugin_check" / "varnok-plugin-check"
    result = subprocess.run([checker, "--timeout", "60", library, node_type, parameters], capture_output=True,
                            text=True, timeout=600)
    return result.returncode, result.stdout


@pytest.mark.parametrize("library, node_type, parameters", [
    pytest.param(lambda: example("varnok_example_signal"), "gain", '{"gain": 0.5}', id="gain"),
    pytest.param(lambda: example("varnok_example_signal"), "pattern_source", "{}", id="pattern-source"),
    pytest.param(lambda: example("varnok_example_stream"), "checksum_sink", "{}", id="checksum-sink"),
    pytest.param(lambda: example("varnok_example_stream"), "passthrough", "{}", id="passthrough"),
])
def test_the_checker_passes_the_proxy_around_a_good_plugin(library, node_type, parameters):
    status, report = run_checker(proxy_library(), node_type, isolated_parameters(library(), parameters))
    assert status == 0, report
    summary = re.search(r"^summary: (\d+) checks, (\d+) passed, 0 failed, 0 skipped$", report, re.MULTILINE)
    assert summary and summary[1] == summary[2], report


@pytest.mark.parametrize("node_type, text", [
    pytest.param("emit_short_message", "plugin emitted an invalid message structure", id="short-message"),
    pytest.param("crash", "the node's process ended with signal 11 (SIGSEGV) during process call", id="crash"),
])
def test_the_checker_reports_what_the_runner_found_in_a_bad_plugin(node_type, text):
    status, report = run_checker(proxy_library(), node_type, isolated_parameters(checker_faults()))
    assert status == 1
    assert text in report


def test_the_kit_installs_both_and_its_package_names_them(tmp_path):
    prefix = tmp_path / "prefix"
    for component in ("plugin_sdk", "isolated_node"):
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", component], check=True,
                       capture_output=True, timeout=300)
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(uses_isolation LANGUAGES C)\n"
        "find_package(VarnokPluginAbi REQUIRED)\n"
        "file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/found.txt CONTENT "
        "\"$<TARGET_FILE:varnok::isolated_node_proxy>\\n$<TARGET_FILE:varnok::isolated_node_runner>\\n\")\n",
        encoding="utf-8")
    subprocess.run(["cmake", "-S", project, "-B", project / "build", f"-DCMAKE_PREFIX_PATH={prefix}"], check=True,
                   capture_output=True, timeout=300)
    proxy, runner = (project / "build" / "found.txt").read_text(encoding="utf-8").split()
    assert pathlib.Path(proxy) == prefix / "lib" / "varnok" / "libvarnok_proxy.so"
    assert pathlib.Path(runner) == prefix / "lib" / "varnok" / "varnok-node-runner"
    assert os.access(runner, os.X_OK)
