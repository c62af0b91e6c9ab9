"""The installable package: the wheel's contents and version, pip install from the source tree, cmake --install components, and the demo against the installed module from outside the tree."""

import email.parser
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import BUILD, EXAMPLE_PLUGIN_DIR, REPO, plugin_file_name
from installed import WHEEL_BUILD_DIR, build_env, built_wheel, locked, reused_build_dir
from installed import run as run_checked

EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The module and its stubs, and the same stubs as a partial stub package; never varnok/py.typed,
# which is the framework's.
PORTION = {f"varnok/_native_plugin{EXT_SUFFIX}", "varnok/_native_plugin.pyi", "varnok-stubs/_native_plugin.pyi",
           "varnok-stubs/py.typed",
           # The isolated node: the proxy and its runner beside the module, and where to find them.
           "varnok/_isolated_node/libvarnok_proxy.so", "varnok/_isolated_node/varnok-node-runner",
           "varnok/native_isolation.py", "varnok-stubs/native_isolation.pyi"}
CHECKER = "varnok-plugin-check"
# One worker runs the module: its wheel builds share WHEEL_BUILD_DIR.
pytestmark = pytest.mark.xdist_group("packaging")


def run(args, timeout=900, **kwargs):
    return run_checked(args, timeout=timeout, **kwargs).stdout


