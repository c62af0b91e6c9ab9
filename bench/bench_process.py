"""Benchmark: NativeNodeHost.process() and flush() per call against plain-Python nodes, memcpy and one thread, each row against its goal."""

# Every ratio is taken between cases measured in the same run: timed cases run in interleaved
# rounds (each round times every case once), and each case's figure is its median over the
# rounds, so drift of the machine hits all cases alike. Where valgrind is found, every row also
# gets instructions per call: each case runs under callgrind twice, with N and with 2N calls
# after the same warm-up, and the difference over N calls (less that of an empty loop) is what
# one call costs; startup, imports and the plugin load cancel out.
#
#   bench_process.py <build>/examples/plugins [--quick] [--no-instructions]
#
# VARNOK_BENCH_QUICK=1 is --quick (fewer and shorter rounds, fewer counted calls);
# VARNOK_BENCH_INSTRUCTIONS=0 is --no-instructions.

import argparse
import concurrent.futures
import gc
import hashlib
import json
import os
import pathlib
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

KiB = 1 << 10
MiB = 1 << 20
SIZES = {"64 B": 64, "64 KiB": 64 * KiB, "16 MiB": 16 * MiB}
PORT_COUNTS = (1, 2, 4, 8)
CPU_ROUNDS = 200_000  # chain steps per call of the CPU-bound node: a few hundred microseconds
THREADS = 4
MEMORY_CALLS = 1_000_000
MEMORY_WARMUP = 100_000
MEMORY_LIMIT = 1 * MiB
ALTERNATED = ("copy 16 MiB", "memcpy 16 MiB", "isolated copy 16 MiB", "isolated chain copy 16 MiB")  # timed by single calls taking turns, not in batches


class Settings:
    """How long and how often to measure: the full run, --quick (shorter in every part), or
    --smoke (one tiny round of everything: shows the benchmark still runs, its figures mean nothing)."""

    def __init__(self, kind):
        full, quick, smoke = (kind == name for name in ("full", "quick", "smoke"))
        self.kind = kind
        # Short batches in many rounds: a round passes quickly, so cases side by side in it see
        # the same load from the rest of the machine.
        self.batch_ns = 2_000_000 if full else 1_000_000 if quick else 100_000  # a timed batch lasts this
        self.rounds = 201 if full else 51 if quick else 1
        self.deadline_ns = 60_000_000_000 if full else 15_000_000_000  # no rounds added after this
        self.alternated_rounds = 120 if full else 30 if quick else 1  # single-call rounds, 16 MiB copies
        self.thread_rounds = 7 if full else 3 if quick else 1
        self.thread_run_ns = 250_000_000 if full else 100_000_000 if quick else 1_000_000  # one thread's run
        self.count_scale = 1 if full else 4 if quick else 100  # counted calls are divided by this
        self.memory_calls = 10_000 if smoke else MEMORY_CALLS
        self.memory_warmup = 1_000 if smoke else MEMORY_WARMUP
        self.import_runs = 21 if full else 7 if quick else 1  # fresh interpreters importing the module


# ---------------------------------------------------------------------------
# Plugin files
# ---------------------------------------------------------------------------


def plugin_file(folder, target):
    """The file of plugin target `target` in `folder`, named by the build's plugin_files.json."""
    manifest = folder / "plugin_files.json"
    if manifest.is_file():
        names = json.loads(manifest.read_text(encoding="utf-8"))
        if target in names:
            return folder / names[target]
    # An older build without the manifest: CMake's default module names on this platform.
    if sys.platform == "win32":
        candidates = [f"{target}.dll", f"lib{target}.dll"]
    elif sys.platform == "darwin":
        candidates = [f"lib{target}.so", f"lib{target}.dylib"]
    else:
        candidates = [f"lib{target}.so"]
    for name in candidates:
        if (folder / name).is_file():
            return folder / name
    raise SystemExit(f"bench_process.py: no plugin file for target {target!r} in {folder}")


class Plugins:
    """The bench plugin, found beside the examples: <build>/bench/plugins; and the folders where the
    Cython and cffi peers are built, <build>/bench/cython_host and <build>/bench/cffi_host."""

    def __init__(self, examples_folder):
        build = examples_folder.resolve().parent.parent
        self.bench = str(plugin_file(build / "bench" / "plugins", "varnok_bench_nodes"))
        self.cython_folder = build / "bench" / "cython_host"
        self.cffi_folder = build / "bench" / "cffi_host"


# ---------------------------------------------------------------------------
# The Cython peer: a lean host of the same happy path, built here, outside the wheel
# ---------------------------------------------------------------------------

CYTHON_SOURCE = pathlib.Path(__file__).resolve().parent / "cython_host" / "varnok_cython_host.pyx"
ABI_FOLDER = pathlib.Path(__file__).resolve().parent.parent / "abi"
CYTHON_PORTS = (1, 4, 8)


