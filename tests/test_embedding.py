"""An application that embeds the interpreter: two lifetimes in one process, and pins a plugin still holds when a lifetime ends."""

import os
import subprocess
import sys

import pytest

from conftest import BUILD, PACKAGE_ROOT, plugin_path

PROGRAM = BUILD / "tests" / "embedding" / "embed_lifetimes"
TIMEOUT_S = 120

pytestmark = pytest.mark.skipif(not PROGRAM.exists(), reason="the embedding program is built only where the interpreter can be embedded")


def embed(mode):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    if os.environ.get("VARNOK_TSAN") == "1":
        # The ThreadSanitizer build links its runtime into the program itself; a second, preloaded
        # copy (which the uninstrumented interpreter needs) would clash with it.
        env.pop("LD_PRELOAD", None)
    try:
        return subprocess.run([str(PROGRAM), mode, plugin_path("fixture_plugin")], env=env, capture_output=True,
                              text=True, timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the program did not finish: {exc.stderr!r}")


def lifetime_lines(stdout, lifetime):
    prefix = f"lifetime {lifetime}: "
    return [line[len(prefix):] for line in stdout.splitlines() if line.startswith(prefix)]


@pytest.mark.parametrize(
    "mode",
    [
        "twice",
        # The runtime's own exit list (Py_AtExit, a fixed number of places) full at the first
        # import: the module still learns that the first lifetime's types went with it.
        "runtime-exit-list-full",
    ],
)
def test_second_lifetime_runs_the_pipeline_as_the_first(mode):
    result = embed(mode)
    assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr}"
    first = lifetime_lines(result.stdout, 1)
    assert first == [f"t.out b'payload {i}' {i} {-i} {i} run span-{i} {{'k': {i}}} {100 + i}" for i in range(3)]
    assert lifetime_lines(result.stdout, 2) == first
    assert result.stdout.endswith("done\n")


def test_each_lifetime_has_the_drain_among_its_exit_functions():
    """The drain the module adds to the interpreter's exit functions is added again in a later
    lifetime, whatever became of it in the one before."""
    result = embed("drain-each-lifetime")
    assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr}"
    assert lifetime_lines(result.stdout, 1) == lifetime_lines(result.stdout, 2) == ["exit functions 1"]


@pytest.mark.parametrize(
    "mode",
    [
        # Made only in a subinterpreter (the main interpreter never imports the module), released
        # once the interpreter has gone.
        "held-after-finalise",
        # Made in the main interpreter and a subinterpreter, released while the next lifetime runs.
        "held-across-lifetimes",
        # Made in the main interpreter from an exporter written in Python, kept by the plugin
        # without a thread of its own and released in the next lifetime by the main thread with
        # the lock held, between two pipeline runs: the exporter's code must not run there.
        "kept-across-lifetimes",
    ],
)
def test_pins_held_through_finalisation_are_given_up(mode):
    result = embed(mode)
    assert result.returncode == 0, f"exit status {result.returncode}: {result.stderr}"
    assert "Fatal Python error" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr
    assert "exporter released" not in result.stdout
    assert "released\n" in result.stdout and result.stdout.endswith("done\n"), result.stdout + result.stderr
    if mode in ("held-across-lifetimes", "kept-across-lifetimes"):
        expected = [f"t.out b'payload {i}' {i} {-i} {i} run span-{i} {{'k': {i}}} {100 + i}" for i in range(3)]
        assert lifetime_lines(result.stdout, 2) == expected * 2
