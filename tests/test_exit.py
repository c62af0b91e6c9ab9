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
    import ctypes, json, sys, textwrap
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
    locked = ctypes.PyDLL(library)  # calls through it keep the interpreter lock
    locked.fx_wait_release_settled.argtypes = [ctypes.c_uint64, ctypes.c_int64]

    def release_holding_the_lock(count=1):
        # Lets the "signal" holders go and keeps the lock (no Python code runs) until their
        # releases have returned, or the last one waits for the lock inside the host's release.
        expected = lib.fx_released_count() + count
        locked.fx_release_held()
        return locked.fx_wait_release_settled(expected, 3000)

    def release_as_exit_ends():
        # The last exit functions, registered first: a plugin thread lets go of its pin, and is
        # given the time to reach the lock, with no Python code run after them (none could hand
        # the lock over before finalisation begins).
        import atexit
        atexit.register(locked.fx_wait_release_settled, 1, 1000)
        atexit.register(locked.fx_release_held)

    def python_exporter():
        # An exporter written in Python that says when its buffer goes back (even late in
        # finalisation, through a write bound beforehand). Made in a namespace of its own: the pin
        # keeps the exporter, which would keep the globals of its methods, and this module's
        # would then never be cleared.
        code = {}
        exec(textwrap.dedent('''
            import os

            class Exporter:
                def __init__(self):
                    self.data = bytearray(b"pinned by the plugin")

                def __buffer__(self, flags):
                    return memoryview(self.data)

                def __release_buffer__(self, view, write=os.write):
                    view.release()
                    write(1, b"exporter released\\\\n")
        '''), code)
        return code["Exporter"]()

    # Exit paths that once let a release wait for the lock past the drain. Set up before the
    # module is imported: exit functions registered now run after the host's own.
    if variant == "exit-function-registered-first":
        import atexit
        release_as_exit_ends()
        atexit.register(lambda: [None for _ in range(3)])  # a program's own, Python code
    elif variant == "logging-imported-first":
        release_as_exit_ends()
        import logging  # its exit function runs Python code, after the host's
    elif variant == "pending-calls-full-at-the-drain":
        release_as_exit_ends()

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
        atexit.register(locked.fx_wait_release_settled, 1, 1000)
        atexit.register(locked.fx_release_held)
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
    elif variant in ("exit-function-registered-first", "logging-imported-first"):
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
    elif variant == "atexit-cleared":
        import atexit
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
        atexit._clear()
        release_as_exit_ends()
    elif variant in ("exit-functions-run-early", "exit-functions-run-early-twice"):
        import atexit
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
        atexit._run_exitfuncs()
        if variant.endswith("twice"):
            atexit._run_exitfuncs()
        release_as_exit_ends()
    elif variant == "exit-functions-run-on-a-thread":
        # The main thread waits in join and runs no Python code while the other thread runs the
        # exit functions and then lets a plugin thread release: that release must not spin.
        import atexit, threading
        lib.fx_arm_exit_check(0, check_ms)
        feed(node(mode="none", hold="signal"), 1)
        settled = []

        def exit_early_then_release():
            atexit._run_exitfuncs()
            settled.append(release_holding_the_lock())

        worker = threading.Thread(target=exit_early_then_release)
        worker.start()
        worker.join()
        assert settled == [1], settled
    elif variant == "pending-calls-full-at-the-drain":
        # Runs just before the host's exit function, and runs no Python code: the interpreter's
        # pending-call queue is full when the drain runs, and stays so until a release follows.
        import atexit, collections, itertools
        lib.fx_arm_exit_check(0, check_ms)
        node(mode="none", hold="signal").process({"a": Message("t.a", python_exporter())})
        noop = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(lambda _: 0)
        add = ctypes.pythonapi.Py_AddPendingCall
        add.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        keep.append(noop)
        atexit.register(collections.deque, itertools.starmap(
            add, itertools.repeat((ctypes.cast(noop, ctypes.c_void_p), None), 400)), 0)
    elif variant == "release-racing-exit-after-logging":
        # logging's exit function runs after the host's; releases spread over the whole exit.
        import logging
        sys.setswitchinterval(1e-5)
        lib.fx_arm_exit_check(0, check_ms)
        offset_us = int(sys.argv[4])
        holders = [node(mode="none", hold="delay", hold_us=offset_us + 25 * step) for step in range(80)]
        for holder in holders:
            feed(holder, 1)
    elif variant == "kept-released-while-finalising":
        # A Python exporter's pin kept by the plugin and let go by the main thread, lock held,
        # while the interpreter finalises: the buffer is given up, its code never runs then.
        class ReleaseKept:
            # Kept in a module global: dropped while the interpreter finalises.
            def __init__(self, release):
                self.release = release

            def __del__(self):
                self.release()

        lib.fx_arm_exit_check(0, check_ms)
        holder = node(mode="none", hold="caller")
        holder.process({"a": Message("t.a", python_exporter())})
        keep.append(holder)
        releaser = ReleaseKept(locked.fx_release_kept)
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


