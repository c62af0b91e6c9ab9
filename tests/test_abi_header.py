"""The public plugin header compiles alone, strictly, as C and C++, and its type hash gives the worked values."""

import shutil
import subprocess

import pytest

from conftest import REPO

HEADER_DIR = REPO / "abi"
STRICT = ["-Wall", "-Wextra", "-Werror", "-pedantic"]

LANGUAGES = [
    pytest.param("gcc", "c", "-std=c11", id="c11"),
    pytest.param("gcc", "c", "-std=c17", id="c17"),
    pytest.param("g++", "c++", "-std=c++17", id="c++17"),
    pytest.param("g++", "c++", "-std=c++20", id="c++20"),
]

HASH_PROGRAM = r"""
#include "varnok_plugin_abi.h"
#include <stdio.h>

int main(void) {
    printf("%016llx\n", (unsigned long long)type_id_hash("", 0));
    printf("%016llx\n", (unsigned long long)type_id_hash("abc", 3));
    /* The length, not a terminator, bounds the text: a NUL inside it is hashed. */
    printf("%016llx\n", (unsigned long long)type_id_hash("abc\0def", 3));
    return 0;
}
"""


def _compile(compiler, language, std, source, out, tmp_path, *extra):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} not found")
    src = tmp_path / ("unit.c" if language == "c" else "unit.cpp")
    src.write_text(source)
    command = [compiler, "-x", language, std, *STRICT, *extra, "-I", str(HEADER_DIR), str(src), "-o", str(out)]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_header_compiles_alone(compiler, language, std, tmp_path):
    _compile(compiler, language, std, '#include "varnok_plugin_abi.h"\n', tmp_path / "unit.o", tmp_path, "-c")


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_header_compiles_twice_in_one_unit(compiler, language, std, tmp_path):
    source = '#include "varnok_plugin_abi.h"\n#include "varnok_plugin_abi.h"\nint main(void) { return 0; }\n'
    _compile(compiler, language, std, source, tmp_path / "unit", tmp_path)


@pytest.mark.parametrize("compiler, language, std", LANGUAGES)
def test_type_id_hash_worked_values(compiler, language, std, tmp_path):
    program = tmp_path / "hash"
    _compile(compiler, language, std, HASH_PROGRAM, program, tmp_path)
    result = subprocess.run([str(program)], capture_output=True, text=True, check=True)
    empty, abc, abc_prefix = result.stdout.split()
    assert empty == "14650fb0739d0383"
    assert abc == "e16801510db89efd"
    assert abc_prefix == abc
