"""examples/distributed_pipeline.py on a dask.distributed cluster of worker processes on loopback: the sink's CRC matches a run in one process, and the cluster is gone when the script ends."""

import os
import pathlib
import signal
import subprocess
import sys

import pytest

from conftest import EXAMPLE_PLUGIN_DIR, PACKAGE_ROOT, REPO

pytest.importorskip("distributed")

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="worker processes of the sanitizer build would each report the interpreter's own leaks at exit")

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


def test_pipeline_on_a_local_cluster_matches_the_local_run(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    # A session of its own, so every worker process the cluster started can be found afterwards.
    process = subprocess.Popen([sys.executable, str(REPO / "examples" / "distributed_pipeline.py"),
                                str(EXAMPLE_PLUGIN_DIR), "--messages", "120"], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=RUN_TIMEOUT_S)
    finally:
        process.kill()
        process.wait()
        left = session_members(process.pid)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert process.returncode == 0, out + err
    lines = out.splitlines()
    assert "result     data arrived intact" in lines, out
    workers = {line.split()[-1] for line in lines if " on worker tcp://127.0.0.1:" in line}
    assert len(workers) == 3  # each node on a worker of its own
    assert any(line.startswith("cluster    closed") for line in lines), out
    assert left == []  # no worker process outlived the script