GIVE_UP_A_PYTHON_EXPORTER = {"pending-calls-full-at-the-drain", "kept-released-while-finalising"}


@pytest.mark.parametrize(
    "variant",
    [
        "held-forever",
        "release-while-finalising",
        "release-after-finalisation",
        "release-racing-exit",
        "release-after-the-drain",
        "adopted-outputs-at-exit",
        # Exit paths on which a release once waited for the lock past the drain (status 3), or
        # spun until the main thread ran Python code again.
        "exit-function-registered-first",
        "logging-imported-first",
        "atexit-cleared",
        "exit-functions-run-early",
        "exit-functions-run-early-twice",
        "exit-functions-run-on-a-thread",
        "pending-calls-full-at-the-drain",
        "kept-released-while-finalising",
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
    if variant in GIVE_UP_A_PYTHON_EXPORTER:
        # The given-up buffer keeps its exporter, and what its class refers to, for good: the
        # sanitizer build's leak check would report them.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    try:
        child = subprocess.run(
            [sys.executable, str(script), fixture_library, variant, str(EXIT_CHECK_MS), "0"],
            env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S, stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the interpreter did not exit: {exc.stderr!r}")
    # A Python exporter's buffer handed over when no call to give it back could be scheduled, and
    # nothing after it: given up at the end, where its code could no longer run.
    assert child.stdout == "ready\n", child.stderr
    # Status 3 is the fixture's exit check: a pin release that never returned.
    assert child.returncode == 0, f"exit status {child.returncode}: {child.stderr}"
    assert "Fatal Python error" not in child.stderr
    assert child.stderr == ""


# Each child's 80 releases are 25 us apart from its own offset on; together they sweep the first
# 6 ms after the feeding, over the whole exit (logging's exit function after the host's, the
# switch interval small), a few children at a time.
RACING_OFFSETS_US = range(0, 6200, 200)
RACING_AT_ONCE = 8


def test_releases_racing_the_exit_never_wait_for_the_lock(tmp_path, fixture_library):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    offsets = list(RACING_OFFSETS_US)
    failures = []
    for start in range(0, len(offsets), RACING_AT_ONCE):
        children = [
            (offset, subprocess.Popen(
                [sys.executable, str(script), fixture_library, "release-racing-exit-after-logging",
                 str(EXIT_CHECK_MS), str(offset)],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL))
            for offset in offsets[start:start + RACING_AT_ONCE]
        ]
        for offset, child in children:
            try:
                stdout, stderr = child.communicate(timeout=CHILD_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                child.kill()
                stdout, stderr = child.communicate()
            if (child.returncode, stdout, stderr) != (0, "ready\n", ""):
                failures.append((offset, child.returncode, stderr[-300:]))
    # Status 3: a release that never returned; -6: a release that went for the lock as the
    # interpreter finalised.
    assert failures == []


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


def test_exit_functions_run_early_still_give_late_buffers_back(fixture_library):
    """After an early run the exit has begun: a plugin thread's release hands its buffer to the
    main thread, which gives it back as soon as it runs Python code again."""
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
