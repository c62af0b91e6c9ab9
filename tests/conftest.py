"""Test session set-up: puts the built package on sys.path and locates the built test plugins."""

import os
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def _build_dir():
    explicit = os.environ.get("VARNOK_BUILD")
    if explicit:
        return pathlib.Path(explicit)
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


def plugin_path(name):
    """Path of a built test plugin library by its target name (e.g. "fixture_plugin")."""
    path = PLUGIN_DIR / f"lib{name}.so"
    if not path.exists():
        raise FileNotFoundError(path)
    return str(path)


@pytest.fixture(scope="session")
def native():
    import varnok._native_plugin as module

    return module
