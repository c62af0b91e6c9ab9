"""Benchmark: NativeNodeHost.process() per call for the passthrough plugin in copy and adopt modes, beside plain-Python baselines."""

import argparse
import ctypes
import gc
import json
import pathlib
import platform
import statistics
import sys
import time

from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

SIZES = {"64 B": 64, "64 KiB": 64 << 10, "16 MiB": 16 << 20}
BATCH_NS = 40_000_000  # each timed batch runs at least this long
ROUNDS = 11
MIN_ROUNDS = 3
DEADLINE_NS = 40_000_000_000  # stop adding rounds after this, to bound the run
FIRST_GOAL = 1.20  # process() with one 64 B input against the plain-Python node
NEAR = 1.25  # what "flat" and "near a memcpy" are taken to mean below


class PythonPassthrough:
    """A plain-Python node doing the host's part of one passthrough call.

    It reads the attributes the host reads from an input, takes a memoryview of
    the payload (the host pins it through the buffer protocol) and builds the
    same output Message.
    """

    def process(self, inputs):
        message = inputs["in"]
        sequence = message.sequence
        timestamp_ns = message.timestamp_ns
        trace_id = message.trace_id
        payload = memoryview(message.payload)
        type_name = message.type
        pipeline_id = message.pipeline_id
        run_id = message.run_id
        source_id = message.source_id
        stream_id = message.stream_id
        span_id = message.span_id
        output = Message(
            type_name,
            payload,
            sequence=sequence,
            timestamp_ns=timestamp_ns,
            trace_id=trace_id,
            pipeline_id=pipeline_id,
            run_id=run_id,
            source_id=source_id,
            stream_id=stream_id,
            span_id=span_id,
            metadata=message.metadata,
            created_ns=message.created_ns,
        )
        return {"out": output}


def make_input(size):
    payload = bytes(range(256)) * (size // 256) if size >= 256 else bytes(range(size))
    message = Message(
        "bytes",
        payload,
        sequence=7,
        timestamp_ns=1_700_000_000_000_000_000,
        trace_id=42,
        pipeline_id="bench",
        run_id="run-1",
        source_id="bench-source",
        stream_id="stream-0",
        span_id="span-0",
    )
    return {"in": message}


def per_call_ns(call, count):
    started = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - started) / count


def calibrate(call):
    """Number of calls that makes one batch last at least BATCH_NS."""
    count = 1
    while True:
        spent = per_call_ns(call, count) * count
        if spent >= BATCH_NS or count >= 1 << 22:
            return count
        count = max(count * 2, int(count * BATCH_NS / max(spent, 1) * 1.1))


def build_cases(plugin):
    cases = []
    native = {mode: NativeNodeHost(plugin, "passthrough", json.dumps({"mode": mode})) for mode in ("copy", "adopt")}
    for node in native.values():
        node.open("bench", "/tmp")
    python_node = PythonPassthrough()
    for label, size in SIZES.items():
        inputs = make_input(size)
        cases.append((("python", label), lambda inputs=inputs: python_node.process(inputs)))
        for mode, node in native.items():
            cases.append(((mode, label), lambda node=node, inputs=inputs: node.process(inputs)))

    size = SIZES["16 MiB"]
    source = bytearray(make_input(size)["in"].payload)
    target = bytearray(size)
    target_address = ctypes.addressof(ctypes.c_char.from_buffer(target))
    source_address = ctypes.addressof(ctypes.c_char.from_buffer(source))
    cases.append((("bytes(bytearray)", "16 MiB"), lambda: bytes(source)))
    cases.append((("ctypes.memmove", "16 MiB"), lambda: ctypes.memmove(target_address, source_address, size)))
    return cases, native