def build_cython_host(folder):
    """Builds the Cython peer into `folder` as a framework author would (cython3, then the
    interpreter's own compiler and flags, at -O3) unless it is newer than its source: None, or
    why it cannot be had."""
    import sysconfig

    cython = shutil.which("cython3") or shutil.which("cython")
    if cython is None:
        return "cython3 not found"
    folder.mkdir(parents=True, exist_ok=True)
    module = folder / ("varnok_cython_host" + sysconfig.get_config_var("EXT_SUFFIX"))
    if module.is_file() and module.stat().st_mtime >= max(CYTHON_SOURCE.stat().st_mtime, os.stat(__file__).st_mtime):
        return None
    # Built under names of this process's own and moved into place, so builds side by side (the
    # test suite's workers) never meet half-written files.
    generated = folder / f"varnok_cython_host.{os.getpid()}.c"
    built = folder / f"{module.name}.{os.getpid()}"
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    flags = (sysconfig.get_config_var("CFLAGS") or "").split() + ["-O3"]
    shared = (sysconfig.get_config_var("CCSHARED") or "-fPIC").split()
    steps = [
        [cython, "-3", str(CYTHON_SOURCE), "-o", str(generated)],
        [*compiler, *flags, *shared, "-shared", f"-I{sysconfig.get_paths()['include']}", f"-I{ABI_FOLDER}",
         str(generated), "-o", str(built)],
    ]
    try:
        for step in steps:
            done = subprocess.run(step, capture_output=True, text=True, check=False)
            if done.returncode != 0:
                return f"building it failed: {' '.join(step[:2])}: {done.stderr.strip()[-400:]}"
        os.replace(built, module)
    finally:
        generated.unlink(missing_ok=True)
        built.unlink(missing_ok=True)
    return None


def cython_host_class(plugins):
    """The peer's host class once built (build_cython_host), else None."""
    folder = str(plugins.cython_folder)
    if not plugins.cython_folder.is_dir():
        return None
    if folder not in sys.path:
        sys.path.insert(0, folder)
    try:
        from varnok_cython_host import CythonHost
    except ImportError:
        return None
    return CythonHost


# ---------------------------------------------------------------------------
# The cffi peer: the same happy path through cffi's API mode, built here, outside the wheel
# ---------------------------------------------------------------------------

CFFI_FOLDER = pathlib.Path(__file__).resolve().parent / "cffi_host"
CFFI_SOURCES = (CFFI_FOLDER / "varnok_cffi_build.py", CFFI_FOLDER / "varnok_cffi_host.py")
CFFI_PORTS = (1, 8)


def build_cffi_host(folder):
    """Builds the cffi peer's extension into `folder` with cffi's own compile step (the
    interpreter's compiler and flags) unless it is newer than its sources: None, or why it
    cannot be had."""
    import importlib.util
    import sysconfig

    if importlib.util.find_spec("cffi") is None:
        return "cffi is not installed for this interpreter"
    folder.mkdir(parents=True, exist_ok=True)
    module = folder / ("_varnok_cffi" + sysconfig.get_config_var("EXT_SUFFIX"))
    newest = max(path.stat().st_mtime for path in (*CFFI_SOURCES, pathlib.Path(__file__)))
    if module.is_file() and module.stat().st_mtime >= newest:
        return None
    # Built in a folder of this process's own and moved into place, so builds side by side (the
    # test suite's workers) never meet half-written files.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="build.", dir=folder))
    try:
        done = subprocess.run([sys.executable, str(CFFI_SOURCES[0]), str(scratch)], capture_output=True, text=True,
                              check=False)
        built = scratch / module.name
        if done.returncode != 0 or not built.is_file():
            return f"building it failed: {(done.stderr or done.stdout).strip()[-400:]}"
        os.replace(built, module)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return None


def cffi_host_class(plugins):
    """The cffi peer's host class once built (build_cffi_host), else None."""
    if not plugins.cffi_folder.is_dir():
        return None
    for folder in (str(plugins.cffi_folder), str(CFFI_FOLDER)):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    try:
        from varnok_cffi_host import CffiHost
    except ImportError:
        return None
    return CffiHost


# ---------------------------------------------------------------------------
# Plain-Python nodes of the same shapes
# ---------------------------------------------------------------------------


class PythonPassthrough:
    """A plain-Python node forwarding what the native passthrough forwards over `ports` ports.

    For each input it reads the attributes the output carries (type, payload, sequence,
    timestamp and the six correlation texts) and builds the output Message from them, the payload
    object passed on as it is, sharing the first input's metadata and created_ns as the host does.
    It reads nothing else: no view of the payload, no conversion of a field.
    """

    def __init__(self, ports):
        self.names = tuple((f"in{i}", f"out{i}") for i in range(ports))
        self.first = self.names[0][0]

    def process(self, inputs):
        first = inputs[self.first]
        metadata = first.metadata
        created_ns = first.created_ns
        outputs = {}
        for in_name, out_name in self.names:
            message = inputs[in_name]
            outputs[out_name] = Message(
                message.type,
                message.payload,
                sequence=message.sequence,
                timestamp_ns=message.timestamp_ns,
                trace_id=message.trace_id,
                pipeline_id=message.pipeline_id,
                run_id=message.run_id,
                source_id=message.source_id,
                stream_id=message.stream_id,
                span_id=message.span_id,
                metadata=metadata,
                created_ns=created_ns,
            )
        return outputs


class PythonPassthroughOne:
    """The one-port plain-Python node as a framework author writes it: no loop, one lookup."""

    def process(self, inputs):
        message = inputs["in0"]
        return {
            "out0": Message(
                message.type,
                message.payload,
                sequence=message.sequence,
                timestamp_ns=message.timestamp_ns,
                trace_id=message.trace_id,
                pipeline_id=message.pipeline_id,
                run_id=message.run_id,
                source_id=message.source_id,
                stream_id=message.stream_id,
                span_id=message.span_id,
                metadata=message.metadata,
                created_ns=message.created_ns,
            )
        }


def python_passthrough(ports):
    """The plain-Python node of `ports` ports: the loop over ports only where there are several."""
    return PythonPassthroughOne() if ports == 1 else PythonPassthrough(ports)


class PythonSource:
    """A plain-Python source whose flush builds the message the bench plugin's source emits."""

    def __init__(self, size):
        self.block = bytes(i & 0xFF for i in range(size))  # handed out as it is, as the plugin's block
        self.sequence = 0

    def flush(self):
        sequence = self.sequence
        self.sequence = sequence + 1
        message = Message(
            "bytes",
            self.block,
            sequence=sequence,
            timestamp_ns=sequence,
            trace_id=42,
            pipeline_id="bench",
            run_id="run-1",
            source_id="bench-source",
            stream_id="stream-0",
            span_id="span-0",
            metadata={},
            created_ns=0,
        )
        return {"out": message}


