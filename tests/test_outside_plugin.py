"""A plugin project outside the tree, as its author builds it: against the installed kit (CMake
package and pkg-config), checked by the installed checker through CTest, cross-built for Windows
with the installed toolchain file and checked there by the Windows checker under wine64, and loaded
through the installed wheel in a fresh virtual environment."""

import contextlib
import json
import os
import re
import shlex
import shutil

import pytest

from conftest import BUILD, REPO
from installed import INSTALLED, build_env, installed_kit, locked, made_once, run, venv_with_wheel

KIT_SOURCES = REPO / "tests" / "kit"
PROJECT = KIT_SOURCES / "outside_plugin"
TOOLCHAIN = "lib/cmake/VarnokPluginAbi/toolchains/mingw-w64-x86_64.cmake"
CTEST_PASSED = re.compile(r"100% tests passed, 0 tests failed out of (?P<count>[0-9]+)")
MINGW = "x86_64-w64-mingw32-g++-posix"

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake not found")


def _copy_project(target):
    """The project's files in a folder of their own, away from the source tree."""
    target.mkdir(parents=True)
    shutil.copy(PROJECT / "CMakeLists.txt", target)
    shutil.copy(KIT_SOURCES / "c_plugin" / "invert.c", target)
    shutil.copy(KIT_SOURCES / "cpp_plugin" / "layer_nodes.cpp", target)
    return target


def _ctest(build_dir, env):
    out = run(["ctest", "--test-dir", build_dir, "--output-on-failure"], env=env, timeout=600).stdout
    passed = CTEST_PASSED.search(out)
    assert passed, out
    return int(passed["count"]), out


def _plugin(build_dir, stem):
    (found,) = [p for p in build_dir.rglob("*") if p.is_file() and p.suffix in (".so", ".dll")
                and p.stem.removeprefix("lib") == stem]
    return found


@pytest.fixture(scope="module")
def linux_build(tmp_path_factory):
    """The project configured with the installed kit on CMAKE_PREFIX_PATH, and built."""
    kit = installed_kit()
    source = _copy_project(tmp_path_factory.mktemp("outside") / "project")
    build_dir = source / "build"
    run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={kit}"])
    run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)])
    return build_dir


def test_ctest_runs_the_installed_checker_on_every_node(linux_build):
    count, out = _ctest(linux_build, build_env())
    assert count == 3
    # The installed checker, not one of the build tree's.
    listing = run(["ctest", "--test-dir", linux_build, "--show-only=json-v1"]).stdout
    commands = [test["command"] for test in json.loads(listing)["tests"]]
    assert {command[0] for command in commands} == {str(installed_kit() / "bin" / "varnok-plugin-check")}
    assert [command[2:] for command in commands] == [["invert", '{"type": "raw/bytes"}'], ["reverse"], ["ticker"]]


@pytest.mark.skipif(shutil.which("pkg-config") is None or shutil.which("cc") is None,
                    reason="pkg-config or cc not found")
def test_pkg_config_build_passes_the_installed_checker(tmp_path):
    kit = installed_kit()
    env = dict(build_env(), PKG_CONFIG_PATH=str(kit / "lib" / "pkgconfig"))
    cflags = run(["pkg-config", "--cflags", "varnok-plugin-abi"], env=env).stdout.split()
    library = tmp_path / "libpc_invert.so"
    run(["cc", "-std=c11", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror", *cflags,
         KIT_SOURCES / "c_plugin" / "invert.c", "-o", library], env=env)
    out = run([kit / "bin" / "varnok-plugin-check", library, "invert"], env=env).stdout
    assert re.search(r"^summary: [0-9]+ checks, [0-9]+ passed, 0 failed", out, re.M), out


