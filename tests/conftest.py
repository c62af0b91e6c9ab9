"""Test session set-up: puts the built package on sys.path and locates the built test plugins."""

import functools
import gc
import json
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def _build_dir():
    explicit = os.environ.get("VARNOK_BUILD")
    if explicit:
        # Absolute: the builds and installs the tests run work in other folders.
        return pathlib.Path(explicit).resolve()
    flavour = "debug" if hasattr(sys, "gettotalrefcount") else "release"
    return REPO / "build" / f"py314-{flavour}"


BUILD = _build_dir()
PACKAGE_ROOT = BUILD / "python"
PLUGIN_DIR = BUILD / "tests" / "plugins"
EXAMPLE_PLUGIN_DIR = BUILD / "examples" / "plugins"

if not (PACKAGE_ROOT / "varnok").is_dir():
    raise RuntimeError(f"no built varnok package under {PACKAGE_ROOT}; run scripts/build.sh first")
sys.path.insert(0, str(PACKAGE_ROOT))

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")


def pytest_configure(config):
    # scripts/test.sh spreads the suite over worker processes (pytest-xdist, --dist loadgroup).
    config.addinivalue_line("markers", "serial: runs after the parallel part, with no other test beside it")
    # Known without the plugin too (a run with -p no:xdist).
    config.addinivalue_line("markers", "xdist_group(name): tests one worker runs, in one group")


@functools.cache
def _manifest(manifest):
    return json.loads(manifest.read_text(encoding="utf-8"))


def plugin_file_name(directory, name):
    """File name of plugin target `name` in a built plugin directory, from the plugin_files.json
    manifest CMake writes there (the name differs by platform: libx.so, x.dll, ...)."""
    manifest = directory / "plugin_files.json"
    # Read once: reference-leak checks call this inside their measured loops.
    files = _manifest(manifest)
    if name not in files:
        raise KeyError(f"{name} is not a plugin target listed in {manifest}")
    return files[name]


def plugin_path(name):
    """Path of a built test plugin library by its target name (e.g. "fixture_plugin")."""
    path = PLUGIN_DIR / plugin_file_name(PLUGIN_DIR, name)
    if not path.exists():
        raise FileNotFoundError(path)
    return str(path)


def run_isolated(code, *args, cwd=None, env=None):
    """Runs `code` in a fresh interpreter that can import the built package and the test helpers;
    returns its standard output. For checks that must not see libraries this process loaded."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT), str(REPO / "tests")])
    full_env.update(env or {})
    result = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                            cwd=cwd, env=full_env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


FIXTURE = "fixture_plugin"


@pytest.fixture(scope="session")
def fixture_path():
    """Path of the fixture plugin, the library most tests construct hosts on."""
    return plugin_path(FIXTURE)


@pytest.fixture(scope="session")
def _fixture_probe(fixture_path):
    from probe import Probe

    return Probe(fixture_path)


@pytest.fixture
def probe(_fixture_probe):
    """The fixture plugin's probe, with an empty log and a closed gate."""
    gc.collect()  # hosts left in reference cycles by earlier tests are destroyed before the log is cleared
    _fixture_probe.reset()
    yield _fixture_probe
    # A test that failed while a call waited at the gate must not leave it waiting.
    _fixture_probe.release_gate()


@pytest.fixture(scope="session")
def native():
    import varnok._native_plugin as module

    return module
