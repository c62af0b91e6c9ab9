"""Process exit while plugin threads still hold input pins or adopted payloads: the interpreter must exit cleanly."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PACKAGE_ROOT, run_isolated
from exchange_probe import fixture_library  # noqa: F401

# How long the fixture's exit check waits for held payloads to be released before it ends the
# process with status 3, and how long the whole child may take.
EXIT_CHECK_MS = 5000
CHILD_TIMEOUT_S = 120

CHILD = textwrap.dedent(
    """
    import ctypes, json, sys
    from varnok.messages import Message

    library, variant, check_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
    # Ways a program can keep the atexit module from taking an exit function, set up before the
    # module is imported.
    if variant == "atexit-import-refused":
        def refuse_atexit(event, args):
            if event == "import" and args[0] == "atexit":
                raise RuntimeError("no atexit here")
        sys.addaudithook(refuse_atexit)
    elif variant == "atexit-register-replaced":
        import atexit
        atexit.register = lambda function, *args, **kwargs: function  # takes it and forgets it
    lib = ctypes.CDLL(library)
    lib.fx_arm_exit_check.argtypes = [ctypes.c_int, ctypes.c_int64]
    lib.fx_wait_released.argtypes = [ctypes.c_uint64, ctypes.c_int64]
    lib.fx_released_count.restype = ctypes.c_uint64

    def node(**params):
        from varnok._native_plugin import NativeNodeHost
        params.update(inputs="name=a,type=t.a", outputs="name=out,type=t.out")
        return NativeNodeHost(library, "fixture.exit", json.dumps(params))

    def feed(host, count):
        for i in range(count):
            host.process({"a": Message("t.a", bytearray(b"held payload %d" % i) * 100, trace_id=i)})

    class ReleaseDuringShutdown:
        # Kept in a module global, so interpreter finalisation drops it after shutdown has begun;
        # it then lets the plugin threads release and waits there for them.
        def __init__(self, lib, expected):
            self.release, self.wait, self.expected = lib.fx_release_held, lib.fx_wait_released, expected

        def __del__(self):
            self.release()
            self.wait(self.expected, 2000)

    keep = []
    if variant == "held-forever":
        feed(node(mode="none", hold="forever"), 3)
    elif variant == "release-while-finalising":
        lib.fx_arm_exit_check(0, check_ms)
        before = lib.fx_released_count()
        feed(node(mode="none", hold="signal"), 3)
        releaser = ReleaseDuringShutdown(lib, before + 3)
    elif variant == "release-after-finalisation":
        lib.fx_arm_exit_check(1, check_ms)
        feed(node(mode="none", hold="signal"), 3)
    elif variant == "release-racing-exit":
        lib.fx_arm_exit_check(0, check_ms)
        for delay in (0, 1, 5, 20, 50, 100):
            feed(node(mode="none", hold="delay", hold_ms=delay), 2)
    elif variant == "release-after-the-drain":
        # Registered before the host's exit function, so they run just after it (last registered,
        # first run), with the lock held throughout and no Python code between them: a plugin
        # thread lets go of its pin then, and is given the time to reach the lock, for which it
        # would wait for good once finalisation begins.
        import atexit
        locked = ctypes.PyDLL(library)
        locked.fx_wait_release_blocked.argtypes = [ctypes.c_uint64, ctypes.c_int64]
        atexit.register(locked.fx_wait_release_blocked, 1, 1000)
        atexit.register(locked.fx_release_held)
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
    elif variant in ("atexit-import-refused", "atexit-register-replaced"):
        lib.fx_arm_exit_check(1, check_ms)
        feed(node(mode="none", hold="signal"), 3)
    elif variant == "subinterpreter-only-pins":
        # The main interpreter never imports the module; the subinterpreter, sharing its lock,
        # makes every pin and ends before the main interpreter does.
        import _interpreters
        lib.fx_arm_exit_check(1, check_ms)
        sub = _interpreters.create("legacy")
        failure = _interpreters.exec(sub, "\\n".join([
            "import json",
            "from varnok._native_plugin import NativeNodeHost",
            "from varnok.messages import Message",
            "holder = NativeNodeHost(%r, 'fixture.exit', json.dumps(dict(mode='none', hold='signal',"
            "    inputs='name=a,type=t.a', outputs='name=out,type=t.out')))" % library,
            "for i in range(3):",
            "    holder.process({'a': Message('t.a', bytearray(b'held in the subinterpreter') * 100)})",
        ]))
        assert failure is None, failure
        _interpreters.destroy(sub)
        assert "varnok._native_plugin" not in sys.modules
    elif variant == "adopted-outputs-at-exit":
        lib.fx_arm_exit_check(1, check_ms)
        keep.append(node(mode="source", adopt=True, count=2, payload="owned at exit").process(
            {"a": Message("t.a", b"")}))
        forwarded = node(mode="passthrough", adopt=True, hold="signal")
        keep.append(forwarded.process({"a": Message("t.a", bytearray(b"pinned by an output"))}))
        keep.append(memoryview(keep[-1]["out"].payload))
        keep.append(forwarded)
    else:
        raise SystemExit("unknown variant " + variant)
    print("ready", flush=True)
    """
)


@pytest.mark.parametrize(
    "variant",
    [
        "held-forever",
        "release-while-finalising",
        "release-after-finalisation",
        "release-racing-exit",
        "release-after-the-drain",
        "adopted-outputs-at-exit",
        # The exit gate is armed through no import and no Python-level registration.
        "atexit-import-refused",
        "atexit-register-replaced",
        "subinterpreter-only-pins",
    ],
)
def test_exit_with_payloads_held_by_plugin_threads(tmp_path, fixture_library, variant):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    try:
        child = subprocess.run(
            [sys.executable, str(script), fixture_library, variant, str(EXIT_CHECK_MS)],
            env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S, stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the interpreter did not exit: {exc.stderr!r}")
    assert child.stdout == "ready\n", child.stderr
    # Status 3 is the fixture's exit check: a pin release that never returned.
    assert child.returncode == 0, f"exit status {child.returncode}: {child.stderr}"
    assert "Fatal Python error" not in child.stderr
    assert child.stderr == ""


EARLY_EXIT_FUNCTIONS = textwrap.dedent(
    """
    import atexit, json, sys
    from varnok._native_plugin import NativeNodeHost
    from varnok.messages import Message
    from exchange_probe import ExchangeProbe, exported

    library = sys.argv[1]
    probe = ExchangeProbe(library)
    host = NativeNodeHost(library, "fixture.exit", json.dumps(dict(
        mode="none", hold="signal", inputs="name=a,type=t.a", outputs="name=out,type=t.out")))
    released = probe.released()
    host.process({"a": Message("t.a", b"a first pin")})
    probe.release_held()
    assert probe.wait_released(released + 1)
    atexit._run_exitfuncs()  # as test runners and embedders do before the real exit
    payload = bytearray(b"pinned after the exit functions ran")
    released = probe.released()
    host.process({"a": Message("t.a", payload)})
    probe.release_held()
    assert probe.wait_released(released + 1)
    print("exported" if exported(payload) else "given back")
    """
)


HELD_INSIDE_THE_GATE = textwrap.dedent(
    """
    import atexit, ctypes, json, os, sys
    from varnok._native_plugin import NativeNodeHost
    from varnok.messages import Message

    library = sys.argv[1]
    locked = ctypes.PyDLL(library)  # calls through it keep the interpreter lock
    locked.fx_arm_exit_check.argtypes = [ctypes.c_int, ctypes.c_int64]
    locked.fx_wait_release_blocked.argtypes = [ctypes.c_uint64, ctypes.c_int64]

    class Exporter:
        # Its buffer release runs on the plugin thread that lets go of the pin, with the lock.
        def __init__(self):
            self.data = bytearray(b"pinned as the exit functions run")

        def __buffer__(self, flags):
            return memoryview(self.data)

        def __release_buffer__(self, view):
            view.release()
            print("released", flush=True)

    host = NativeNodeHost(library, "fixture.exit", json.dumps(dict(
        mode="none", hold="signal", inputs="name=a,type=t.a", outputs="name=out,type=t.out")))
    host.process({"a": Message("t.a", Exporter())})
    locked.fx_arm_exit_check(0, int(sys.argv[2]))

    def release_as_exit_begins():
        # Registered after the host's own exit function, so it runs just before it. The lock is
        # held throughout (no Python code that could hand it over runs until this returns): the
        # plugin thread lets go of its pin and waits for the lock inside the gate.
        locked.fx_release_held()
        if not locked.fx_wait_release_blocked(1, 10000):
            os._exit(4)

    atexit.register(release_as_exit_begins)
    print("ready", flush=True)
    """
)


def test_exit_functions_run_early_leave_the_gate_open(fixture_library):
    assert run_isolated(EARLY_EXIT_FUNCTIONS, fixture_library) == "given back\n"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the fixture reads the thread's state in /proc")
def test_exit_functions_wait_for_a_release_inside_the_gate(tmp_path, fixture_library):
    """A plugin thread counted into the gate, waiting for the lock, when the exit functions run:
    the host's exit function lets it in and waits for it before finalisation goes on."""
    script = tmp_path / "child.py"
    script.write_text(HELD_INSIDE_THE_GATE)
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    try:
        child = subprocess.run(
            [sys.executable, str(script), fixture_library, str(EXIT_CHECK_MS)],
            env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S, stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the interpreter did not exit: {exc.stderr!r}")
    # Status 4: the plugin thread never blocked inside the release; 3: a release that never returned.
    assert (child.returncode, child.stdout) == (0, "ready\nreleased\n"), child.stderr
    assert child.stderr == ""
