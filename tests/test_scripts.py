"""The development scripts and the Makefile: shellcheck finds nothing in them, and make clean removes
the build folder VARNOK_BUILD_DIR names, as every script reads it, and nothing else."""

import os
import shutil
import subprocess

import pytest

from conftest import REPO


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