# The correlation texts a framework sends: a W3C-style trace id (32 hex digits) and span id
# (16), its pipeline, run, source and stream names.
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
SPAN_ID = "00f067aa0ba902b7"


def make_message(size):
    payload = bytes(range(256)) * (size // 256) if size >= 256 else bytes(range(size))
    return Message(
        "bytes",
        payload,
        sequence=7,
        timestamp_ns=1_700_000_000_000_000_000,
        trace_id=TRACE_ID,
        pipeline_id="camera-pipeline",
        run_id="run-2027-01-01T16-49-25",
        source_id="camera-0",
        stream_id="camera-0/frames",
        span_id=SPAN_ID,
    )


def port_inputs(ports, size=64):
    """One distinct input message per port, each with its own payload."""
    return {f"in{i}": make_message(size) for i in range(ports)}


# ---------------------------------------------------------------------------
# Cases: name -> builder returning (call, close); the timed run and the counted child share them
# ---------------------------------------------------------------------------


def native(plugin, node_type, **parameters):
    host = NativeNodeHost(plugin, node_type, json.dumps(parameters))
    host.open("bench", tempfile.gettempdir())
    return host


def isolated(plugin, node_type, **parameters):
    """A node of `plugin` run by the isolated node's proxy, in a runner process of its own."""
    from varnok.native_isolation import isolated_parameters, proxy_library

    host = NativeNodeHost(proxy_library(), node_type, isolated_parameters(plugin, parameters))
    host.open("bench", tempfile.gettempdir())
    return host


def case_builders(plugins):
    builders = {}

    def add(name, counted_calls):
        def register(builder):
            builders[name] = (builder, counted_calls)
            return builder

        return register

    @add("empty loop", 2000)
    def _():
        return (lambda: None), None

    for ports in PORT_COUNTS:

        @add(f"python {ports} ports", 2000)
        def _(ports=ports):
            node, inputs = python_passthrough(ports), port_inputs(ports)
            return (lambda: node.process(inputs)), None

        @add(f"adopt {ports} ports", 2000)
        def _(ports=ports):
            host, inputs = native(plugins.bench, "passthrough", ports=ports, mode="adopt"), port_inputs(ports)
            return (lambda: host.process(inputs)), host.close

    # The compiled peers, each where it could be built: (name, host class, port counts, calls counted).
    peers = (("cython", cython_host_class(plugins), CYTHON_PORTS, 2000),
             ("cffi", cffi_host_class(plugins), CFFI_PORTS, 200))
    for peer, peer_host, peer_ports, counted in peers:
        for ports in peer_ports if peer_host is not None else ():

            @add(f"{peer} {ports} ports", counted)
            def _(peer_host=peer_host, ports=ports):
                host = peer_host(plugins.bench, "passthrough", json.dumps({"ports": ports, "mode": "adopt"}))
                host.open("bench", tempfile.gettempdir())
                inputs = port_inputs(ports)
                return (lambda: host.process(inputs)), host.close

    for label, size in SIZES.items():
        counted = {"64 B": 2000, "64 KiB": 400, "16 MiB": 8}[label]
        if label != "64 B":  # adopt at 64 B is the one-port row above; adopting copies nothing

            @add(f"adopt {label}", 2000)
            def _(size=size):
                host, inputs = native(plugins.bench, "passthrough", mode="adopt"), port_inputs(1, size)
                return (lambda: host.process(inputs)), host.close

        @add(f"copy {label}", counted)
        def _(size=size):
            host, inputs = native(plugins.bench, "passthrough", mode="copy"), port_inputs(1, size)
            return (lambda: host.process(inputs)), host.close

        if label == "64 B":  # copy at 64 B is held against the Python node, not a memcpy
            continue

        @add(f"memcpy {label}", counted)
        def _(size=size):
            # bytes(bytearray) allocates and copies, as copy mode does for its payload block.
            source = bytearray(make_message(size).payload)
            return (lambda: bytes(source)), None

    # The same passthrough in a process of its own, behind the isolated node's proxy.
    for ports in (1, 4):

        @add(f"isolated {ports} ports", 2000)
        def _(ports=ports):
            host = isolated(plugins.bench, "passthrough", ports=ports, mode="adopt")
            inputs = port_inputs(ports)
            return (lambda: host.process(inputs)), host.close

    @add("isolated copy 16 MiB", 8)
    def _():
        host, inputs = isolated(plugins.bench, "passthrough", mode="copy"), port_inputs(1, 16 * MiB)
        return (lambda: host.process(inputs)), host.close

    @add("isolated chain copy 16 MiB", 8)
    def _():
        first, second = (isolated(plugins.bench, "passthrough", mode="copy") for _ in range(2))
        inputs = port_inputs(1, 16 * MiB)

        def chain():
            return second.process({"in0": first.process(inputs)["out0"]})

        return chain, lambda: (first.close(), second.close())

    @add("construct python", 2000)
    def _():
        return (lambda: PythonPassthroughOne()), None

    @add("construct native", 400)
    def _():
        parameters = json.dumps({"ports": 1, "mode": "adopt"})
        return (lambda: NativeNodeHost(plugins.bench, "passthrough", parameters)), None

    @add("python flush", 2000)
    def _():
        node = PythonSource(64)
        return node.flush, None

    @add("native flush", 2000)
    def _():
        host = native(plugins.bench, "source", size=64)
        return host.flush, host.close

    @add("cpu-bound", 16)
    def _():
        host, inputs = native(plugins.bench, "cpu_bound", rounds=CPU_ROUNDS), {"in": make_message(64)}
        return (lambda: host.process(inputs)), host.close

    return builders


# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def per_call_ns(call, count):
    started = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - started) / count


