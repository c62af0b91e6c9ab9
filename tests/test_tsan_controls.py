"""Controls of the race detector run (make tsan): state ordered by the interpreter lock alone gives no report; a plugin that emits from two threads at once is reported."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_ROOT, REPO
from exchange_probe import fixture_library  # noqa: F401

pytestmark = pytest.mark.skipif(os.environ.get("VARNOK_TSAN") != "1",
                                reason="needs the ThreadSanitizer build and runtime (make tsan)")

TSAN_EXIT_STATUS = 66
RACE = "WARNING: ThreadSanitizer: data race"

UNGUARDED_COUNTER = textwrap.dedent(
    """
    import ctypes, sys, threading
    # PyDLL keeps the interpreter lock through every call; CDLL gives it up around each call.
    lib = getattr(ctypes, sys.argv[2])(sys.argv[1])
    lib.fx_unguarded_add.restype = ctypes.c_uint64
    lib.fx_unguarded_add.argtypes = [ctypes.c_uint64]
    sys.setswitchinterval(1e-5)  # many hand-overs of the lock between the threads

    def bump():
        for _ in range(20000):
            lib.fx_unguarded_add(1)

    threads = [threading.Thread(target=bump) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(lib.fx_unguarded_add(0))
    """
)

TWO_THREADS_EMITTING = textwrap.dedent(
    """
    import json, sys
    from varnok._native_plugin import NativeNodeHost
    host = NativeNodeHost(sys.argv[1], "fixture.race", json.dumps(dict(
        mode="source", count=1, payload="raced", emit_threads=2, inputs="", outputs="name=out,type=t.out")))
    host.process({})
    print("done")
    """
)


def run_child(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_ROOT), str(REPO / "tests")]))
    # The control reads the report itself: standard error, whatever the run's log_path says.
    env["TSAN_OPTIONS"] = os.environ.get("TSAN_OPTIONS", "") + ":log_path=stderr"
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def test_state_ordered_by_the_interpreter_lock_is_not_reported(fixture_library):
    child = run_child(UNGUARDED_COUNTER, fixture_library, "PyDLL")
    assert (child.returncode, child.stdout) == (0, "80000\n"), child.stderr
    assert "ThreadSanitizer" not in child.stderr


@pytest.mark.parametrize(
    "code, args, where",
    [
        # The same counter, the lock given up around each call: the detector sees the plugin's code.
        (UNGUARDED_COUNTER, ("CDLL",), "fx_unguarded_add"),
        # The race is on the call's emit context, inside the host's emit function.
        (TWO_THREADS_EMITTING, (), "host_emit"),
    ],
    ids=["counter-without-the-lock", "two-threads-emitting"],
)
def test_unordered_accesses_are_reported(fixture_library, code, args, where):
    child = run_child(code, fixture_library, *args)
    assert child.returncode == TSAN_EXIT_STATUS, child.stderr
    assert RACE in child.stderr
    assert where in child.stderr
