"""Distributed pipeline: pattern_source -> gain -> checksum_sink on a dask.distributed cluster of worker processes on loopback, each node on a worker of its own, so every payload moves between workers; the sink's CRC is compared with a run in this process.

The pipeline runs three ways on the same cluster: node actors that pull from the actor upstream,
a chain of futures, and the same chain as dask.delayed calls; each must give the local summary.
Then one hop of a 1 MiB payload from worker to worker, a node's view and a payload that arrived
from another worker, is timed against the same hop of bytes.

Every worker needs what a node needs where it runs: the plugin libraries at the same paths, the
varnok package (the native module and varnok.messages) and the framework's registration for
NativeBufferView (view_pickling, imported before any view is pickled), which lets a node's output
leave its worker without a copy on the sender's side, lets what arrives travel on, and tells
dask.sizeof what a message holds.
"""

import argparse
import json
import logging
import pathlib
import statistics
import sys
import tempfile
import time

import dask
from distributed import Client, LocalCluster, WorkerPlugin, get_worker

import view_pickling
from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

MESSAGES = 300
SAMPLES = 256
GAIN = 0.5
# Seconds any one wait (cluster start, an actor call, shutdown) may take before the run fails.
WAIT_S = 60
# The timed hop: payload size, and timed rounds of each kind (view, bytes), taken in turns.
HOP_BYTES = 1 << 20
HOP_ROUNDS = 15
HOP_GOAL = 1.5


class NodeActor:
    """One native node on the worker that holds the actor; `upstream` is the actor it pulls from."""

    def __init__(self, library, node_type, parameters, run_dir, upstream=None):
        view_pickling.register(Message)  # this worker pickles the node's outputs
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


class NodeHosts(WorkerPlugin):
    """The nodes of the futures and delayed forms, on every worker: made on first use, keyed by
    (form, node index), closed when the worker ends."""

    name = "varnok-node-hosts"

    def __init__(self, specs, run_dir):
        self.specs, self.run_dir, self.hosts = specs, run_dir, {}

    def setup(self, worker):
        view_pickling.register(Message)

    def host(self, form, index):
        if (form, index) not in self.hosts:
            library, node_type, parameters = self.specs[index]
            host = NativeNodeHost(library, node_type, json.dumps(parameters))
            host.open(f"{form}-{node_type}", self.run_dir)
            self.hosts[form, index] = host
        return self.hosts[form, index]

    def teardown(self, worker):
        for host in self.hosts.values():
            host.close()
        self.hosts.clear()


def node_host(form, index):
    return get_worker().plugins[NodeHosts.name].host(form, index)


def step(form, index, block, previous=None):
    """Node `index` of the `form` pipeline on one block (None for the source): its output. The
    previous step of the same node is an argument only so that the steps of a node run in order."""
    host = node_host(form, index)
    return host.process({} if block is None else {"in": block}).get("out")


def summary_of(form, index, last):
    """The sink's summary, once its last step (`last`) has run."""
    return json.loads(bytes(node_host(form, index).flush()["summary"].payload))


def hop_block(kind):
    """A message on this worker whose payload is HOP_BYTES: a native node's view, or bytes."""
    payload = node_host("hop", 3).process({})["out"].payload
    return Message("audio/f32", payload if kind == "view" else bytes(payload), sequence=1)


def relayed(block):
    """The message as it arrived on this worker, to be sent on."""
    return block


def arrived(block):
    return memoryview(block.payload).nbytes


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


def run_actors(client, workers, specs, run_dir):
    """One node actor on each worker; the client only starts the sink's drain, and every block
    travels source worker -> gain worker -> sink worker."""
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
    return summary


def run_futures(client, workers, messages):
    """Each block a chain of three futures, one per node, each pinned to its node's worker."""
    previous = [None] * 3
    for _ in range(messages):
        block = None
        for index, worker in enumerate(workers):
            block = previous[index] = client.submit(step, "futures", index, block, previous[index], pure=False,
                                                    workers=[worker], allow_other_workers=False)
    summary = client.submit(summary_of, "futures", 2, previous[2], pure=False, workers=[workers[2]])
    return summary.result(timeout=WAIT_S * 10)