def calibrate(call, batch_ns):
    """Number of calls that makes one batch last at least `batch_ns`."""
    count = 1
    while True:
        spent = per_call_ns(call, count) * count
        if spent >= batch_ns or count >= 1 << 22:
            return count
        count = max(count * 2, int(count * batch_ns / max(spent, 1) * 1.1))


def measure(cases, settings):
    """Median ns per call of every case; rounds interleave the cases so drift hits all alike."""
    counts = {}
    for name, call in cases.items():
        call()  # warm caches and allocator arenas
        counts[name] = calibrate(call, settings.batch_ns)
    samples = {name: [] for name in cases}
    started = time.perf_counter_ns()
    rounds = 0
    gc_was_enabled = gc.isenabled()
    gc.disable()  # as timeit does: a collection landing in one batch would skew it
    try:
        order = list(cases)
        while rounds < settings.rounds:
            # Every other round runs the cases backwards, so no case always follows the same one.
            for name in order if rounds % 2 == 0 else reversed(order):
                samples[name].append(per_call_ns(cases[name], counts[name]))
            rounds += 1
            if rounds >= 3 and time.perf_counter_ns() - started > settings.deadline_ns:
                break
    finally:
        if gc_was_enabled:
            gc.enable()
    return {name: statistics.median(values) for name, values in samples.items()}, rounds


class Scaling:
    """One kind of work timed on one thread and on THREADS threads, each with a callable of its own."""

    def __init__(self, calls_per_thread):
        self.calls_per_thread = calls_per_thread
        self.calls = None
        self.one, self.many, self.speedups = [], [], []

    def median(self):
        """Wall time per call on one thread, over all threads' calls on THREADS, and the speed-up."""
        return statistics.median(self.one), statistics.median(self.many), statistics.median(self.speedups)


