"""The plugin kit and the wheel as a plugin author installs them: made once per test run from the
build under test, even when several pytest workers ask for them at once, and fresh virtual
environments holding the wheel."""

import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys

from conftest import BUILD, REPO

# The same in every worker of one pytest-xdist run; a plain run is its own process.
RUN_ID = os.environ.get("PYTEST_XDIST_TESTRUNUID") or f"pid-{os.getpid()}"
INSTALLED = BUILD / "installed"
# Reused across runs so a wheel build after an unchanged tree only relinks nothing.
WHEEL_BUILD_DIR = BUILD / "wheel-build"
_BUILD_SYSTEM_FILES = ("CMakeLists.txt", "*.cmake", "*.cmake.in", "*.pc.in")


def _build_system_digest():
    """A digest of every file a configure reads: a reused build folder configured from other ones
    keeps stale cache entries (an option since added, or its default since changed)."""
    digest = hashlib.sha256()
    paths = [REPO / "CMakeLists.txt", REPO / "pyproject.toml"]
    for top in sorted(REPO.iterdir()):
        if top.is_dir() and not top.name.startswith(("build", ".")):
            paths += sorted(path for pattern in _BUILD_SYSTEM_FILES for path in top.rglob(pattern))
    for path in paths:
        digest.update(str(path.relative_to(REPO)).encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()


def reused_build_dir(folder):
    """`folder`, emptied first when the build system changed since it was last configured; the
    caller holds whatever lock guards the folder."""
    stamp = folder.with_name(folder.name + ".inputs")
    digest = _build_system_digest()
    if not (folder.exists() and stamp.exists() and stamp.read_text() == digest):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        stamp.write_text(digest)
    return folder


def build_env():
    """The environment for builds and installs: no sanitizer runtimes preloaded into the compiler,
    no PYTHONPATH leading to the build tree's package."""
    return {key: value for key, value in os.environ.items()
            if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH")}


def run(args, timeout=900, check=True, **kwargs):
    kwargs.setdefault("env", build_env())
    result = subprocess.run([str(arg) for arg in args], capture_output=True, text=True, timeout=timeout, **kwargs)
    if check:
        assert result.returncode == 0, f"{args}\n{result.stdout}\n{result.stderr}"
    return result


@contextlib.contextmanager
def locked(name, folder=INSTALLED):
    """Holds the lock `name` (a file in `folder`) for the block, across processes."""
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / f"{name}.lock", "a+") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def made_once(target):
    """Yields True when `target` must be (re)made in this run, False when this run made it already;
    the lock beside `target` is held meanwhile, so runs sharing the folder take turns."""
    stamp = target.with_name(target.name + ".run")
    with locked(target.name, target.parent):
        if target.exists() and stamp.exists() and stamp.read_text() == RUN_ID:
            yield False
            return
        shutil.rmtree(target, ignore_errors=True)
        stamp.unlink(missing_ok=True)
        yield True
        stamp.write_text(RUN_ID)


def installed_kit():
    """The prefix a plain `cmake --install` of the build fills: headers, CMake and pkg-config
    packages, the toolchain file and varnok-plugin-check (components plugin_sdk and plugin_check)."""
    target = INSTALLED / "kit"
    with made_once(target) as make:
        if make:
            for component in ("plugin_sdk", "plugin_check"):
                run(["cmake", "--install", BUILD, "--component", component, "--prefix", target])
    return target


def built_wheel():
    """The wheel `python -m build` makes from the source tree."""
    target = INSTALLED / "wheel"
    with made_once(target) as make:
        if make:
            target.mkdir(parents=True)
            with locked("wheel-build"):
                run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", target,
                     "-C", f"build-dir={reused_build_dir(WHEEL_BUILD_DIR)}", REPO], cwd=target)
    (wheel,) = target.glob("*.whl")
    return wheel


def venv_with_wheel(venv, *options):
    """A fresh virtual environment at `venv` with the wheel installed; returns its bin folder."""
    run([sys.executable, "-m", "venv", "--without-pip", *options, venv])
    run([sys.executable, "-m", "pip", "--python", venv / "bin" / "python", "--disable-pip-version-check",
         "install", "--no-index", "--no-deps", built_wheel()])
    return venv / "bin"
