"""Messages of 1 MiB travel three hops with the pickling recipe of examples/view_pickling.py: through spawn worker processes and through a dask.distributed LocalCluster (futures and delayed), their bytes intact, every hop out of band with no fallback pickling, and dask's managed memory counting the payloads."""

import importlib.util
import json
import os
import sys

import pytest

from conftest import EXAMPLE_PLUGIN_DIR, PACKAGE_ROOT, REPO
from test_distributed import run_in_own_session

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("distributed") is None, reason="dask.distributed not installed"),
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the cluster's processes would each report dask's own allocations left at exit"),
]

HOPS = 3
MESSAGES = 3
PAYLOAD_BYTES = 1 << 20
# Seconds the whole run (three spawn workers, a cluster of three) may take before the test fails.
RUN_TIMEOUT_S = 300


@pytest.fixture(scope="module")
def hops(tmp_path_factory):
    """What tests/payload_hops.py printed, run in a session of its own so that every process it
    started can be found afterwards; the ids of those still running when it ended."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_ROOT), str(REPO / "examples")]))
    out, left = run_in_own_session([sys.executable, REPO / "tests" / "payload_hops.py", EXAMPLE_PLUGIN_DIR],
                                   tmp_path_factory.mktemp("hops"), env, RUN_TIMEOUT_S)
    return json.loads(out), left


ROUTES = [("spawn",), ("dask", "futures"), ("dask", "delayed")]


def route(report, path):
    for part in path:
        report = report[part]
    return report


@pytest.mark.parametrize("path", ROUTES, ids=["-".join(path) for path in ROUTES])
def test_every_hop_gets_the_bytes_out_of_band(hops, path):
    """Each hop received a ReceivedPayload with the source's bytes and sends it on as a short pickle
    and one out-of-band buffer of the whole payload: nothing is copied into a pickle."""
    messages = route(hops[0], path)["messages"]
    assert len(messages) == MESSAGES
    assert len({message["crc"] for message in messages}) == MESSAGES  # three different payloads
    for message in messages:
        assert len(message["hops"]) == HOPS
        for hop in message["hops"]:
            assert hop["payload"] == "ReceivedPayload"
            assert hop["crc"] == message["crc"]
            assert hop["out_of_band"] == [PAYLOAD_BYTES] and hop["pickle_bytes"] < 1024
        assert (message["final_payload"], message["final_crc"]) == ("ReceivedPayload", message["crc"])


@pytest.mark.parametrize("part", ["spawn", "dask"])
def test_no_hop_takes_a_fallback_pickler(hops, part):
    """Neither dask's reducer_override pickler (which recursed on a memoryview) nor cloudpickle
    (which copied it in band) pickled anything, in any process."""
    assert hops[0][part]["fallbacks"] == []


# Messages per sequence that dask must keep on some worker: every step's result for futures, only
# the last hop's for delayed. Which worker keeps a result is dask's choice (its memory manager may
# drop the copy that made it and keep a fetched one), so the count is over all workers; above it,
# at most one fetched copy of each step.
HELD = [("futures", 4), ("delayed", 1)]


@pytest.mark.parametrize("form, held", HELD, ids=[row[0] for row in HELD])
def test_managed_memory_counts_the_payloads(hops, form, held):
    """While the workers hold the messages, dask counts each at its payload's size, not at the
    hundred-odd bytes of the message object."""
    managed = route(hops[0], ("dask", form))["managed_bytes"]
    total = sum(managed.values())
    assert held * MESSAGES * PAYLOAD_BYTES <= total < (2 * 4 * MESSAGES + 1) * PAYLOAD_BYTES, managed


def test_no_worker_outlives_the_run(hops):
    assert hops[1] == []