def timed_threads(calls_per_thread, count, threads):
    """Wall time of `threads` threads, thread i making `count` calls of calls_per_thread[i]."""
    barrier = threading.Barrier(threads + 1)

    def work(call):
        barrier.wait()
        for _ in range(count):
            call()

    workers = [threading.Thread(target=work, args=(calls_per_thread[i],)) for i in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = time.perf_counter_ns()
    for worker in workers:
        worker.join()
    return time.perf_counter_ns() - started


def alternated(calls, settings):
    """Median ns of single calls of each case, the cases taking turns call by call in the order
    A B B A, so two cases a millisecond or more per call see the same state of the machine."""
    samples = {name: [] for name in calls}
    order = list(calls) + list(reversed(list(calls)))
    for call in calls.values():
        call()
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(settings.alternated_rounds):
            for name in order:
                started = time.perf_counter_ns()
                calls[name]()
                samples[name].append(time.perf_counter_ns() - started)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {name: statistics.median(values) for name, values in samples.items()}


def thread_scaling(plugins, settings):
    """The CPU-bound node on one host and on THREADS hosts with a thread each, and the same for a
    control that needs no host (sha256 of 1 MiB, which also releases the interpreter lock): what
    the machine itself gives at the moment. Both run in the same interleaved rounds."""
    hosts = [native(plugins.bench, "cpu_bound", rounds=CPU_ROUNDS) for _ in range(THREADS)]
    inputs = [{"in": make_message(64)} for _ in range(THREADS)]
    block = bytes(MiB)
    kinds = {
        "host": Scaling([lambda host=host, message=message: host.process(message) for host, message in zip(hosts, inputs)]),
        "control": Scaling([lambda: hashlib.sha256(block).digest()] * THREADS),
    }
    try:
        for kind in kinds.values():
            for call in kind.calls_per_thread:
                call()
            spent = per_call_ns(kind.calls_per_thread[0], 8)
            kind.calls = max(4, int(settings.thread_run_ns / max(spent, 1)))
        # The speed-up is taken within each round, from runs side by side, so load that other
        # processes put on the machine for a while weighs on one round, not on every figure.
        for _ in range(settings.thread_rounds):
            for kind in kinds.values():
                kind.one.append(timed_threads(kind.calls_per_thread, kind.calls, 1) / kind.calls)
                kind.many.append(timed_threads(kind.calls_per_thread, kind.calls, THREADS) / (kind.calls * THREADS))
                kind.speedups.append(kind.one[-1] / kind.many[-1])
        return kinds
    finally:
        for host in hosts:
            host.close()


SHORT_THREADS = 8


def short_node_threads(plugins, settings):
    """The 64 B passthrough on one host and on SHORT_THREADS hosts with a thread each: wall time
    per call on one thread, over all threads' calls on SHORT_THREADS, and the ratio of the two
    throughputs (the median of each round's)."""
    hosts = [native(plugins.bench, "passthrough", mode="adopt") for _ in range(SHORT_THREADS)]
    inputs = [port_inputs(1) for _ in range(SHORT_THREADS)]
    calls = [lambda host=host, message=message: host.process(message) for host, message in zip(hosts, inputs)]
    try:
        for call in calls:
            call()
        count = max(4, int(settings.thread_run_ns / SHORT_THREADS / max(per_call_ns(calls[0], 1000), 1)))
        one, many, ratios = [], [], []
        for _ in range(settings.thread_rounds):
            one.append(timed_threads(calls, count, 1) / count)
            many.append(timed_threads(calls, count, SHORT_THREADS) / (count * SHORT_THREADS))
            ratios.append(one[-1] / many[-1])
        return statistics.median(one), statistics.median(many), statistics.median(ratios), count
    finally:
        for host in hosts:
            host.close()


def resident_bytes():
    """The process's resident set now, or None where the platform does not tell it."""
    try:
        with open("/proc/self/statm", encoding="ascii") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def memory_growth(call, settings):
    """Resident growth over the settings' memory calls after their warm-up, collector running."""
    for _ in range(settings.memory_warmup):
        call()
    gc.collect()
    before = resident_bytes()
    if before is None:
        return None, None
    for _ in range(settings.memory_calls):
        call()
    gc.collect()
    return resident_bytes() - before, before


# ---------------------------------------------------------------------------
# Import time
# ---------------------------------------------------------------------------

# A child that imports what the framework has loaded before any host (the messages module), then
# the module, and prints how long the module's import took; with "pass" it imports the module not.
IMPORT_CHILD = """
import sys, time
import varnok.messages
started = time.perf_counter_ns()
if sys.argv[1] == "module":
    import varnok._native_plugin
print(time.perf_counter_ns() - started)
"""


def import_command(what):
    return [sys.executable, "-c", IMPORT_CHILD, what]


def import_times(settings):
    """Median ns of the module's import in a fresh interpreter, and of a whole interpreter start
    and exit that imports the messages module alone; the two kinds of child take turns."""
    imports, starts = [], []
    for _ in range(settings.import_runs):
        done = subprocess.run(import_command("module"), capture_output=True, text=True, check=True)
        imports.append(int(done.stdout))
        started = time.perf_counter_ns()
        subprocess.run(import_command("pass"), capture_output=True, text=True, check=True)
        starts.append(time.perf_counter_ns() - started)
    return statistics.median(imports), statistics.median(starts)


# ---------------------------------------------------------------------------
# Instruction counts
# ---------------------------------------------------------------------------


def counted_child(plugins, name, calls, warmup):
    """Runs inside callgrind: the case's warm-up, then `calls` calls, then nothing else."""
    builder, _ = case_builders(plugins)[name]
    call, close = builder()
    for _ in range(warmup):
        call()
    gc.collect()
    gc.disable()
    # os.getppid calls the C library's getppid, which nothing else here calls: --profile dumps the
    # counts at each of the two marks, so the second dump holds the counted calls alone.
    os.getppid()
    for _ in range(calls):
        call()
    os.getppid()
    gc.enable()
    if close is not None:
        close()


PROFILE_LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(?:\*\s+)?(\S.*)$")


def profile(examples_folder, name, calls, top):
    """Prints the functions that cost case `name` most, in instructions per call: self cost, then
    inclusive, from one callgrind run whose counts cover only the counted calls."""
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        raise SystemExit("bench_process.py: --profile needs valgrind and callgrind_annotate")
    with tempfile.TemporaryDirectory(prefix="varnok-profile-") as folder:
        out = pathlib.Path(folder) / "callgrind.out"
        command = [
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-before=getppid",
            sys.executable, os.path.abspath(__file__), str(examples_folder),
            "--count", name, str(calls), str(max(20, calls // 4)),
        ]
        done = subprocess.run(command, env=dict(os.environ, PYTHONHASHSEED="0"), capture_output=True, text=True,
                              check=False)
        dumps = sorted(pathlib.Path(folder).glob("callgrind.out*"))
        # Dump 1 is everything up to the first mark, dump 2 the counted calls, the last the exit.
        counted = [dump for dump in dumps if dump.name.endswith(".2")]
        if done.returncode != 0 or not counted:
            raise SystemExit(f"bench_process.py: callgrind run of {name!r} failed: {done.stderr[-600:]}")
        for inclusive in ("no", "yes"):
            annotated = subprocess.run(
                ["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=100", str(counted[0])],
                capture_output=True, text=True, check=True,
            ).stdout
            kind = "inclusive" if inclusive == "yes" else "self"
            print(f"{name}: instructions per call ({kind}), over {calls} calls")
            shown, total = 0, None
            for line in annotated.splitlines():
                found = PROFILE_LINE.match(line)
                if found is None:
                    continue
                count = int(found.group(1).replace(",", ""))
                if "PROGRAM TOTALS" in line:
                    total = count
                    print(f"{count / calls:>12,.0f}  all")
                    continue
                # The frames around the whole loop (main, the interpreter's entry) carry all of it.
                if total is not None and count >= total:
                    continue
                print(f"{count / calls:>12,.0f}  {found.group(2)}")
                shown += 1
                if shown >= top:
                    break


def callgrind_total(examples_folder, name, calls, warmup, folder):
    """Instructions callgrind counts over a whole child run of `calls` calls of case `name`."""
    child = [sys.executable, os.path.abspath(__file__), str(examples_folder), "--count", name, str(calls), str(warmup)]
    return callgrind_command_total(child, name, folder)


class Counts:
    """Instructions and first-level instruction cache misses of one callgrind run."""

    def __init__(self, instructions, misses):
        self.instructions, self.misses = instructions, misses

    def __sub__(self, other):
        return Counts(self.instructions - other.instructions, self.misses - other.misses)

    def __truediv__(self, calls):
        return Counts(self.instructions / calls, self.misses / calls)


def callgrind_command_total(child, name, folder):
    """Instructions callgrind counts over a whole run of the command `child`."""
    handle, out = tempfile.mkstemp(prefix="callgrind.", suffix=".out", dir=folder)
    os.close(handle)
    # The cache simulation adds the first-level instruction cache misses (I1mr) to the counts.
    command = ["valgrind", "--tool=callgrind", "--cache-sim=yes", f"--callgrind-out-file={out}", *child]
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    events = re.search(r"Events\s*:\s*([\w ]+)", done.stderr)
    found = re.search(r"Collected\s*:\s*([\d ]+)", done.stderr)
    if done.returncode != 0 or found is None or events is None:
        raise RuntimeError(f"callgrind run of {name!r} failed ({done.returncode}): {done.stderr[-600:]}")
    counts = dict(zip(events.group(1).split(), (int(count) for count in found.group(1).split())))
    return Counts(counts["Ir"], counts.get("I1mr", 0))


def instructions_per_call(examples_folder, names, builders, settings):
    """Instructions and first-level instruction cache misses of one call of each case, the empty
    loop's own per-call counts subtracted, and the failures of the callgrind runs that gave no
    count (their rows stay blank)."""
    jobs = {}
    with tempfile.TemporaryDirectory(prefix="varnok-bench-") as folder:
        workers = max(1, min(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 2, 12))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for name in ["empty loop", *names]:
                calls = max(2, builders[name][1] // settings.count_scale)
                warmup = max(20, calls // 4)
                jobs[name] = (
                    calls,
                    pool.submit(callgrind_total, examples_folder, name, calls, warmup, folder),
                    pool.submit(callgrind_total, examples_folder, name, 2 * calls, warmup, folder),
                )
            # The import: a fresh interpreter importing the module, less one that does not.
            jobs["import"] = (
                1,
                pool.submit(callgrind_command_total, import_command("pass"), "import", folder),
                pool.submit(callgrind_command_total, import_command("module"), "import", folder),
            )
            per_call, failures = {}, []
            for name, (calls, single, double) in jobs.items():
                try:
                    per_call[name] = (double.result() - single.result()) / calls
                except RuntimeError as error:
                    failures.append(str(error))
    loop = per_call.pop("empty loop", None)
    if loop is None:
        return {}, {}, failures
    imported = per_call.pop("import", None)
    differences = {name: value - loop for name, value in per_call.items()}
    if imported is not None:
        differences["import"] = imported
    counted = {name: value.instructions for name, value in differences.items()}
    misses = {name: value.misses for name, value in differences.items()}
    return counted, misses, failures


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------


class Row:
    def __init__(self, label, value, against, base, ratio, goal, met, value_text=None, base_text=None):
        self.label, self.value, self.against, self.base = label, value, against, base
        self.ratio, self.goal, self.met = ratio, goal, met
        self.value_text = value_text if value_text is not None else f"{value:,.0f} ns"
        self.base_text = base_text if base_text is not None else f"{base:,.0f} ns"
        self.instructions = None  # (row's case, baseline's case) once counted


def at_most(limit):
    return f"<= {limit:.2f}x", (lambda ratio: ratio <= limit)


def at_least(limit):
    return f">= {limit:.2f}x", (lambda ratio: ratio >= limit)


def time_row(medians, label, case, against, base_case, goal=None, inverse=False):
    """A row comparing case's median with base_case's; `inverse` compares rates, not times."""
    value, base = medians[case], medians[base_case]
    ratio = base / value if inverse else value / base
    goal_text, check = goal if goal else ("none", None)
    row = Row(label, value, against, base, ratio, goal_text, None if check is None else check(ratio))
    row.cases = (case, base_case)
    return row


def print_table(rows, counted, misses=None):
    header = f"{'row':<42}{'median':>14}  {'against':<34}{'median':>14}{'ratio':>9}  {'goal':<10}{'result':<9}"
    if counted is not None:
        header += f"{'instr/call':>12}{'against':>12}{'ratio':>8}{'I1 miss':>9}{'against':>9}"
    print(header)
    for row in rows:
        result = "" if row.met is None else ("MET" if row.met else "NOT MET")
        line = (
            f"{row.label:<42}{row.value_text:>14}  {row.against:<34}{row.base_text:>14}"
            f"{row.ratio:>8.2f}x  {row.goal:<10}{result:<9}"
        )
        cases = getattr(row, "cases", None)
        if counted is not None and cases is not None:
            mine, theirs = cases(counted) if callable(cases) else (counted.get(cases[0]), counted.get(cases[1]))
            if mine is not None:
                line += f"{mine:>12,.0f}"
                line += f"{theirs:>12,.0f}{mine / theirs:>7.2f}x" if theirs is not None and theirs > 0 else " " * 20
                if misses is not None and not callable(cases):
                    mine_missed, theirs_missed = misses.get(cases[0]), misses.get(cases[1])
                    if mine_missed is not None:
                        line += f"{mine_missed:>9,.0f}"
                        if theirs_missed is not None:
                            line += f"{theirs_missed:>9,.0f}"
        print(line.rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("plugins", type=pathlib.Path, help="folder of the built example plugins")
    parser.add_argument("--quick", action="store_true", default=os.environ.get("VARNOK_BENCH_QUICK") == "1")
    parser.add_argument("--smoke", action="store_true", help="one tiny round of every row, for the test suite")
    parser.add_argument(
        "--no-instructions",
        dest="instructions",
        action="store_false",
        default=os.environ.get("VARNOK_BENCH_INSTRUCTIONS", "1") != "0",
    )
    parser.add_argument(
        "--profile",
        metavar="CASE",
        help="print the costliest functions of one case under callgrind instead (e.g. 'adopt 1 ports')",
    )
    parser.add_argument("--count", nargs=3, metavar=("CASE", "CALLS", "WARMUP"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    plugins = Plugins(args.plugins)
    settings = Settings("smoke" if args.smoke else "quick" if args.quick else "full")

    if args.count:
        counted_child(plugins, args.count[0], int(args.count[1]), int(args.count[2]))
        return 0
    if args.profile:
        builders = case_builders(plugins)
        if args.profile not in builders:
            raise SystemExit(f"bench_process.py: no case {args.profile!r}; cases: {', '.join(builders)}")
        profile(args.plugins, args.profile, max(2, builders[args.profile][1] // settings.count_scale), 30)
        return 0

    started = time.perf_counter_ns()
    cython_missing = build_cython_host(plugins.cython_folder)
    cffi_missing = build_cffi_host(plugins.cffi_folder)
    builders = case_builders(plugins)
    if cython_missing is None and f"cython {CYTHON_PORTS[0]} ports" not in builders:
        cython_missing = "the built module does not import"
    if cffi_missing is None and f"cffi {CFFI_PORTS[0]} ports" not in builders:
        cffi_missing = "the built module does not import"
    cases, closers = {}, []
    for name, (builder, _) in builders.items():
        if name in ("empty loop", "cpu-bound"):
            continue
        call, close = builder()
        cases[name] = call
        if close is not None:
            closers.append(close)
    # Copies of 16 MiB drift with the memory traffic of whatever else runs on the machine, batch
    # by batch: they take turns call by call instead.
    single = {name: cases.pop(name) for name in ALTERNATED}
    medians, rounds = measure(cases, settings)
    medians.update(alternated(single, settings))
    scaling = thread_scaling(plugins, settings)
    short_one, short_many, short_ratio, short_calls = short_node_threads(plugins, settings)
    growth, resident = memory_growth(cases["adopt 1 ports"], settings)
    imported_ns, started_ns = import_times(settings)
    for close in closers:
        close()
    timed_s = (time.perf_counter_ns() - started) / 1e9

    rows = []
    port_goals = {1: at_most(1.30), 4: at_most(1.00), 8: at_most(0.95)}
    for ports in PORT_COUNTS:
        shape = "one port" if ports == 1 else f"{ports} ports"
        rows.append(
            time_row(
                medians,
                f"{shape} in and out, adopt, 64 B",
                f"adopt {ports} ports",
                f"plain-Python node, {shape}",
                f"python {ports} ports",
                port_goals.get(ports),
            )
        )
    # The compiled peers: (case name, name in labels, the host's name, port counts, goal).
    peers = (("cython", "Cython", "lean Cython host", CYTHON_PORTS, 0.90),
             ("cffi", "cffi", "cffi host", CFFI_PORTS, 0.15))
    for case, peer, host_name, peer_ports, goal in peers:
        for ports in peer_ports:
            shape = "one port" if ports == 1 else f"{ports} ports"
            label = f"{shape}, against the {peer} peer"
            if f"{case} {ports} ports" in medians:
                rows.append(time_row(medians, label, f"adopt {ports} ports", f"{host_name}, {shape}",
                                     f"{case} {ports} ports", at_most(goal)))
            else:
                rows.append(Row(label, 0, f"{host_name} (not built)", 0, 0, at_most(goal)[0], None, value_text="-",
                                base_text="-"))
    # What each port beyond the first adds, from the one-port and the eight-port calls.
    added = max(PORT_COUNTS) - 1

    def per_added_port(figures, kind):
        one, many = figures.get(f"{kind} 1 ports"), figures.get(f"{kind} {max(PORT_COUNTS)} ports")
        return None if one is None or many is None else (many - one) / added

    goal_text, check = at_most(1.00)
    mine, theirs = per_added_port(medians, "adopt"), per_added_port(medians, "python")
    row = Row(f"each added port, 1 -> {max(PORT_COUNTS)} ports", mine, "plain-Python node's added port", theirs,
              mine / theirs, goal_text, check(mine / theirs))
    row.cases = lambda counted: (per_added_port(counted, "adopt"), per_added_port(counted, "python"))
    rows.append(row)
    for label in ("64 KiB", "16 MiB"):
        rows.append(
            time_row(medians, f"adopt, {label}", f"adopt {label}", "adopt, 64 B", "adopt 1 ports", at_most(1.05))
        )
    rows.append(time_row(medians, "copy, 64 B", "copy 64 B", "plain-Python node, one port", "python 1 ports"))
    for label in ("64 KiB", "16 MiB"):
        goal = at_least(0.90) if label == "16 MiB" else None
        row = time_row(
            medians, f"copy, {label}, bandwidth", f"copy {label}", f"memcpy {label} (bytes(bytearray))",
            f"memcpy {label}", goal, inverse=True,
        )
        size = SIZES[label]
        row.value_text = f"{size / row.value:,.2f} GB/s"
        row.base_text = f"{size / row.base:,.2f} GB/s"
        rows.append(row)
    for label, case, against, base, goal in (
        ("isolated, one port, 64 B", "isolated 1 ports", "in process, one port", "adopt 1 ports", at_most(4.00)),
        ("isolated, 4 ports, 64 B", "isolated 4 ports", "in process, 4 ports", "adopt 4 ports", at_most(4.00)),
        ("isolated, copy 16 MiB", "isolated copy 16 MiB", "in process, copy 16 MiB", "copy 16 MiB", at_most(1.50)),
        # A second isolated node takes the first one's payload by reference: no second copy.
        ("two isolated in a chain, copy 16 MiB", "isolated chain copy 16 MiB", "one isolated node, copy 16 MiB",
         "isolated copy 16 MiB", at_most(1.25)),
    ):
        rows.append(time_row(medians, label, case, against, base, goal))
    rows.append(time_row(medians, "source flush, 64 B adopted", "native flush", "plain-Python source flush", "python flush"))
    rows.append(
        time_row(medians, "construction + destruction, one port", "construct native", "plain-Python node's",
                 "construct python")
    )
    row = Row("import of the module", imported_ns, "interpreter start and exit", started_ns,
              imported_ns / started_ns, "none", None, value_text=f"{imported_ns / 1e6:,.2f} ms",
              base_text=f"{started_ns / 1e6:,.2f} ms")
    row.cases = lambda counted: (counted.get("import"), None)
    rows.append(row)
    for kind, label, against, goal in (
        ("host", f"{THREADS} threads on {THREADS} hosts, CPU-bound node", "one thread, one host", at_least(3.80)),
        ("control", f"{THREADS} threads, control: sha256 of 1 MiB", "one thread, same control", None),
    ):
        one_thread, many_threads, speedup = scaling[kind].median()
        goal_text, check = goal if goal else ("none", None)
        row = Row(
            label,
            many_threads,
            against,
            one_thread,
            speedup,
            goal_text,
            None if check is None else check(speedup),
            value_text=f"{many_threads / 1000:,.1f} us",
            base_text=f"{one_thread / 1000:,.1f} us",
        )
        row.cases = ("cpu-bound", None) if kind == "host" else None
        rows.append(row)
    row = Row(
        f"{SHORT_THREADS} threads on {SHORT_THREADS} hosts, 64 B passthrough",
        short_many,
        "one thread, one host",
        short_one,
        short_ratio,
        "none",
        None,
        value_text=f"{short_many:,.0f} ns",
        base_text=f"{short_one:,.0f} ns",
    )
    row.cases = ("adopt 1 ports", None)
    rows.append(row)
    if growth is not None:
        rows.append(
            Row(
                f"resident growth over {settings.memory_calls:,} calls",
                growth,
                "resident at start (adopt, one port)",
                resident,
                growth / MEMORY_LIMIT,
                "<= 1 MiB",
                growth <= MEMORY_LIMIT,
                value_text=f"{growth / KiB:+,.0f} KiB",
                base_text=f"{resident / MiB:,.1f} MiB",
            )
        )
        rows[-1].ratio = growth / MEMORY_LIMIT

    counted = misses = None
    counted_note = "instructions per call: not counted (--no-instructions)"
    if args.instructions and shutil.which("valgrind") is None:
        counted_note = "instructions per call: not counted (valgrind not found)"
    elif args.instructions:
        counting_started = time.perf_counter_ns()
        # An isolated node's work is mostly in its runner, which callgrind does not follow.
        names = [name for name in builders if name != "empty loop" and not name.startswith("isolated")]
        counted, misses, failures = instructions_per_call(args.plugins, names, builders, settings)
        for failure in failures:
            print(failure, file=sys.stderr)
        counted_note = (
            f"instructions and I1 misses per call: callgrind with its cache simulation (first-level instruction"
            f" cache misses), N and 2N calls after the same warm-up, difference over N, empty loop subtracted ({(time.perf_counter_ns() - counting_started) / 1e9:.0f} s)"
            + (f"; {len(failures)} callgrind runs failed (reasons on standard error)" if failures else "")
        )

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(
        f"varnok._native_plugin benchmark{'' if settings.kind == 'full' else f' ({settings.kind})'}: medians of {rounds} interleaved"
        f" rounds, batches >= {settings.batch_ns / 1e6:g} ms, gc off while timing;"
        f" Python {platform.python_version()} on {platform.machine()}, {cpus} CPUs"
    )
    print_table(rows, counted, misses)
    print(
        "ratios are this row's median over its baseline's, except bandwidth and threads (the baseline's"
        " time over this row's: higher is better) and resident growth (over the 1 MiB allowed)"
    )
    print(
        f"threads: {scaling['host'].calls} node calls ({CPU_ROUNDS:,} chain steps each) and"
        f" {scaling['control'].calls} control calls per thread per round, {settings.thread_rounds} rounds;"
        f" the ratio is the median of each round's speed-up, the median column wall time per call over all"
        f" threads; a control short of {THREADS:.2f}x means the machine, not the host, is the limit now"
    )
    print(
        f"short nodes on threads: {short_calls} calls per thread per round, {settings.thread_rounds} rounds; the ratio"
        f" is {SHORT_THREADS} threads' throughput over one thread's: every call releases the interpreter lock around"
        " the plugin and takes it back, and a thread waiting for it takes it over each time"
    )
    if cython_missing is not None:
        print(f"Cython peer: not measured ({cython_missing})")
    else:
        print("Cython peer: bench/cython_host/varnok_cython_host.pyx, built with cython3 and the interpreter's"
              " compiler flags at -O3 into <build>/bench/cython_host")
    if cffi_missing is not None:
        print(f"cffi peer: not measured ({cffi_missing})")
    else:
        print("cffi peer: bench/cffi_host/varnok_cffi_host.py, its extension built by cffi's API mode"
              " (bench/cffi_host/varnok_cffi_build.py) into <build>/bench/cffi_host")
    if cpus is not None and cpus < THREADS:
        print(f"threads: only {cpus} CPUs here, fewer than the {THREADS} threads the row needs")
    if growth is None:
        print("resident growth: not measured (this platform has no /proc/self/statm)")
    else:
        print(f"resident growth: after {settings.memory_warmup:,} warm-up calls, collector running")
    print(
        f"copy and memcpy of 16 MiB: medians of {2 * settings.alternated_rounds} single calls each, taking turns"
        " (A B B A)"
    )
    print(
        f"import: medians of {settings.import_runs} fresh interpreters each, taking turns; the import is timed"
        " inside the interpreter after the messages module, its instructions are the whole run less that of"
        " the same interpreter not importing it"
    )
    print(counted_note)
    print(
        "profile one case: scripts/in-py314.sh scripts/run-built.sh bench/bench_process.py --profile CASE;"
        f" cases: {', '.join(repr(name) for name in builders if name != 'empty loop')}"
    )
    unmet = [row.label for row in rows if row.met is False]
    print(f"goals: {sum(row.met is True for row in rows)} met, {len(unmet)} not met" + (f" ({'; '.join(unmet)})" if unmet else ""))
    print(f"total run time {(time.perf_counter_ns() - started) / 1e9:.1f} s (timing {timed_s:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
