"""Demo: a pattern source, a gain node and a checksum sink from the example plugins, driven from Python."""

import argparse
import array
import json
import pathlib
import sys
import tempfile
import time
import zlib

from varnok._native_plugin import NativeNodeHost

MESSAGES = 3000
SAMPLES = 256
RATE = 48000
GAIN = 0.5
TRACE_BASE = 1000
PIPELINE_ID = "demo"
STREAM_ID = "pattern-0"
RUN_ID = "demo-run"


def pattern_sample(n):
    """Sample n of the pattern source, as the plugin defines it (before float32 rounding)."""
    return ((n * 7919) % 2001 - 1000) / 1000


def expected_crc32():
    """CRC-32 of every gain output, computed here without any plugin.

    array("f") rounds to float32 as the plugin does; a product of two float32
    values is exact in a Python float, so rounding it once gives the float32 product.
    """
    gain = array.array("f", [GAIN])[0]
    crc = 0
    for k in range(MESSAGES):
        first = k * SAMPLES
        block = array.array("f", (pattern_sample(n) for n in range(first, first + SAMPLES)))
        crc = zlib.crc32(array.array("f", (x * gain for x in block)).tobytes(), crc)
    return crc


def describe(label, node_type, library, node):
    ports = [
        f"{name}: {node.input_types[name]} @{node.input_memory[name]}" for name in node.input_types
    ]
    ports += [
        f"-> {name}: {node.output_types[name]} @{node.output_memory[name]}" for name in node.output_types
    ]
    print(f"  {label:<7}{node_type:<15}{library.name:<30}is_source={node.is_source}")
    print(f"         {'  '.join(ports)}")


def check(message, k, source_name):
    """Names of the fields of gain output k that differ from what the source promised."""
    wanted = {
        "type": "audio/f32",
        "sequence": k,
        "timestamp_ns": k * SAMPLES * 1_000_000_000 // RATE,
        "trace_id": TRACE_BASE + k,
        "pipeline_id": PIPELINE_ID,
        "run_id": RUN_ID,
        "source_id": source_name,
        "stream_id": STREAM_ID,
        "span_id": "",
    }
    wrong = [name for name, value in wanted.items() if getattr(message, name) != value]
    if message.payload.nbytes != SAMPLES * 4:
        wrong.append("payload")
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("plugins", type=pathlib.Path, help="directory of the built example plugins")
    args = parser.parse_args()
    # CMake lists each plugin's platform file name (libx.so, x.dll) in this manifest.
    files = json.loads((args.plugins / "plugin_files.json").read_text(encoding="utf-8"))
    signal = args.plugins / files["varnok_example_signal"]
    stream = args.plugins / files["varnok_example_stream"]

    source_parameters = {
        "samples": SAMPLES,
        "messages": MESSAGES,
        "rate": RATE,
        "trace_base": TRACE_BASE,
        "pipeline_id": PIPELINE_ID,
        "stream_id": STREAM_ID,
        "run_id": RUN_ID,
    }
    specs = [
        ("source", "pattern_source", signal, source_parameters),
        ("gain", "gain", signal, {"gain": GAIN}),
        ("sink", "checksum_sink", stream, {"type": "audio/f32"}),
    ]
    print("Varnok native plugin demo: pattern_source -> gain -> checksum_sink + Python consumer")
    nodes = {}
    for label, node_type, library, parameters in specs:
        nodes[label] = NativeNodeHost(str(library), node_type, json.dumps(parameters))
        describe(label, node_type, library, nodes[label])
    source, gain, sink = nodes["source"], nodes["gain"], nodes["sink"]

    with tempfile.TemporaryDirectory(prefix="varnok-demo-") as run_dir:
        for label, node in nodes.items():
            node.open(label, run_dir)
        print(f"opened {len(nodes)} nodes in {run_dir}")

        crc = 0
        mismatched = 0
        total_bytes = 0
        started = time.perf_counter_ns()
        for k in range(MESSAGES):
            block = source.process({})["out"]
            scaled = gain.process({"in": block})["out"]
            sink.process({"in": scaled})
            if check(scaled, k, "source"):
                mismatched += 1
            crc = zlib.crc32(scaled.payload, crc)
            total_bytes += scaled.payload.nbytes
        leftover = source.flush()
        gain.flush()
        summary = json.loads(bytes(sink.flush()["summary"].payload))
        elapsed_ns = time.perf_counter_ns() - started
        for node in nodes.values():
            node.close()
        print(f"pushed {MESSAGES} messages source -> gain -> sink, flushed and closed all {len(nodes)} nodes")

    calls = 3 * MESSAGES + 3
    expected = expected_crc32()
    intact = (
        mismatched == 0
        and not leftover
        and summary["messages"] == MESSAGES
        and summary["bytes"] == total_bytes
        and summary["sequence_gaps"] == 0
        and summary["crc32"] == crc == expected
    )
    print(f"messages   {MESSAGES} through each node, {mismatched} with a wrong field or size")
    print(f"bytes      {total_bytes:,} per node ({SAMPLES} float32 samples per message)")
    print(
        f"calls      {calls:,} process/flush calls in {elapsed_ns / 1e9:.3f} s"
        f" = {calls / (elapsed_ns / 1e9):,.0f} calls/s"
    )
    print(f"sink       {json.dumps(summary)}")
    print(
        f"checksum   crc32 0x{crc:08x} (Python consumer), 0x{summary['crc32']:08x} (checksum_sink),"
        f" 0x{expected:08x} (expected)"
    )
    print("result     data arrived intact" if intact else "result     MISMATCH: data did not arrive intact")
    return 0 if intact else 1


if __name__ == "__main__":
    sys.exit(main())