def run_delayed(client, workers, messages):
    """The same chain as dask.delayed calls, computed at once."""
    previous = [None] * 3
    for _ in range(messages):
        block = None
        for index, worker in enumerate(workers):
            with dask.annotate(workers=[worker], allow_other_workers=False):
                block = previous[index] = dask.delayed(step, pure=False)("delayed", index, block, previous[index])
    with dask.annotate(workers=[workers[2]]):
        summary = dask.delayed(summary_of, pure=False)("delayed", 2, previous[2])
    return client.compute(summary, optimize_graph=False).result(timeout=WAIT_S * 10)


def time_hops(client, workers):
    """Seconds of one hop of a HOP_BYTES message from the first worker to the second: its payload
    bytes, a native node's view, or a payload that arrived from the third worker (sent on as it
    came). Medians of HOP_ROUNDS rounds each, the kinds taken in turns; each round makes a new
    message, so each hop moves it."""
    source, target, third = workers
    times = {"bytes": [], "view": [], "received": []}
    for round_ in range(HOP_ROUNDS + 1):
        for kind in times:
            if kind == "received":
                made = client.submit(hop_block, "view", pure=False, workers=[third])
                block = client.submit(relayed, made, pure=False, workers=[source])
            else:
                block = client.submit(hop_block, kind, pure=False, workers=[source])
            block.result(timeout=WAIT_S)  # made (and kept) on source; only its arrival is timed
            started = time.perf_counter()
            assert client.submit(arrived, block, pure=False, workers=[target]).result(timeout=WAIT_S) == HOP_BYTES
            if round_:  # the first round warms every path up
                times[kind].append(time.perf_counter() - started)
            del block
    return {kind: statistics.median(values) for kind, values in times.items()}


def run_on_cluster(specs, run_dir, messages):
    """Three worker processes on loopback, one node on each: the pipeline as actors, futures and
    delayed calls, then the timed hop. The summaries and seconds of each form, the hop times."""
    hop_source = (specs[0][0], "pattern_source", {"samples": HOP_BYTES // 4, "messages": 10**6})
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.ERROR, local_directory=run_dir,
                      timeout=WAIT_S) as cluster, Client(cluster, timeout=WAIT_S) as client:
        client.wait_for_workers(3, timeout=WAIT_S)
        workers = sorted(client.scheduler_info()["workers"])
        client.register_plugin(NodeHosts([*specs, hop_source], run_dir))
        forms = {}
        for form, run in (("actors", lambda: run_actors(client, workers, specs, run_dir)),
                          ("futures", lambda: run_futures(client, workers, messages)),
                          ("delayed", lambda: run_delayed(client, workers, messages))):
            started = time.perf_counter()
            forms[form] = run(), time.perf_counter() - started
        hops = time_hops(client, workers)
    return forms, hops, cluster.status.name


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("plugins", type=pathlib.Path, help="directory of the built example plugins")
    parser.add_argument("--messages", type=int, default=MESSAGES)
    args = parser.parse_args()
    specs = node_specs(args.plugins, args.messages)
    print("Varnok distributed pipeline: pattern_source -> gain -> checksum_sink, each node on a worker of its own")
    with tempfile.TemporaryDirectory(prefix="varnok-distributed-") as run_dir:
        local = run_locally(specs, run_dir)
        started = time.perf_counter()
        forms, hops, status = run_on_cluster(specs, run_dir, args.messages)
        elapsed = time.perf_counter() - started
    print(f"cluster    {status.lower()} after {elapsed:.1f} s")
    print(f"local      {json.dumps(local)}")
    intact = local["messages"] == args.messages and local["sequence_gaps"] == 0
    for form, (summary, seconds) in forms.items():
        same = summary == local
        intact = intact and same
        print(f"{form:<11}{args.messages} messages in {seconds:.2f} s, crc32 0x{summary['crc32']:08x}"
              f"{'' if same else ' MISMATCH ' + json.dumps(summary)}")
    print(f"checksum   crc32 0x{local['crc32']:08x} (this process)")
    ratios = {kind: hops[kind] / hops["bytes"] for kind in ("view", "received")}
    print(f"hop        {HOP_BYTES >> 20} MiB worker to worker: bytes {hops['bytes'] * 1e3:.2f} ms, "
          + ", ".join(f"{kind} payload {hops[kind] * 1e3:.2f} ms ({ratios[kind]:.2f}x)" for kind in ratios)
          + f"; goal <= {HOP_GOAL:.2f}x: {'MET' if max(ratios.values()) <= HOP_GOAL else 'NOT MET'}")
    print("result     data arrived intact" if intact else "result     MISMATCH: data did not arrive intact")
    return 0 if intact else 1


if __name__ == "__main__":
    sys.exit(main())