def measure(cases):
    """Median ns per call of every case; rounds interleave the cases so drift hits all alike."""
    counts = {}
    for key, call in cases:
        call()  # warm caches and allocator arenas
        counts[key] = calibrate(call)
    samples = {key: [] for key, _ in cases}
    started = time.perf_counter_ns()
    rounds = 0
    gc_was_enabled = gc.isenabled()
    gc.disable()  # as timeit does: a collection landing in one batch would skew it
    try:
        while rounds < ROUNDS:
            for key, call in cases:
                samples[key].append(per_call_ns(call, counts[key]))
            rounds += 1
            if rounds >= MIN_ROUNDS and time.perf_counter_ns() - started > DEADLINE_NS:
                break
    finally:
        if gc_was_enabled:
            gc.enable()
    return {key: statistics.median(values) for key, values in samples.items()}, rounds


def verdict(ratio, limit):
    return "met" if ratio <= limit else "not met"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("plugins", type=pathlib.Path, help="directory of the built example plugins")
    args = parser.parse_args()
    plugin = str(args.plugins / "libvarnok_example_stream.so")

    started = time.perf_counter_ns()
    cases, native = build_cases(plugin)
    medians, rounds = measure(cases)
    for node in native.values():
        node.close()
    elapsed = (time.perf_counter_ns() - started) / 1e9

    python_64 = medians[("python", "64 B")]
    adopt_64 = medians[("adopt", "64 B")]
    memcpy_16m = medians[("bytes(bytearray)", "16 MiB")]
    rows = [
        ("python", "64 B", python_64, "python 64 B", "baseline", ""),
        ("copy", "64 B", python_64, "python 64 B", f"<= {FIRST_GOAL:.2f}x", FIRST_GOAL),
        ("adopt", "64 B", python_64, "python 64 B", f"<= {FIRST_GOAL:.2f}x", FIRST_GOAL),
        ("adopt", "64 KiB", adopt_64, "adopt 64 B", "flat", NEAR),
        ("adopt", "16 MiB", adopt_64, "adopt 64 B", "flat", NEAR),
        ("copy", "64 KiB", medians[("copy", "64 B")], "copy 64 B", "", ""),
        ("copy", "16 MiB", memcpy_16m, "memcpy 16 MiB", "near memcpy", NEAR),
        ("python", "64 KiB", python_64, "python 64 B", "", ""),
        ("python", "16 MiB", python_64, "python 64 B", "", ""),
        ("bytes(bytearray)", "16 MiB", memcpy_16m, "memcpy 16 MiB", "baseline", ""),
        ("ctypes.memmove", "16 MiB", memcpy_16m, "memcpy 16 MiB", "", ""),
    ]
    names = {
        "python": "plain-Python passthrough",
        "copy": "native passthrough copy",
        "adopt": "native passthrough adopt",
        "bytes(bytearray)": "memcpy: bytes(bytearray)",
        "ctypes.memmove": "memcpy: ctypes.memmove",
    }

    print(
        f"process() per call: median of {rounds} rounds, each case's batch >= {BATCH_NS // 1_000_000} ms;"
        f" Python {platform.python_version()} on {platform.machine()}, gc off while timing"
    )
    print(f"{'case':<26}{'payload':>8}{'ns/call':>14}{'ratio':>8}  {'against':<15}{'goal':<13}result")
    for case, label, base, against, goal, limit in rows:
        value = medians[(case, label)]
        ratio = value / base
        result = verdict(ratio, limit) if limit else ""
        print(f"{names[case]:<26}{label:>8}{value:>14,.0f}{ratio:>7.2f}x  {against:<15}{goal:<13}{result}")
    print(
        f"goals: 64 B process() within {FIRST_GOAL:.2f}x of the Python node; adopt flat from 64 B to 16 MiB;"
        f" copy at 16 MiB near a memcpy ('flat' and 'near' read as <= {NEAR:.2f}x)"
    )
    print("memcpy baseline: bytes(bytearray) allocates and copies, as copy mode does; memmove only copies")
    print(f"total run time {elapsed:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
