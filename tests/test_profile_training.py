"""The training run of the profile-guided build gives the same profile wherever the build lies."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

TRAINING = BUILD / "pgo" / "training"

pytestmark = pytest.mark.skipif(not (TRAINING / "python").is_dir(),
                                reason="this build has no profile-guided training build (not a GCC Release build)")


def counts(folder):
    """Every profile file under `folder` by name, without its header's stamp (the instrumented
    build's own, not a count)."""
    found = {}
    for path in folder.rglob("*.gcda"):
        data = path.read_bytes()
        found[path.name] = data[:8] + data[12:]
    return found


def trained(copy, profile):
    """The training run against a copy of the instrumented module and the benchmark plugin at
    `copy`, its profile written under `profile`; the profile's counts."""
    shutil.copytree(TRAINING / "python", copy / "python")
    shutil.copytree(TRAINING / "bench" / "plugins", copy / "bench" / "plugins")
    env = dict(os.environ, PYTHONPATH=str(copy / "python"), PYTHONHASHSEED="0", GCOV_PREFIX=str(profile))
    # Run from the copy, as the build runs it from its own folder.
    done = subprocess.run([sys.executable, str(REPO / "bench" / "profile_training.py"), str(copy)], env=env,
                          cwd=copy, capture_output=True, text=True, timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    found = counts(profile)
    assert found, "the training run wrote no profile"
    return found


def test_the_profile_does_not_depend_on_where_the_build_is(tmp_path):
    # Two folders of different lengths: a count that follows the plugin's path would differ.
    first = trained(tmp_path / "a", tmp_path / "profile-a")
    second = trained(tmp_path / "a-longer-folder-name", tmp_path / "profile-b")
    assert sorted(first) == sorted(second)
    assert [name for name in first if first[name] != second[name]] == []