def test_the_wheel_loads_the_built_plugins_in_a_fresh_environment(linux_build, tmp_path):
    bin_dir = venv_with_wheel(tmp_path / "venv")
    env = dict(build_env(), PYTHONPATH=str(REPO / "python"), PATH=os.pathsep.join([str(bin_dir), "/usr/bin", "/bin"]))
    script = (
        "import sys\n"
        "from varnok._native_plugin import NativeNodeHost\n"
        "from varnok.messages import Message\n"
        "invert, layer = sys.argv[1:]\n"
        "host = NativeNodeHost(invert, 'invert')\n"
        "out = host.process({'in': Message('bytes', b'\\x00\\x0f', sequence=1)})['out']\n"
        "print(bytes(out.payload).hex(), out.sequence)\n"
        "ticker = NativeNodeHost(layer, 'ticker')\n"
        "print([bytes(ticker.process({})['out'].payload).hex() for _ in range(2)])\n"
    )
    invert, layer = _plugin(linux_build, "outside_invert"), _plugin(linux_build, "outside_layer")
    out = run([bin_dir / "python", "-c", script, invert, layer], cwd=tmp_path, env=env).stdout
    assert out.splitlines() == ["fff0 2", "['01', '02']"]
    # The wheel's own checker, found on the environment's PATH.
    checked = run(["varnok-plugin-check", "--json", layer, "reverse"], cwd=tmp_path, env=env).stdout
    assert json.loads(checked)["checks"]


