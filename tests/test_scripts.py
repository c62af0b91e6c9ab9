"""The development scripts and the Makefile: shellcheck finds nothing in them, make clean removes
the build folder VARNOK_BUILD_DIR names, as every script reads it, and nothing else, and make test,
make tsan and make sanitize fail on a planted failing test, race report or leak."""

import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import DEBUG_INTERPRETER, REPO


def test_scripts_are_shellcheck_clean():
    if shutil.which("shellcheck") is None:
        pytest.skip("shellcheck not found")
    scripts = sorted(str(path.relative_to(REPO)) for path in (REPO / "scripts").glob("*.sh"))
    # From the repository root, where the scripts' source directives point.
    result = subprocess.run(["shellcheck", *scripts, ".ci/run"], cwd=REPO, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("how", ["environment", "command-line"])
def test_make_clean_removes_the_build_folder_varnok_build_dir_names(tmp_path, how):
    if shutil.which("make") is None:
        pytest.skip("make not found")
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy(REPO / "Makefile", tree / "Makefile")
    (tree / "build").mkdir()
    (tree / "build" / "kept").write_text("")
    moved = tmp_path / "elsewhere"
    (moved / "py314-release").mkdir(parents=True)
    env = {key: value for key, value in os.environ.items() if key != "VARNOK_BUILD_DIR"}
    command = ["make", "-s", "-C", str(tree), "clean"]
    if how == "environment":
        env["VARNOK_BUILD_DIR"] = str(moved)
    else:
        command.append(f"VARNOK_BUILD_DIR={moved}")
    subprocess.run(command, env=env, check=True, capture_output=True)
    assert not moved.exists()
    assert (tree / "build" / "kept").exists()


# The runner scripts as CI runs them, on a scratch tree that holds the real Makefile and scripts but
# only planted tests and a planted project, so each run takes seconds: make test, make tsan and make
# sanitize must fail on a planted fault and pass on the control beside it. A script that swallowed a
# failure would make CI report a broken tree as passing.

RUNNER_FILES = ["Makefile", "CMakePresets.json", "scripts/lib.sh", "scripts/in-py314.sh", "scripts/test.sh",
                "scripts/tsan.sh", "scripts/sanitize.sh", "tests/sanitizers/tsan.supp", "tests/sanitizers/lsan.supp"]
RUNNER_TIMEOUT_S = 300
# What the scripts and tools below do does not depend on the interpreter running the suite.
release_run_only = pytest.mark.skipif(DEBUG_INTERPRETER, reason="runs the same under either interpreter")

# The planted project builds what the sanitizer runs need, with the options the scripts pass:
# a program whose two threads race on one counter (unless told --quiet) and a library that leaks.
PLANTED_CMAKE = """\
cmake_minimum_required(VERSION 3.18)
project(planted C)
if(VARNOK_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()
find_package(Threads REQUIRED)
add_executable(racer racer.c)
target_link_libraries(racer Threads::Threads)
add_library(leaker SHARED leaker.c)
enable_testing()
add_subdirectory(tests/core)
"""
PLANTED_RACER = """\
#include <pthread.h>
#include <string.h>
static int counter;
static void *bump(void *unused) { (void)unused; ++counter; return NULL; }
int main(int argc, char **argv) {
    int quiet = argc > 1 && strcmp(argv[1], "--quiet") == 0;
    pthread_t a, b;
    pthread_create(&a, NULL, bump, NULL);
    if (quiet) pthread_join(a, NULL);
    pthread_create(&b, NULL, bump, NULL);
    if (!quiet) pthread_join(a, NULL);
    pthread_join(b, NULL);
    return 0;
}
"""
PLANTED_LEAKER = """\
#include <stdlib.h>
static void *volatile kept;
void planted_leak(void) { kept = malloc(4096); kept = NULL; }
"""
PLANTED_CONFTEST = """\
def pytest_configure(config):
    config.addinivalue_line("markers", "serial: runs after the parallel part")
"""
QUIET_CORE_TEST = "add_test(NAME quiet COMMAND racer --quiet)\n"
RACING_CORE_TEST = "add_test(NAME racing COMMAND racer)\n"
PASSING_TESTS = """\
import pytest

def test_parallel():
    pass

@pytest.mark.serial
def test_serial():
    pass
"""
FAILING_PARALLEL_TEST = PASSING_TESTS.replace("test_parallel():\n    pass", "test_parallel():\n    assert False")
FAILING_SERIAL_TEST = PASSING_TESTS.replace("test_serial():\n    pass", "test_serial():\n    assert False")
# A child that races while its test passes: only the report file it leaves shows the race.
CHILD_RACES = """\
import os, pathlib, subprocess

def test_child_races():
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}  # racer links its own
    subprocess.run([pathlib.Path(os.environ["VARNOK_BUILD"]) / "racer"], env=env, check=False)
"""
SUITE_LEAKS = """\
import ctypes, os, pathlib

def test_suite_process_leaks():
    ctypes.CDLL(str(pathlib.Path(os.environ["VARNOK_BUILD"]) / "libleaker.so")).planted_leak()
"""
SUITE_RUNS_QUIET_CHILD = CHILD_RACES.replace('"racer"]', '"racer", "--quiet"]')


def tsan_test_files():
    """What scripts/tsan.sh hands to pytest, from its tests=(...) array (on one line or more, with the
    plain variables it sets expanded): {file: [test names it picks there, or none for the whole file]}."""
    script = (REPO / "scripts" / "tsan.sh").read_text()
    variables = dict(re.findall(r"^(\w+)=([\w./-]+)$", script, re.MULTILINE))
    (entries,) = re.findall(r"^tests=\(([^)]*)\)", script, re.MULTILINE)
    files = {}
    for entry in entries.split():
        entry = re.sub(r"\$\{?(\w+)\}?", lambda name: variables[name.group(1)], entry.strip('"'))
        file, _, test = entry.partition("::")
        files.setdefault(file, []).extend([test] if test else [])
    return files


# (id, make target, planted files, text the failed run's output must hold; None for a control, which passes)
RUNNER_CASES = [
    ("test-control", "test", {"tests/test_planted.py": PASSING_TESTS}, None),
    ("test-parallel-failure", "test", {"tests/test_planted.py": FAILING_PARALLEL_TEST},
     "FAILED tests/test_planted.py::test_parallel"),
    ("test-serial-failure", "test", {"tests/test_planted.py": FAILING_SERIAL_TEST},
     "FAILED tests/test_planted.py::test_serial"),
    ("test-build-failure", "test", {"scripts/build.sh": "#!/bin/sh\nexit 3\n"}, "FAILED (exit 3)"),
    ("test-windows-failure", "test", {"scripts/test-windows.sh": "#!/bin/sh\nexit 4\n"}, "FAILED (exit 4)"),
    ("tsan-control", "tsan", {"TSAN_FIRST": SUITE_RUNS_QUIET_CHILD}, None),
    ("tsan-report-of-a-passing-test", "tsan", {"TSAN_FIRST": CHILD_RACES}, "ThreadSanitizer reports (1 processes)"),
    ("tsan-race-in-a-core-test", "tsan", {"tests/core/CMakeLists.txt": RACING_CORE_TEST},
     "WARNING: ThreadSanitizer: data race"),
    ("tsan-serial-failure", "tsan", {"TSAN_FIRST": FAILING_SERIAL_TEST}, "::test_serial - assert False"),
    ("sanitize-control", "sanitize", {"tests/test_planted.py": PASSING_TESTS}, None),
    ("sanitize-leak", "sanitize", {"tests/test_planted.py": SUITE_LEAKS}, "detected memory leaks"),
    ("sanitize-serial-failure", "sanitize", {"tests/test_planted.py": FAILING_SERIAL_TEST},
     "FAILED tests/test_planted.py::test_serial"),
]


def planted_tree(root, planted):
    """A scratch tree with the real runner files, the planted project and passing tests, then the planted files."""
    for name in RUNNER_FILES:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, root / name)
    tsan_files = tsan_test_files()
    files = {"CMakeLists.txt": PLANTED_CMAKE, "racer.c": PLANTED_RACER, "leaker.c": PLANTED_LEAKER,
             "tests/conftest.py": PLANTED_CONFTEST, "tests/core/CMakeLists.txt": QUIET_CORE_TEST,
             # build.sh and the Windows stage do nothing: test.sh's own logic is under test.
             "scripts/build.sh": "#!/bin/sh\nexit 0\n", "scripts/test-windows.sh": "#!/bin/sh\nexit 0\n",
             **{name: PASSING_TESTS for name in tsan_files}}
    for name, text in planted.items():
        files[next(iter(tsan_files)) if name == "TSAN_FIRST" else name] = text
    for name, tests in tsan_files.items():  # the tests tsan.sh names in a file, passing
        files[name] += "".join(f"\n\ndef {test}():\n    pass\n" for test in tests)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
        if name.endswith(".sh"):
            (root / name).chmod(0o755)


