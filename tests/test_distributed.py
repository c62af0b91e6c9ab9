"""examples/distributed_pipeline.py on a dask.distributed cluster of worker processes on loopback: the sink's CRC matches a run in one process, and the cluster is gone when the script ends."""

import importlib.util
import os
import pathlib
import re
import signal
import subprocess
import sys

import pytest

from conftest import EXAMPLE_PLUGIN_DIR, PACKAGE_ROOT, REPO

# Looked up, not imported: the example imports it in processes of its own, and importing it here
# would leave its allocations to the exit of the suite's process.
pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("distributed") is None, reason="dask.distributed not installed"),
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the cluster's processes would each report dask's own allocations left at exit"),
]

# Seconds the whole example may take (it needs a few) before the test fails.
RUN_TIMEOUT_S = 300


def session_members(session):
    """Ids of the processes still running in session `session` (an exited one not yet reaped by
    its new parent is not running)."""
    members = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            # After the name: state, ppid, pgrp, session.
            if int(fields[3]) == session and fields[0] not in ("Z", "X"):
                members.append(int(entry.name))
    return members


def run_in_own_session(args, cwd, env, timeout_s):
    """Runs `args` in a session of its own, so every process it started can be found afterwards:
    its output, then the ids of those still running when it ended (each killed). Fails when it
    did not exit with 0."""
    process = subprocess.Popen([str(arg) for arg in args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout_s)
    finally:
        process.kill()
        process.wait()
        left = session_members(process.pid)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert process.returncode == 0, out + err
    return out, left


def test_pipeline_on_a_local_cluster_matches_the_local_run(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    # A session of its own, so every worker process the cluster started can be found afterwards.
    out, left = run_in_own_session([sys.executable, REPO / "examples" / "distributed_pipeline.py", EXAMPLE_PLUGIN_DIR,
                                    "--messages", "120"], tmp_path, env, RUN_TIMEOUT_S)
    lines = out.splitlines()
    assert "result     data arrived intact" in lines, out
    workers = {line.split()[-1] for line in lines if " on worker tcp://127.0.0.1:" in line}
    assert len(workers) == 3  # each node on a worker of its own
    assert any(line.startswith("cluster    closed") for line in lines), out
    crc = next(line.split()[2] for line in lines if line.startswith("checksum   crc32"))
    for form in ("actors", "futures", "delayed"):  # each form gave the local summary
        assert any(line.startswith(f"{form:<11}120 messages in ") and line.endswith(f"crc32 {crc}") for line in lines), out
    assert any(re.fullmatch(r"hop        1 MiB worker to worker: bytes [\d.]+ ms, view payload [\d.]+ ms \([\d.]+x\), "
                            r"received payload [\d.]+ ms \([\d.]+x\); goal <= 1\.50x: (MET|NOT MET)", line)
               for line in lines), out
    assert left == []  # no worker process outlived the script
