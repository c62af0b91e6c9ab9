"""Distributed pipeline: pattern_source -> gain -> checksum_sink on a dask.distributed cluster of worker processes on loopback, each node held by an actor on its own worker, so every payload moves between workers; the sink's CRC is compared with a run in this process.

Every worker needs what a node needs where it runs: the plugin libraries at the same paths, the
varnok package (the native module and varnok.messages) and the framework's copyreg registration
for NativeBufferView (view_pickling, imported before any view is pickled), which lets a node's
output leave its worker without a copy on the sender's side.
"""

import argparse
import json
import logging
import pathlib
import sys
import tempfile
import time

from distributed import Client, LocalCluster

import view_pickling
from varnok._native_plugin import NativeNodeHost

MESSAGES = 300
SAMPLES = 256
GAIN = 0.5
# Seconds any one wait (cluster start, an actor call, shutdown) may take before the run fails.
WAIT_S = 60


class NodeActor:
    """One native node on the worker that holds the actor; `upstream` is the actor it pulls from."""

    def __init__(self, library, node_type, parameters, run_dir, upstream=None):
        view_pickling.register()  # this worker pickles the node's outputs
        self.upstream = upstream
        self.host = NativeNodeHost(library, node_type, json.dumps(parameters))
        self.host.open(node_type, run_dir)

    def pull(self):
        """The node's next output: a source's next block, or what a node makes of its upstream's
        next output (None once the upstream has gone quiet). The Message's payload is a view."""
        if self.upstream is None:
            return self.host.process({}).get("out")
        block = self.upstream.pull().result(timeout=WAIT_S)  # crosses from the upstream's worker
        return None if block is None else self.host.process({"in": block}).get("out")

    def drain(self):
        """Pulls until the upstream goes quiet, then flushes: the sink's summary as parsed JSON."""
        while (block := self.upstream.pull().result(timeout=WAIT_S)) is not None:
            self.host.process({"in": block})
        return json.loads(bytes(self.host.flush()["summary"].payload))

    def close(self):
        self.host.close()


def node_specs(plugins, messages):
    files = json.loads((plugins / "plugin_files.json").read_text(encoding="utf-8"))
    signal = str(plugins / files["varnok_example_signal"])
    stream = str(plugins / files["varnok_example_stream"])
    return [
        (signal, "pattern_source", {"samples": SAMPLES, "messages": messages}),
        (signal, "gain", {"gain": GAIN}),
        (stream, "checksum_sink", {"type": "audio/f32"}),
    ]


def run_locally(specs, run_dir):
    """The same pipeline in this process, for the reference summary."""
    source, gain, sink = (NativeNodeHost(library, node_type, json.dumps(p)) for library, node_type, p in specs)
    for node in (source, gain, sink):
        node.open("local", run_dir)
    while out := source.process({}):
        sink.process({"in": gain.process({"in": out["out"]})["out"]})
    summary = json.loads(bytes(sink.flush()["summary"].payload))
    for node in (source, gain, sink):
        node.close()
    return summary


def run_on_cluster(specs, run_dir):
    """Three worker processes on loopback, one node actor on each; the client only starts the sink's
    drain, and every block travels source worker -> gain worker -> sink worker."""
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.ERROR, local_directory=run_dir,
                      timeout=WAIT_S) as cluster, Client(cluster, timeout=WAIT_S) as client:
        client.wait_for_workers(3, timeout=WAIT_S)
        workers = sorted(client.scheduler_info()["workers"])
        actors = []
        upstream = None
        for worker, (library, node_type, parameters) in zip(workers, specs):
            future = client.submit(NodeActor, library, node_type, parameters, run_dir, upstream, actor=True,
                                   workers=[worker], allow_other_workers=False)
            upstream = future.result(timeout=WAIT_S)
            actors.append(upstream)
            print(f"  {node_type:<15}on worker {worker}")
        summary = actors[-1].drain().result(timeout=WAIT_S * 10)
        for actor in actors:
            actor.close().result(timeout=WAIT_S)
        del actors, upstream
    return summary, cluster.status.name


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("plugins", type=pathlib.Path, help="directory of the built example plugins")
    parser.add_argument("--messages", type=int, default=MESSAGES)
    args = parser.parse_args()
    specs = node_specs(args.plugins, args.messages)
    print("Varnok distributed pipeline: pattern_source -> gain -> checksum_sink, one dask actor per node")
    with tempfile.TemporaryDirectory(prefix="varnok-distributed-") as run_dir:
        local = run_locally(specs, run_dir)
        started = time.perf_counter()
        distributed, status = run_on_cluster(specs, run_dir)
        elapsed = time.perf_counter() - started
    print(f"cluster    {status.lower()} after {elapsed:.1f} s")
    print(f"local      {json.dumps(local)}")
    print(f"cluster    {json.dumps(distributed)}")
    intact = distributed == local and local["messages"] == args.messages and local["sequence_gaps"] == 0
    print(f"checksum   crc32 0x{distributed['crc32']:08x} (cluster), 0x{local['crc32']:08x} (this process)")
    print("result     data arrived intact" if intact else "result     MISMATCH: data did not arrive intact")
    return 0 if intact else 1


if __name__ == "__main__":
    sys.exit(main())