def test_the_installed_template_builds_and_passes_its_check_tests(tmp_path):
    """The template project as an author starts from it: copied out of the installed kit, built
    warning-free, its CTest tests run by the installed checker, its nodes loaded by the host."""
    kit = installed_kit()
    template = kit / "share" / "varnok" / "plugin-template"
    assert sorted(p.name for p in template.iterdir()) == ["CMakeLists.txt", "c_node.c", "cpp_node.cpp"]
    source = tmp_path / "my-plugins"
    shutil.copytree(template, source)
    build_dir = source / "build"
    run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={kit}",
         "-DCMAKE_C_FLAGS=-Werror", "-DCMAKE_CXX_FLAGS=-Werror"])
    run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)])
    count, _out = _ctest(build_dir, build_env())
    assert count == 2
    listing = json.loads(run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"]).stdout)
    assert {test["command"][0] for test in listing["tests"]} == {str(kit / "bin" / "varnok-plugin-check")}

    from varnok._native_plugin import NativeNodeHost
    from varnok.messages import Message

    invert = NativeNodeHost(str(_plugin(build_dir, "my_c_plugin")), "invert")
    out = invert.process({"in": Message("bytes", b"\x00\x0f", sequence=5, trace_id="t")})["out"]
    assert (bytes(out.payload), out.sequence, out.trace_id) == (b"\xff\xf0", 5, "t")
    reverse = NativeNodeHost(str(_plugin(build_dir, "my_cpp_plugin")), "reverse")
    out = reverse.process({"in": Message("bytes", b"abc", sequence=6)})["out"]
    assert (bytes(out.payload), out.sequence) == (b"cba", 6)
    # A bad parameter: the node is made, and its calls fail with the reason.
    broken = NativeNodeHost(str(_plugin(build_dir, "my_c_plugin")), "invert", '{"type": 3}')
    with pytest.raises(RuntimeError) as caught:
        broken.open("n", str(tmp_path))
    assert str(caught.value).endswith(': parameter "type" must be a text of 1 to 63 bytes')


# ---------------------------------------------------------------------------
# Windows x64: the installed toolchain file, the kit cross-built for Windows, the checker under wine64
# ---------------------------------------------------------------------------


def _wineserver():
    for candidate in (shutil.which("wineserver"), "/usr/lib/x86_64-linux-gnu/wine/wineserver",
                      "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


@contextlib.contextmanager
def _private_wine(prefix):
    """The environment of a wine prefix at `prefix`, quiet, UTF-8, with no prompts for the .NET and
    HTML runtimes, which this run alone uses for the block. At the end, whatever happens, its
    wineserver is stopped and waited for, then the prefix removed: it holds about 1.2 GB, and wine
    makes a new one in a few seconds."""
    runtime = prefix.parent / "outside-xdg-runtime"
    with locked(prefix.name):
        runtime.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env = dict(build_env(), WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   LANG="C.UTF-8", LC_ALL="C.UTF-8", XDG_RUNTIME_DIR=str(runtime))
        try:
            yield env
        finally:
            try:
                server = _wineserver()
                if server:
                    run([server, "-k"], env=env, check=False, timeout=60)
                    run([server, "-w"], env=env, check=False, timeout=60)
            finally:
                shutil.rmtree(prefix, ignore_errors=True)


def readme_windows_kit_options():
    """The configure options the manual's Windows page gives for cross-building the Windows kit,
    PREFIX standing for the installed Linux kit: the Windows kit is built with exactly these, so
    those commands stay true."""
    text = (REPO / "docs" / "windows.md").read_text(encoding="utf-8")
    (block,) = re.findall(r"^```sh\n(cmake -S varnok-native-plugin -B build-kit-win64 .*?)^```", text, re.M | re.S)
    configure = block.replace("\\\n", " ").splitlines()[0]
    options = [word for word in shlex.split(configure) if word.startswith("-D")]
    assert any(option.startswith("-DCMAKE_TOOLCHAIN_FILE=PREFIX/") for option in options), options
    return [option.replace("PREFIX", str(installed_kit())) for option in options]


def windows_kit():
    """The kit and its checker cross-built from the tree for Windows with the installed toolchain
    file, no CPython involved, as docs/windows.md says, and installed into a prefix of their own. The build
    folder is kept, so later runs only rebuild what changed."""
    target = INSTALLED / "win64-kit"
    shared = INSTALLED / "win64-kit-build"
    with made_once(target) as make:
        if make:
            with locked("build", shared):
                run(["cmake", "-S", REPO, "-B", shared / "build", *readme_windows_kit_options()])
                run(["cmake", "--build", shared / "build", "--parallel", str(os.cpu_count() or 2)], timeout=1200)
                for component in ("plugin_sdk", "plugin_check"):
                    run(["cmake", "--install", shared / "build", "--component", component, "--prefix", target])
    return target


@pytest.mark.skipif(shutil.which(MINGW) is None or shutil.which("wine64") is None,
                    reason=f"{MINGW} or wine64 not found")
def test_windows_cross_build_checked_by_the_windows_checker_under_wine(tmp_path):
    kit = installed_kit()
    windows = windows_kit()
    assert (windows / "bin" / "varnok-plugin-check.exe").is_file()
    source = _copy_project(tmp_path / "project")

    # The Linux kit on CMAKE_PREFIX_PATH: found through the installed toolchain file, but its Linux
    # checker cannot check a DLL, so each check test reports itself skipped (run by CMake on this
    # machine, not under wine) and the configure says why.
    linux_kit_build = source / "build-win64-linux-kit"
    configured = run(["cmake", "-S", source, "-B", linux_kit_build, "-DCMAKE_BUILD_TYPE=Release",
                      f"-DCMAKE_PREFIX_PATH={kit}", f"-DCMAKE_TOOLCHAIN_FILE={kit / TOOLCHAIN}"])
    assert "no varnok-plugin-check for Windows found" in " ".join(configured.stderr.split())
    run(["cmake", "--build", linux_kit_build])
    assert _plugin(linux_kit_build, "outside_invert").name == "outside_invert.dll"
    skipped = run(["ctest", "--test-dir", linux_kit_build], env=build_env()).stdout
    assert len(re.findall(r"\*\*\*Skipped", skipped)) == 3 and "0 tests failed out of 3" in skipped, skipped

    # The Windows kit: the same project, its checks run by the Windows checker under wine64.
    build_dir = source / "build-win64"
    run(["cmake", "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={windows}",
         f"-DCMAKE_TOOLCHAIN_FILE={kit / TOOLCHAIN}"])
    run(["cmake", "--build", build_dir, "--parallel", str(os.cpu_count() or 2)])
    # The template project as it is installed with the (Windows) kit, built the same way.
    template_build = tmp_path / "template-build-win64"
    run(["cmake", "-S", windows / "share" / "varnok" / "plugin-template", "-B", template_build,
         "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={windows}", f"-DCMAKE_TOOLCHAIN_FILE={kit / TOOLCHAIN}",
         "-DCMAKE_C_FLAGS=-Werror", "-DCMAKE_CXX_FLAGS=-Werror"])
    run(["cmake", "--build", template_build, "--parallel", str(os.cpu_count() or 2)])
    wine_prefix = BUILD / "outside-wineprefix"
    with _private_wine(wine_prefix) as env:
        count, out = _ctest(build_dir, env)
        template_count, _template_out = _ctest(template_build, env)
    assert not wine_prefix.exists()
    assert count == 3 and template_count == 2
    listing = json.loads(run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"]).stdout)
    for test in listing["tests"]:
        assert test["command"][0].endswith("wine64")
        assert test["command"][1] == str(windows / "bin" / "varnok-plugin-check.exe")
        assert test["command"][2].endswith(".dll")
