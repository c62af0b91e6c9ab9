"""Process-level cases: fork while a pin is being released, subinterpreters, SIGINT during a plugin call, exit with a thread inside a plugin call."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_ROOT, REPO
from exchange_probe import fixture_library  # noqa: F401

# How long one child of a script may take, and how long a whole script may take. A hang becomes
# a failure instead of a stuck suite.
CHILD_TIMEOUT_S = 20
SCRIPT_TIMEOUT_S = 240

COMMON = textwrap.dedent(
    """
    import ctypes, json, os, sys, time, warnings
    warnings.filterwarnings("ignore", category=DeprecationWarning)  # fork() with plugin threads running
    from varnok._native_plugin import NativeNodeHost
    from varnok.messages import Message
    from exchange_probe import ExchangeProbe, exported

    library = sys.argv[1]
    probe = ExchangeProbe(library)
    locked = ctypes.PyDLL(library)  # calls through it keep the interpreter lock

    def node(**params):
        params.setdefault("inputs", "name=a,type=t.a")
        params.setdefault("outputs", "name=out,type=t.out")
        return NativeNodeHost(library, "fixture.process", json.dumps(params))


    def reap(pid, timeout_s):
        # 'clean', 'status N' or 'hung' (then killed).
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                return "clean" if code == 0 else "status %d" % code
            time.sleep(0.005)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
    """
)

FORK = COMMON + textwrap.dedent(
    """
    variant, rounds, child_timeout = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    host = node(mode="none", hold="signal")
    outcomes = []

    def fork_and_exit():
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # a normal exit: atexit functions and finalisation run in the child
        return pid

    for i in range(rounds):
        released = probe.released()
        if variant == "plugin-thread-releasing":
            host.process({"a": Message("t.a", bytearray(b"pinned %d" % i))})
            # The holder's last release enters the gate and waits for the lock this thread keeps
            # (a long switch interval keeps it here). fork() runs once that thread sleeps in the
            # lock call: earlier, it could still be making its thread state, which the child
            # could then neither use nor free.
            sys.setswitchinterval(30)
            locked.fx_release_held()
            assert locked.fx_wait_release_blocked(ctypes.c_uint64(released + 1), ctypes.c_int64(10000)) == 1
            pid = fork_and_exit()
            sys.setswitchinterval(0.005)
        else:
            # The forking thread itself is inside the gate: the last release, made here, gives the
            # buffer back to an exporter that forks while it is released.
            class ForkingExporter:
                pid = None

                def __init__(self):
                    self.data = bytearray(b"forks while released %d" % i)

                def __buffer__(self, flags):
                    return memoryview(self.data)

                def __release_buffer__(self, view):
                    view.release()
                    ForkingExporter.pid = os.fork()

            host.process({"a": Message("t.a", ForkingExporter())})
            record = probe.last_call().inputs[0].record.payload
            retain = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(record.retain)
            release = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(record.release)
            retain(record.owner)
            probe.release_held()
            assert probe.wait_released(released + 1)
            release(record.owner)  # the last reference: enters the gate on this thread
            if ForkingExporter.pid == 0:
                sys.exit(0)
            pid = ForkingExporter.pid
        outcome = reap(pid, child_timeout)
        outcomes.append(outcome)
        assert probe.wait_released(released + 1), "the plugin thread's release did not return"
        if outcome != "clean":
            break
    print(" ".join(outcomes))
    """
)


def run_script(tmp_path, script, *args, timeout=SCRIPT_TIMEOUT_S, env=None, **popen):
    path = tmp_path / "script.py"
    path.write_text(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE_ROOT), str(REPO / "tests")]), **(env or {}))
    try:
        return subprocess.run([sys.executable, str(path), *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL, **popen)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the script did not finish: {exc.stderr!r}")


@pytest.mark.parametrize("variant", ["plugin-thread-releasing", "forking-thread-releasing"])
def test_forked_children_exit_normally(tmp_path, fixture_library, variant):
    """A child forked while a release is inside the shutdown gate exits; the gate waits only for its own threads."""
    rounds = 12
    result = run_script(tmp_path, FORK, fixture_library, variant, rounds, CHILD_TIMEOUT_S)
    assert result.returncode == 0, result.stderr
    outcomes = result.stdout.split()
    assert outcomes == ["clean"] * rounds, f"children: {outcomes}; {result.stderr}"


SUBINTERPRETER = COMMON + textwrap.dedent(
    """
    import _interpreters

    variant = sys.argv[2]
    sub = _interpreters.create(variant)
    failure = _interpreters.exec(sub, textwrap.dedent('''
        import json
        from varnok._native_plugin import NativeNodeHost
        from varnok.messages import Message
        host = NativeNodeHost(%r, "fixture.sub", json.dumps(
            dict(mode="none", inputs="name=a,type=t.a", outputs="name=out,type=t.out")))
        host.process({"a": Message("t.a", bytearray(b"the process's first pin"))})
        host.close()
    ''' % library))
    _interpreters.destroy(sub)  # runs the subinterpreter's exit functions
    if failure is not None:
        print("refused", failure.type.__name__, failure.msg)
        raise SystemExit(0)

    # The main interpreter goes on: a pin released by a plugin thread gives its buffer back.
    payload = bytearray(b"pinned after the subinterpreter ended")
    released = probe.released()
    node(mode="none", hold="signal").process({"a": Message("t.a", payload)})
    probe.release_held()
    assert probe.wait_released(released + 1)
    print("exported" if exported(payload) else "given back")

    # And the main interpreter's exit still closes the gate: payloads released only after
    # finalisation must not enter the interpreter (the fixture's exit check ends with status 3
    # if a release never returns; entering a finalised interpreter crashes).
    probe.lib.fx_arm_exit_check(1, 5000)
    node(mode="none", hold="signal").process({"a": Message("t.a", bytearray(b"held at exit"))})
    """
)


@pytest.mark.parametrize(
    "config, expected",
    [
        # Shares the main interpreter's lock: the module loads there, and its end is not the process's.
        ("legacy", "given back"),
        # Has its own lock: the module refuses to load, clearly.
        ("isolated", "refused ImportError"),
    ],
)
def test_subinterpreter_end_leaves_the_gate_open(tmp_path, fixture_library, config, expected):
    result = run_script(tmp_path, "import textwrap\n" + SUBINTERPRETER, fixture_library, config)
    assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr}"
    assert result.stdout.startswith(expected), result.stdout + result.stderr
    assert "Fatal Python error" not in result.stderr


INTERRUPTED = COMMON + textwrap.dedent(
    """
    import gc, signal, threading

    # A suite started in the background inherits SIGINT ignored, and then Python installs no handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    payload = bytearray(b"pinned during the interrupted call")
    host = node(mode="source", adopt=True, count=2, payload="adopted", block=True, block_timeout_ms=60000)

    def interrupter():
        assert probe.wait_entered(1)
        os.kill(os.getpid(), signal.SIGINT)  # handled on this thread before kill returns
        probe.unblock()

    helper = threading.Thread(target=interrupter)
    helper.start()
    outputs = None
    try:
        outputs = host.process({"a": Message("t.a", payload)})
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    helper.join()
    gc.collect()
    # The call ran to its end (both adopted emissions were made), its outputs were dropped and
    # every payload went back: the pin of the input and the plugin's adopted bytes.
    print(outputs, probe.owned_retains(), probe.owned_releases(), probe.owned_alive(), exported(payload))
    # The host is still usable.
    probe.unblock()
    print(sorted(host.process({"a": Message("t.a", payload)})))
    """
)


def test_sigint_during_a_plugin_call_arrives_when_it_returns(tmp_path, fixture_library):
    result = run_script(tmp_path, INTERRUPTED, fixture_library)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["interrupted", "None 2 2 0 False", "['out']"], result.stderr


EXIT_DURING_CALL = COMMON + textwrap.dedent(
    """
    import threading

    daemon = sys.argv[2] == "daemon"
    payload = bytearray(b"pinned by a call that outlives the main thread")
    host = node(mode="passthrough", block=True, block_timeout_ms=60000)

    def caller():
        outputs = host.process({"a": Message("t.a", payload)})
        print("call returned", bytes(outputs["out"].payload) == payload, flush=True)

    def releaser():
        # Lets the call go only once the main thread has finished and the interpreter is exiting.
        threading.main_thread().join()
        probe.unblock()

    threading.Thread(target=caller, daemon=daemon).start()
    assert probe.wait_entered(1)
    if not daemon:
        threading.Thread(target=releaser).start()
    print("main done", flush=True)
    """
)


@pytest.mark.parametrize(
    "kind, expected",
    [
        # The interpreter waits for the thread: its call finishes and gives its outputs.
        ("non-daemon", ["main done", "call returned True"]),
        # The interpreter does not wait: the process exits with the call still inside the plugin.
        ("daemon", ["main done"]),
    ],
)
def test_exit_with_a_thread_inside_a_blocking_call(tmp_path, fixture_library, kind, expected):
    env = {}
    if kind == "daemon" and "ASAN_OPTIONS" in os.environ:
        # An interpreter that exits while a daemon thread may still run leaves its own memory to
        # the operating system on purpose: under the leak checker that is no leak of the module's.
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")
    result = run_script(tmp_path, EXIT_DURING_CALL, fixture_library, kind, env=env)
    assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr}"
    assert result.stdout.splitlines() == expected, result.stderr
    assert result.stderr == ""