def run_make(tree, target, build_dir):
    """make TARGET in the scratch tree with none of this run's own settings (build folders,
    sanitizer runtimes and options, pytest's and xdist's variables); its status and output."""
    dropped = ("VARNOK_", "PYTEST_", "ASAN_", "LSAN_", "UBSAN_", "TSAN_", "MAKE", "MFLAGS")
    env = {key: value for key, value in os.environ.items() if not key.startswith(dropped) and key != "LD_PRELOAD"}
    env.update(VARNOK_BUILD_DIR=str(build_dir), PYTEST_XDIST_AUTO_NUM_WORKERS="2")
    process = subprocess.Popen(["make", "-s", "-C", str(tree), target], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = process.communicate(timeout=RUNNER_TIMEOUT_S)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # whatever the run left behind
        except ProcessLookupError:
            pass
        process.wait()
    return process.returncode, out


@release_run_only
@pytest.mark.parametrize("target, planted, shown", [case[1:] for case in RUNNER_CASES],
                         ids=[case[0] for case in RUNNER_CASES])
def test_runner_scripts_fail_on_a_planted_fault(tmp_path, target, planted, shown):
    for tool in ("make", "cmake", "clang"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} not found")
    tree = tmp_path / "tree"
    planted_tree(tree, planted)
    returncode, out = run_make(tree, target, tmp_path / "build")
    if shown is None:
        assert returncode == 0, out
    else:
        assert returncode != 0, out
        assert shown in out


PRESETS = json.loads((REPO / "CMakePresets.json").read_text(encoding="utf-8"))["configurePresets"]
# What each preset's compilers need, beyond cmake and the C and C++ compilers.
PRESET_TOOLS = {"tsan": "clang++", "fuzz": "clang++", "windows": "x86_64-w64-mingw32-g++-posix"}


@release_run_only
@pytest.mark.parametrize("preset", PRESETS, ids=[preset["name"] for preset in PRESETS])
def test_each_preset_configures_with_its_settings(tmp_path, preset):
    """Each configuration the scripts use configures as a preset with the interpreter its script
    passes, and configures again in the same tree, with every setting it names in the cache."""
    for tool in ("cmake", PRESET_TOOLS.get(preset["name"], "c++")):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} not found")
    build = tmp_path / "build"
    command = ["cmake", "--preset", preset["name"], "-B", str(build)]
    if preset["name"] != "windows":
        python = shutil.which("python3.14d" if preset["name"] == "debug" else "python3.14")
        if python is None:
            pytest.skip("the preset's interpreter is not installed")
        command.append(f"-DPython_EXECUTABLE={python}")
    for _ in range(2):  # the scripts configure an existing tree again on every run
        result = subprocess.run(command, cwd=REPO, capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
    cache = {}
    for line in (build / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        if ":" in line and "=" in line and not line.startswith(("//", "#")):
            key, _, value = line.partition("=")
            cache[key.split(":")[0]] = value
    expected = dict(preset.get("cacheVariables", {}))
    if "toolchainFile" in preset:
        expected["CMAKE_TOOLCHAIN_FILE"] = preset["toolchainFile"]
    for name, value in expected.items():
        value = value.replace("${sourceDir}", str(REPO))
        found = cache.get(name)
        if name.endswith("_COMPILER"):  # found on PATH: the cache holds its full path
            found = os.path.basename(found or "")
        assert found == value, name


@release_run_only
def test_c_and_cpp_sources_follow_clang_format():
    """scripts/format.sh finds the C and C++ files it checks as .clang-format lays them out."""
    if shutil.which("clang-format") is None:
        pytest.skip("clang-format not found")
    result = subprocess.run([REPO / "scripts" / "format.sh"], cwd=REPO, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