def project_version():
    text = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(varnok_native_plugin\s+VERSION\s+([0-9.]+)", text).group(1)


def venv_python(venv):
    return venv / "bin" / "python"


def make_venv(venv, *options):
    run([sys.executable, "-m", "venv", "--without-pip", *options, venv])
    return venv_python(venv)


def pip_into(python, *args):
    return run([sys.executable, "-m", "pip", "--python", python, "--disable-pip-version-check", "install",
                "--no-index", *args])


def site_packages(python):
    return pathlib.Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"]).strip())


@pytest.fixture(scope="session")
def wheel():
    return built_wheel()


def test_wheel_holds_the_module_its_stubs_and_the_checker_only(wheel):
    script = f"varnok_native_plugin-{project_version()}.data/scripts/{CHECKER}"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        stubs = [archive.read(name) for name in ("varnok/_native_plugin.pyi", "varnok-stubs/_native_plugin.pyi")]
        marker = archive.read("varnok-stubs/py.typed")
        mode = archive.getinfo(script).external_attr >> 16
    assert {name for name in names if ".dist-info/" not in name} == PORTION | {script}
    assert stubs == [(REPO / "python" / "varnok" / "_native_plugin.pyi").read_bytes()] * 2
    assert marker == b"partial\n"
    assert mode & 0o111, "the checker is not executable"


def test_installed_wheel_puts_the_checker_on_the_environments_path(installed, tmp_path):
    """Activated (its bin folder first on PATH), the environment runs the wheel's checker by name."""
    python, env = installed
    bin_dir = pathlib.Path(python).parent
    env = dict(env, PATH=os.pathsep.join([str(bin_dir), "/usr/bin", "/bin"]))
    assert shutil.which(CHECKER, path=env["PATH"]) == str(bin_dir / CHECKER)
    library = EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal")
    out = run([CHECKER, library, "gain", '{"gain": 0.5}'], cwd=tmp_path, env=env)
    assert out.splitlines()[-1].startswith("summary: ") and " 0 failed" in out.splitlines()[-1]


def test_one_version_in_cmake_the_build_the_wheel_and_the_plugin_kit(wheel, tmp_path):
    version = project_version()
    with zipfile.ZipFile(wheel) as archive:
        (metadata,) = [name for name in archive.namelist() if name.endswith(".dist-info/METADATA")]
        headers = email.parser.Parser().parsestr(archive.read(metadata).decode())
    assert headers["Name"] == "varnok-native-plugin"
    assert headers["Version"] == version
    assert wheel.name.startswith(f"varnok_native_plugin-{version}-")
    cache = (BUILD / "CMakeCache.txt").read_text(encoding="utf-8")
    assert f"CMAKE_PROJECT_VERSION:STATIC={version}\n" in cache
    # The plugin kit's pkg-config file and CMake package report the same version.
    run(["cmake", "--install", BUILD, "--prefix", tmp_path])
    (pc,) = tmp_path.rglob("varnok-plugin-abi.pc")
    assert f"Version: {version}" in pc.read_text(encoding="utf-8").splitlines()
    (config_version,) = tmp_path.rglob("VarnokPluginAbiConfigVersion.cmake")
    assert f'set(PACKAGE_VERSION "{version}")' in config_version.read_text(encoding="utf-8")


def test_changelog_top_entry_is_the_version_the_wheel_reports(wheel):
    """CHANGELOG.md's newest entry is the project version, which the wheel's metadata reports too."""
    changelog = (REPO / "CHANGELOG.md").read_text(encoding="utf-8")
    entries = re.findall(r"^## \[([0-9]+\.[0-9]+\.[0-9]+)\]$", changelog, re.MULTILINE)
    numbers = [tuple(int(part) for part in entry.split(".")) for entry in entries]
    assert numbers == sorted(set(numbers), reverse=True), "entries newest first, each once"
    version = project_version()
    assert entries[0] == version
    with zipfile.ZipFile(wheel) as archive:
        (metadata,) = [name for name in archive.namelist() if name.endswith(".dist-info/METADATA")]
        assert email.parser.Parser().parsestr(archive.read(metadata).decode())["Version"] == version


FRAMEWORK_INIT = '"""The framework package, installed beside the native module."""\n'


def install_framework(python):
    """The stand-in framework as a typed regular package in the environment's site-packages, its
    files its own (not recorded by the wheel's installation)."""
    package = site_packages(python) / "varnok"
    package.mkdir(exist_ok=True)
    (package / "__init__.py").write_text(FRAMEWORK_INIT, encoding="utf-8")
    shutil.copy(REPO / "python" / "varnok" / "messages.py", package / "messages.py")
    (package / "py.typed").write_bytes(b"")
    return package


@pytest.fixture(scope="session", params=["framework-namespace-portion", "framework-in-same-site-packages"])
def installed(request, wheel, tmp_path_factory):
    """A fresh virtual environment holding the installed wheel, with the stand-in framework either
    as a namespace portion on PYTHONPATH (as the source tree ships it) or as a regular package
    installed into the same site-packages; returns its interpreter and environment."""
    python = make_venv(tmp_path_factory.mktemp("venv") / "env")
    pip_into(python, "--no-deps", wheel)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if request.param == "framework-namespace-portion":
        env["PYTHONPATH"] = str(REPO / "python")
    else:
        install_framework(python)
    return python, env


def test_installed_module_imports_from_the_environment(installed, tmp_path):
    python, env = installed
    out = run([python, "-c",
               "import importlib.metadata, varnok._native_plugin as native, varnok.messages as messages\n"
               "print(native.__file__); print(messages.__file__)\n"
               "print(importlib.metadata.version('varnok-native-plugin'))\n"
               "print(sorted(name for name in vars(native) if not name.startswith('__')))"],
              cwd=tmp_path, env=env)
    module_file, messages_file, version, names = out.splitlines()
    assert pathlib.Path(module_file).parent == site_packages(python) / "varnok"
    assert not pathlib.Path(module_file).is_relative_to(REPO)
    assert pathlib.Path(messages_file).name == "messages.py"
    assert version == project_version()
    assert names == "['NativeBufferView', 'NativeNodeHost']"


def test_installed_wheel_runs_an_isolated_node(installed, tmp_path):
    python, env = installed
    signal = EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal")
    out = run([python, "-c",
               "import array, sys\n"
               "from varnok._native_plugin import NativeNodeHost\n"
               "from varnok.messages import Message\n"
               "from varnok.native_isolation import isolated_parameters, proxy_library\n"
               "host = NativeNodeHost(proxy_library(), 'gain', isolated_parameters(sys.argv[1], '{\"gain\": 2.0}'))\n"
               "out = host.process({'in': Message('audio/f32', array.array('f', [0.5] * 4))})['out']\n"
               "print(proxy_library()); print(array.array('f', bytes(out.payload)).tolist())",
               signal], cwd=tmp_path, env=env)
    proxy, samples = out.splitlines()
    assert pathlib.Path(proxy).parent == site_packages(python) / "varnok" / "_isolated_node"
    assert samples == "[1.0, 1.0, 1.0, 1.0]"


def test_demo_runs_against_the_installed_module(installed, tmp_path):
    python, env = installed
    script = tmp_path / "demo.py"
    shutil.copy(REPO / "examples" / "demo.py", script)
    out = run([python, script, EXAMPLE_PLUGIN_DIR], cwd=tmp_path, env=env)
    assert "result     data arrived intact" in out.splitlines()


def test_strict_mypy_sees_the_installed_stubs(installed, tmp_path):
    """Typed framework code checks clean against the installed package (the partial stub package),
    with the framework found beside it; without the stubs every host call would be an error."""
    python, env = installed
    mypy_env = build_env()
    if "PYTHONPATH" in env:
        # The framework alone: the source tree's python/varnok also holds the stubs.
        framework = tmp_path / "framework" / "varnok"
        framework.mkdir(parents=True)
        shutil.copy(REPO / "python" / "varnok" / "messages.py", framework / "messages.py")
        mypy_env["MYPYPATH"] = str(framework.parent)
    shutil.copy(REPO / "tests" / "typed_usage.py", tmp_path / "typed_usage.py")
    mypy = shutil.which("python3") or sys.executable
    run([mypy, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", python, "typed_usage.py"], cwd=tmp_path, env=mypy_env)


def test_pip_install_of_the_source_tree(tmp_path):
    """pip install --no-build-isolation . installs the same files and no framework module."""
    python = make_venv(tmp_path / "env", "--system-site-packages")
    with locked("wheel-build"):
        pip_into(python, "--no-build-isolation", "-C", f"build-dir={reused_build_dir(WHEEL_BUILD_DIR)}", REPO)
    out = run([python, "-c",
               "import importlib.metadata as m\n"
               "for f in m.files('varnok-native-plugin'): print(f.as_posix())"], cwd=tmp_path)
    # pip byte-compiles the one Python module it installs: its cache is pip's, not the wheel's.
    files = {name for name in out.splitlines() if ".dist-info/" not in name and "/__pycache__/" not in name}
    # The checker as a script: relative to site-packages, in the environment's bin folder.
    scripts = {name for name in files if name.endswith(f"/bin/{CHECKER}")}
    assert files - scripts == PORTION and len(scripts) == 1
    assert (tmp_path / "env" / "bin" / CHECKER).is_file()


def test_sdist_holds_the_sources_and_no_build_tree(tmp_path):
    """The sdist walk never enters the build trees (they may hold links to /), and keeps what the
    wheel's build needs."""
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", tmp_path, REPO], cwd=tmp_path,
        timeout=120)
    (sdist,) = tmp_path.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    assert not any(name.startswith("build") for name in names)
    for needed in ["pyproject.toml", "CMakeLists.txt", "abi/varnok_plugin_abi.h", "core/CMakeLists.txt",
                   "module/module.cpp", "python/varnok/_native_plugin.pyi", "python/varnok-stubs/py.typed"]:
        assert needed in names


@pytest.mark.parametrize(
    "component, expected",
    [
        pytest.param([], set(), id="default-install-leaves-python-out"),
        pytest.param(["--component", "python"], PORTION, id="component-python"),
    ],
)
def test_cmake_install_puts_the_module_only_in_component_python(tmp_path, component, expected):
    run(["cmake", "--install", BUILD, "--prefix", tmp_path, *component])
    installed = {path.relative_to(tmp_path).as_posix() for path in tmp_path.rglob("*") if path.is_file()}
    assert {name for name in installed if name.startswith("varnok")} == expected


def strict_mypy(python, code, cwd, **env):
    """mypy --strict over `code` for the environment of `python`: its exit status and output."""
    (cwd / "user.py").write_text(code, encoding="utf-8")
    mypy = shutil.which("python3") or sys.executable
    result = subprocess.run([mypy, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                             "--show-error-codes", "--python-executable", str(python), "user.py"], cwd=cwd,
                            capture_output=True, text=True, timeout=300, env={**build_env(), **env})
    return result.returncode, result.stdout + result.stderr


FRAMEWORK_USER = (
    "from varnok.messages import Message\n"
    "def size(message: Message) -> int:\n"
    "    return message.sequence\n"
)


def test_uninstalling_the_wheel_leaves_the_frameworks_files_and_typing(wheel, tmp_path):
    """Both installed, then the wheel removed: the framework's py.typed and modules stay, and mypy
    --strict still takes the framework's own code as typed."""
    python = make_venv(tmp_path / "env")
    pip_into(python, "--no-deps", wheel)
    package = install_framework(python)
    assert strict_mypy(python, FRAMEWORK_USER, tmp_path) == (0, "Success: no issues found in 1 source file\n")
    run([sys.executable, "-m", "pip", "--python", python, "--disable-pip-version-check", "uninstall", "-y",
         "varnok-native-plugin"])
    assert sorted(p.name for p in package.iterdir() if p.name != "__pycache__") == [
        "__init__.py", "messages.py", "py.typed"]
    assert not (site_packages(python) / "varnok-stubs").exists()
    assert strict_mypy(python, FRAMEWORK_USER, tmp_path) == (0, "Success: no issues found in 1 source file\n")


def test_strict_mypy_sees_the_stubs_of_the_wheel_installed_alone(wheel, tmp_path):
    """No framework installed: the partial stub package alone types the host (a misuse is an
    [assignment] error, not a missing module)."""
    python = make_venv(tmp_path / "env")
    pip_into(python, "--no-deps", wheel)
    assert not (site_packages(python) / "varnok" / "py.typed").exists()
    status, out = strict_mypy(python, "from varnok._native_plugin import NativeNodeHost\n"
                                      "host = NativeNodeHost('lib', 'gain')\n"
                                      "flag: bool = host.is_source\n"
                                      "names: tuple[str, ...] = host.optional_inputs\n", tmp_path)
    assert status == 0, out
    status, out = strict_mypy(python, "from varnok._native_plugin import NativeNodeHost\n"
                                      "text: str = NativeNodeHost('lib', 'gain').is_source\n", tmp_path)
    assert status == 1 and "[assignment]" in out and "import-not-found" not in out, out
