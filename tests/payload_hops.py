"""Three hops of 1 MiB messages through spawn worker processes and through a dask.distributed LocalCluster (futures and delayed), run by tests/test_payload_hops.py: prints what every hop saw, as JSON.

A hop is a message pickled in one process and unpickled in another. Each one records, in the
message's metadata (which a native node hands on to its output), the payload type it received,
the bytes' CRC and what pickling it on at protocol 5 with a buffer_callback gives: the pickle's
size and the out-of-band buffers. The second hop of each chain passes the message through a native
passthrough node, the others send it on as it arrived. Every process counts dask's ways round a
failed pickle.dumps (its reducer_override pickler and cloudpickle), which a hop must never take.
"""

import json
import logging
import multiprocessing
import pathlib
import pickle
import struct
import sys
import zlib

MESSAGES = 3
PAYLOAD_BYTES = 1 << 20
# Seconds any one wait (a worker's message, cluster start, a result) may take before the run fails.
WAIT_S = 60

_nodes = {}  # this process's native nodes, by kind
_fallbacks = []  # type names of what dask pickled by a fallback in this process


def setup(plugins):
    """Readies this process: the framework's registration, the fallback counters, the nodes."""
    import view_pickling
    from varnok.messages import Message

    view_pickling.register(Message)
    watch_fallbacks()
    if not _nodes:
        from varnok._native_plugin import NativeNodeHost

        plugins = pathlib.Path(plugins)
        files = json.loads((plugins / "plugin_files.json").read_text(encoding="utf-8"))
        _nodes["source"] = NativeNodeHost(str(plugins / files["varnok_example_signal"]), "pattern_source",
                                          json.dumps({"samples": PAYLOAD_BYTES // 4, "messages": 10**6}))
        _nodes["passthrough"] = NativeNodeHost(str(plugins / files["varnok_example_stream"]), "passthrough",
                                               json.dumps({"type": "audio/f32"}))


def watch_fallbacks():
    """Counts, in this process, every object dask's pickling hands to its fallbacks: the pickler
    whose reducer_override recursed on a memoryview, and cloudpickle, which copies one in band."""
    try:
        import distributed.protocol.pickle as dask_pickle
    except ImportError:
        return
    if getattr(dask_pickle, "_watched", False):
        return
    pickler, cloudpickle = dask_pickle._DaskPickler, dask_pickle.cloudpickle

    class CountingPickler(pickler):
        def dump(self, obj):
            _fallbacks.append(f"reducer_override pickler: {type(obj).__name__}")
            return super().dump(obj)

    class CountingCloudpickle:
        def __getattr__(self, name):
            return getattr(cloudpickle, name)

        def dumps(self, obj, *args, **kwargs):
            _fallbacks.append(f"cloudpickle: {type(obj).__name__}")
            return cloudpickle.dumps(obj, *args, **kwargs)

    dask_pickle._DaskPickler, dask_pickle.cloudpickle, dask_pickle._watched = CountingPickler, CountingCloudpickle(), True


def fallbacks():
    return list(_fallbacks)


def made(sequence):
    """A new message from this process's source node (its payload a view); its bytes' CRC is in
    its metadata."""
    message = _nodes["source"].process({})["out"]
    message.metadata.update(sequence=sequence, crc=zlib.crc32(message.payload), hops=[])
    return message


def arrived(message):
    """One hop's record of what arrived, then the message it sends on: every other hop's through a
    native node."""
    buffers = []
    try:
        pickled = len(pickle.dumps(message, protocol=5, buffer_callback=buffers.append))
    except TypeError as exc:  # the payload cannot be pickled on: the next hop will say how dask copes
        pickled = repr(exc)
    hops = message.metadata["hops"]
    hops.append({"payload": type(message.payload).__name__, "crc": zlib.crc32(message.payload),
                 "pickle_bytes": pickled, "out_of_band": [buffer.raw().nbytes for buffer in buffers]})
    return _nodes["passthrough"].process({"in": message})["out"] if len(hops) % 2 == 0 else message


def summary(message):
    return {"crc": message.metadata["crc"], "hops": message.metadata["hops"],
            "final_crc": zlib.crc32(message.payload), "final_payload": type(message.payload).__name__}


def managed_bytes(dask_worker):
    """The bytes dask counts as this worker's managed memory."""
    return dask_worker.state.nbytes


# --- spawn workers: a line of processes joined by pipes, out-of-band buffers as frames of their own


def send(connection, message):
    buffers = []
    pickled = pickle.dumps(message, protocol=5, buffer_callback=buffers.append)
    connection.send_bytes(struct.pack("<I", len(buffers)))
    connection.send_bytes(pickled)
    for buffer in buffers:
        connection.send_bytes(buffer.raw())


def receive(connection):
    if not connection.poll(WAIT_S):
        raise TimeoutError("no message within the wait")
    (count,) = struct.unpack("<I", connection.recv_bytes())
    pickled = connection.recv_bytes()
    return pickle.loads(pickled, buffers=[connection.recv_bytes() for _ in range(count)])


def spawn_worker(plugins, inbound, outbound, report):
    setup(plugins)
    for _ in range(MESSAGES):
        send(outbound, arrived(receive(inbound)))
    report.send(fallbacks())


def run_spawn(plugins):
    context = multiprocessing.get_context("spawn")
    pipes = [context.Pipe(duplex=False) for _ in range(4)]  # (receiving end, sending end)
    reports = [context.Pipe(duplex=False) for _ in range(3)]
    workers = [context.Process(target=spawn_worker, args=(plugins, pipes[i][0], pipes[i + 1][1], reports[i][1]))
               for i in range(3)]
    for worker in workers:
        worker.start()
    try:
        for sequence in range(MESSAGES):
            send(pipes[0][1], made(sequence))
        results = [summary(receive(pipes[3][0])) for _ in range(MESSAGES)]
        worker_fallbacks = [report.recv() if report.poll(WAIT_S) else ["no report"] for report, _ in reports]
    finally:
        for worker in workers:
            worker.join(WAIT_S)
            if worker.is_alive():
                worker.kill()
                worker.join()
    return {"messages": results, "fallbacks": sum(worker_fallbacks, fallbacks())}


# --- a dask LocalCluster: source on the first worker, then the second, the third and the first again


def run_dask(plugins):
    import dask
    from distributed import Client, LocalCluster, wait

    import payload_hops  # by name, so workers import it rather than get a copy of __main__'s functions

    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.ERROR, timeout=WAIT_S) as cluster, \
            Client(cluster, timeout=WAIT_S) as client:
        client.wait_for_workers(3, timeout=WAIT_S)
        workers = sorted(client.scheduler_info()["workers"])
        client.run(payload_hops.setup, plugins)
        payload_hops.setup(plugins)
        route = [workers[1], workers[2], workers[0]]
        results = {}

        futures = []  # every message of every step, kept so that the workers hold them all
        finals = []
        for sequence in range(MESSAGES):
            step = client.submit(payload_hops.made, sequence, pure=False, workers=[workers[0]])
            futures.append(step)
            for worker in route:
                step = client.submit(payload_hops.arrived, step, pure=False, workers=[worker])
                futures.append(step)
            finals.append(step)
        wait(futures, timeout=WAIT_S)
        results["futures"] = {"managed_bytes": client.run(payload_hops.managed_bytes)}
        results["futures"]["messages"] = client.gather(
            [client.submit(payload_hops.summary, f, pure=False, workers=[workers[0]]) for f in finals])
        del futures, finals, step

        steps = []
        for sequence in range(MESSAGES):
            with dask.annotate(workers=[workers[0]]):
                step = dask.delayed(payload_hops.made, pure=False)(sequence)
            for worker in route:
                with dask.annotate(workers=[worker]):
                    step = dask.delayed(payload_hops.arrived, pure=False)(step)
            steps.append(step)
        computed = client.compute(steps, optimize_graph=False)
        wait(computed, timeout=WAIT_S)
        results["delayed"] = {"managed_bytes": client.run(payload_hops.managed_bytes)}
        results["delayed"]["messages"] = [summary(message) for message in client.gather(computed)]
        del computed
        results["fallbacks"] = sum(client.run(payload_hops.fallbacks).values(), payload_hops.fallbacks())
    return results


def main():
    plugins = sys.argv[1]
    import payload_hops

    payload_hops.setup(plugins)
    print(json.dumps({"spawn": payload_hops.run_spawn(plugins), "dask": payload_hops.run_dask(plugins)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
