"""The benchmark's native nodes and the plain-Python nodes it holds them against give the same outputs."""

import contextlib
import gc
import importlib.util
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD, PACKAGE_ROOT, REPO, plugin_file_name

BENCH_PLUGIN_DIR = BUILD / "bench" / "plugins"
FIELDS = ("type", "sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id", "stream_id",
          "span_id", "created_ns")


@pytest.fixture(scope="module")
def bench():
    found = importlib.util.spec_from_file_location("bench_process", REPO / "bench" / "bench_process.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def bench_plugin():
    return str(BENCH_PLUGIN_DIR / plugin_file_name(BENCH_PLUGIN_DIR, "varnok_bench_nodes"))


def opened(plugin, node_type, **parameters):
    from varnok._native_plugin import NativeNodeHost

    host = NativeNodeHost(plugin, node_type, json.dumps(parameters))
    host.open("bench-test", str(BUILD))
    return host


def assert_same_message(native, python):
    assert type(native) is type(python)
    assert {name: getattr(native, name) for name in FIELDS} == {name: getattr(python, name) for name in FIELDS}
    assert bytes(native.payload) == bytes(python.payload)
    assert native.metadata == python.metadata


@pytest.mark.parametrize("mode", ["adopt", "copy"])
@pytest.mark.parametrize("ports", [1, 2, 4, 8])
def test_passthrough_matches_the_python_node_of_its_shape(bench, bench_plugin, ports, mode):
    inputs = bench.port_inputs(ports)
    for index, message in enumerate(inputs.values()):
        # Distinct per port, so a node that mixes up its ports is seen.
        message.payload = bytes([index]) * 64
        message.sequence = 100 + index
        message.trace_id = 1000 + index if index % 2 else f"trace-{index}"
    inputs["in0"].metadata = {"shared": True}
    host = opened(bench_plugin, "passthrough", ports=ports, mode=mode)
    native = host.process(inputs)
    python = bench.python_passthrough(ports).process(inputs)
    host.close()

    assert list(native) == list(python) == [f"out{i}" for i in range(ports)]
    for name in native:
        assert_same_message(native[name], python[name])
        # Both share the first input's metadata object, as the host does for every output.
        assert native[name].metadata is inputs["in0"].metadata is python[name].metadata


def peer_host(bench, name):
    """The bench's compiled peer `name` ("cython" or "cffi"), built as make bench builds it."""
    plugins = bench.Plugins(BUILD / "examples" / "plugins")
    missing = getattr(bench, f"build_{name}_host")(getattr(plugins, f"{name}_folder"))
    if missing is not None:
        pytest.skip(f"the {name} peer cannot be built here: {missing}")
    return getattr(bench, f"{name}_host_class")(plugins)


@pytest.fixture(scope="module")
def cython_host(bench, bench_plugin):
    return peer_host(bench, "cython")


@pytest.mark.parametrize("ports", [1, 4, 8])
def test_cython_peer_gives_what_the_module_gives(bench, bench_plugin, cython_host, ports):
    inputs = bench.port_inputs(ports)
    for index, message in enumerate(inputs.values()):
        message.payload = bytes([index]) * 64
        message.sequence = 100 + index
        message.trace_id = 1000 + index if index % 2 else f"trace-{index}"
    peer = cython_host(bench_plugin, "passthrough", json.dumps({"ports": ports}))
    peer.open("bench-test", str(BUILD))
    host = opened(bench_plugin, "passthrough", ports=ports)
    for _ in range(2):  # the peer reuses its records and pins: a second call must be as the first
        native, lean = host.process(inputs), peer.process(inputs)
        assert list(native) == list(lean) == [f"out{i}" for i in range(ports)]
        for name in native:
            assert_same_message(lean[name], native[name])
            assert lean[name].metadata is inputs["in0"].metadata
    # The adopted payloads hold the input buffers until the outputs go.
    del native, lean
    host.close()
    peer.close()


@pytest.fixture(scope="module")
def cffi_host(bench, bench_plugin):
    return peer_host(bench, "cffi")


@pytest.mark.parametrize("mode", ["adopt", "copy"])
@pytest.mark.parametrize("ports", [1, 8])
def test_cffi_peer_gives_what_the_module_gives(bench, bench_plugin, cffi_host, ports, mode):
    def inputs():
        made = bench.port_inputs(ports)
        for index, message in enumerate(made.values()):
            message.payload = bytearray([index]) * 64
            message.sequence = 100 + index
            message.trace_id = 1000 + index if index % 2 else f"trace-{index}"
            message.created_ns = 5
        return made

    # Each host gets inputs of its own, so what holds a payload is seen host by host.
    for_native, for_peer = inputs(), inputs()
    peer = cffi_host(bench_plugin, "passthrough", json.dumps({"ports": ports, "mode": mode}))
    peer.open("bench-test", str(BUILD))
    host = opened(bench_plugin, "passthrough", ports=ports, mode=mode)
    native, lean = host.process(for_native), peer.process(for_peer)
    assert list(native) == list(lean) == [f"out{i}" for i in range(ports)]
    for name in native:
        assert_same_message(lean[name], native[name])
        assert lean[name].metadata is for_peer["in0"].metadata
    del native
    payloads = [message.payload for message in for_peer.values()]
    # An adopted output holds its input's buffer (a bytearray cannot grow while exported) until
    # the output goes; a copied one never does.
    for payload in payloads:
        with pytest.raises(BufferError) if mode == "adopt" else contextlib.nullcontext():
            payload.append(0)
    del lean
    gc.collect()
    for payload in payloads:
        payload.append(0)
    host.close()
    peer.close()


@pytest.mark.parametrize("mode, still_exported", [("adopt", True), ("copy", False)])
def test_adopt_keeps_the_input_buffer_and_copy_lets_it_go(bench, bench_plugin, mode, still_exported):
    # A bytearray cannot be resized while a view of it is exported: an adopted output holds one.
    message = bench.make_message(64)
    message.payload = bytearray(message.payload)
    host = opened(bench_plugin, "passthrough", mode=mode)
    output = host.process({"in0": message})["out0"]
    host.close()
    if still_exported:
        with pytest.raises(BufferError):
            message.payload.append(0)
        del output
        message.payload.append(0)
    else:
        message.payload.append(0)
        assert bytes(output.payload) == bytes(range(64))


def test_source_flush_matches_the_python_source(bench, bench_plugin):
    host = opened(bench_plugin, "source", size=64)
    python = bench.PythonSource(64)
    for _ in range(3):
        native_outputs, python_outputs = host.flush(), python.flush()
        assert list(native_outputs) == list(python_outputs) == ["out"]
        assert_same_message(native_outputs["out"], python_outputs["out"])
    # process on the source emits the same next message.
    assert host.process({})["out"].sequence == 3
    host.close()


def chain(seed, rounds):
    state = (seed | 1) & 0xFFFFFFFFFFFFFFFF
    for _ in range(rounds):
        state ^= state >> 29
        state = (state * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        state ^= state >> 32
    return state.to_bytes(8, "little")


@pytest.mark.parametrize("rounds", [0, 1, 1000])
def test_cpu_bound_node_does_the_work_it_claims(bench, bench_plugin, rounds):
    message = bench.make_message(64)
    host = opened(bench_plugin, "cpu_bound", rounds=rounds)
    output = host.process({"in": message})["out"]
    host.close()
    assert bytes(output.payload) == chain(int.from_bytes(bytes(message.payload)[:8], "little"), rounds)
    assert [getattr(output, name) for name in FIELDS[1:-1]] == [getattr(message, name) for name in FIELDS[1:-1]]


@pytest.mark.parametrize(
    "files, manifest, platform, found",
    [
        (["odd-name.plugin"], {"varnok_bench_nodes": "odd-name.plugin"}, "linux", "odd-name.plugin"),
        (["libvarnok_bench_nodes.so"], None, "linux", "libvarnok_bench_nodes.so"),
        (["varnok_bench_nodes.dll"], None, "win32", "varnok_bench_nodes.dll"),
        (["libvarnok_bench_nodes.dll"], None, "win32", "libvarnok_bench_nodes.dll"),
        (["libvarnok_bench_nodes.dylib"], None, "darwin", "libvarnok_bench_nodes.dylib"),
        # A manifest without the target falls back to the platform's own name.
        (["libvarnok_bench_nodes.so"], {"other": "x.so"}, "linux", "libvarnok_bench_nodes.so"),
        (["libvarnok_bench_nodes.so"], None, "win32", None),
    ],
)
def test_plugin_file_lookup(bench, tmp_path, monkeypatch, files, manifest, platform, found):
    for name in files:
        (tmp_path / name).write_bytes(b"")
    if manifest is not None:
        (tmp_path / "plugin_files.json").write_text(json.dumps(manifest), encoding="utf-8")
    monkeypatch.setattr(sys, "platform", platform)
    if found is None:
        with pytest.raises(SystemExit, match="varnok_bench_nodes"):
            bench.plugin_file(tmp_path, "varnok_bench_nodes")
    else:
        assert bench.plugin_file(tmp_path, "varnok_bench_nodes") == tmp_path / found


def run_bench(*arguments):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    env.pop("VARNOK_BENCH_QUICK", None)
    return subprocess.run(
        [sys.executable, str(REPO / "bench" / "bench_process.py"), str(BUILD / "examples" / "plugins"), *arguments],
        capture_output=True, text=True, env=env, timeout=120, check=False,
    )


# Every row the benchmark prints and whether it has a goal; what the figures are is never asserted.
ROWS = [
    ("one port in and out, adopt, 64 B", True),
    ("2 ports in and out, adopt, 64 B", False),
    ("4 ports in and out, adopt, 64 B", True),
    ("8 ports in and out, adopt, 64 B", True),
    ("one port, against the Cython peer", True),
    ("4 ports, against the Cython peer", True),
    ("8 ports, against the Cython peer", True),
    ("one port, against the cffi peer", True),
    ("8 ports, against the cffi peer", True),
    ("each added port, 1 -> 8 ports", True),
    ("adopt, 64 KiB", True),
    ("adopt, 16 MiB", True),
    ("copy, 64 B", False),
    ("copy, 64 KiB, bandwidth", False),
    ("copy, 16 MiB, bandwidth", True),
    ("isolated, one port, 64 B", True),
    ("isolated, 4 ports, 64 B", True),
    ("isolated, copy 16 MiB", True),
    ("two isolated in a chain, copy 16 MiB", True),
    ("source flush, 64 B adopted", False),
    ("construction + destruction, one port", False),
    ("import of the module", False),
    ("4 threads on 4 hosts, CPU-bound node", True),
    ("4 threads, control: sha256 of 1 MiB", False),
    ("8 threads on 8 hosts, 64 B passthrough", False),
]


def test_benchmark_prints_every_row_against_its_goal():
    done = run_bench("--smoke", "--no-instructions")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    rows = ROWS + ([("resident growth over 10,000 calls", True)] if sys.platform.startswith("linux") else [])
    if any(line.startswith("Cython peer: not measured") for line in lines):
        # No Cython here (or it cannot build, as under the sanitizers): its rows show no result.
        for label in [label for label, _ in rows if "Cython peer" in label]:
            [line] = [line for line in lines if line.startswith(label + " ")]
            assert "(not built)" in line and not line.endswith("MET"), line
        rows = [(label, has_goal) for label, has_goal in rows if "Cython peer" not in label]
    if any(line.startswith("cffi peer: not measured") for line in lines):
        for label in [label for label, _ in rows if "cffi peer" in label]:
            [line] = [line for line in lines if line.startswith(label + " ")]
            assert "(not built)" in line and not line.endswith("MET"), line
        rows = [(label, has_goal) for label, has_goal in rows if "cffi peer" not in label]
    for label, has_goal in rows:
        [line] = [line for line in lines if line.startswith(label + " ")]
        if has_goal:
            assert line.endswith(" MET"), line  # "MET" or "NOT MET"
        else:
            assert " none" in line and not line.endswith("MET"), line
    [summary] = [line for line in lines if line.startswith("goals: ")]
    counts = re.match(r"goals: (\d+) met, (\d+) not met", summary)
    assert counts and int(counts[1]) + int(counts[2]) == sum(has_goal for _, has_goal in rows), summary


@pytest.mark.parametrize(
    "arguments, status, error",
    [
        # The counted child of the instruction counts runs a case and prints nothing.
        (["--count", "adopt 4 ports", "3", "2"], 0, ""),
        (["--count", "native flush", "3", "2"], 0, ""),
        (["--profile", "no such case"], 1, "no case 'no such case'"),
    ],
)
def test_benchmark_child_and_profile_arguments(arguments, status, error):
    done = run_bench(*arguments)
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    assert error in done.stderr
