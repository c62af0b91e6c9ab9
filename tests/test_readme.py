"""README.md and the manual in docs/ cannot rot: every code block in them is compiled, built, run or
checked against the installed kit, the installed checker and the installed wheel, as
docs/testing.md describes (`<!-- test: KIND [ARG] -->` on the line before a block says how)."""

import ast
import io
import os
import pathlib
import re
import shlex
import shutil
import tokenize

import pytest

from conftest import BUILD, REPO
from installed import installed_kit, run, venv_with_wheel

README = REPO / "README.md"
# The manual's pages after README, in reading order: Python blocks run in this order, one after another.
MANUAL = ["framework.md", "payloads.md", "isolation.md", "plugins.md", "security.md", "windows.md", "testing.md",
          "benchmarks.md", "internals.md"]
PAGES = [README] + [REPO / "docs" / name for name in MANUAL]
# The blocks' own folder, as a plugin author's project would be.
WORK = BUILD / "readme-project"
MARK = re.compile(r"<!--\s*test:\s*(?P<kind>[a-z]+)(?:\s+(?P<arg>\S+))?\s*-->")
FENCE = re.compile(r"^```(?P<lang>[A-Za-z0-9+]*)\s*$")
# How each kind of block is tested when it carries no mark; a block of any other language must
# carry one.
DEFAULT_KIND = {"python": "python", "c": "compile", "cpp": "compile", "sh": "syntax", "cmake": "project"}
KINDS = {"file", "compile", "project", "run", "syntax", "usage", "transcript", "paths", "python"}
STRICT = {
    "c": ["cc", "-std=c11", "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Werror"],
    "cpp": ["c++", "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Wold-style-cast", "-Wconversion", "-Werror"],
}
SHELL_BUILTINS = {"cd", "export", ".", "source", "set", "test", "[", "echo", "true", "false"}


class Block:
    def __init__(self, line, lang, kind, arg, text, page="README.md"):
        self.line, self.lang, self.kind, self.arg, self.text, self.page = line, lang, kind, arg, text, page

    def __repr__(self):
        return f"{self.page}:{self.line} ({self.lang or 'no language'}, {self.kind})"


def parse_blocks(text, page="README.md"):
    """The fenced blocks of a Markdown text, each with the kind its mark (or its language) gives."""
    blocks = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if not fence:
            index += 1
            continue
        start = index
        index += 1
        body = []
        while index < len(lines) and lines[index].rstrip() != "```":
            body.append(lines[index])
            index += 1
        if index == len(lines):
            raise AssertionError(f"{page}:{start + 1}: the block is never closed")
        index += 1
        mark = MARK.fullmatch(lines[start - 1].strip()) if start > 0 else None
        lang = fence["lang"]
        kind = mark["kind"] if mark else DEFAULT_KIND.get(lang)
        blocks.append(Block(start + 1, lang, kind, mark["arg"] if mark else None, "\n".join(body) + "\n", page))
    return blocks


BLOCKS = [block for page in PAGES
          for block in parse_blocks(page.read_text(encoding="utf-8"), page.relative_to(REPO).as_posix())]


# ---------------------------------------------------------------------------
# The extraction itself
# ---------------------------------------------------------------------------


def test_every_readme_block_has_a_way_of_being_tested():
    unmarked = [block for block in BLOCKS if block.kind is None]
    unknown = [block for block in BLOCKS if block.kind is not None and block.kind not in KINDS]
    no_name = [block for block in BLOCKS if block.kind == "file" and not block.arg]
    assert not unmarked, f"mark these with <!-- test: KIND -->: {unmarked}"
    assert not unknown, f"unknown kinds (known: {sorted(KINDS)}): {unknown}"
    assert not no_name, f"<!-- test: file NAME --> needs the file's name: {no_name}"
    assert len(BLOCKS) >= 10


def test_every_page_of_the_manual_is_tested():
    assert sorted(path.name for path in (REPO / "docs").glob("*.md")) == sorted(MANUAL)


PARSE_CASES = [
    pytest.param("```sh\nmake x\n```\n", [("sh", "syntax", None)], id="default-kind"),
    pytest.param("<!-- test: run -->\n```sh\nls\n```\n", [("sh", "run", None)], id="marked"),
    pytest.param("<!-- test: file a.c -->\n```c\nint x;\n```\n", [("c", "file", "a.c")], id="file-name"),
    pytest.param("```\ntree\n```\n", [("", None, None)], id="no-language-needs-a-mark"),
    pytest.param("<!-- test: run -->\n\n```sh\nls\n```\n", [("sh", "syntax", None)], id="mark-not-adjacent"),
]


@pytest.mark.parametrize("text, expected", PARSE_CASES)
def test_block_marks(text, expected):
    assert [(b.lang, b.kind, b.arg) for b in parse_blocks(text)] == expected


# ---------------------------------------------------------------------------
# Checks per kind
# ---------------------------------------------------------------------------


def _env(kit):
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH", "VIRTUAL_ENV")}
    env["PKG_CONFIG_PATH"] = str(kit / "lib" / "pkgconfig")
    env["PATH"] = os.pathsep.join([str(kit / "bin"), env.get("PATH", "")])
    return env


def _with_prefix(text, kit):
    return text.replace("PREFIX", str(kit))


def _commands(text):
    """The program names of a shell text's simple commands (after any VAR=value), and its make targets."""
    programs, targets = [], []
    joined = text.replace("\\\n", " ")
    for line in joined.splitlines():
        line = line.split(" #", 1)[0] if not line.lstrip().startswith("#") else ""
        for part in re.split(r"&&|\|\||[|;]", line):
            words = shlex.split(part.replace("$(", " ").replace(")", " "), comments=True)
            while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", words[0]):
                words.pop(0)
            if words:
                programs.append(words[0])
                if words[0] == "make":
                    targets.extend(word for word in words[1:] if not word.startswith("-") and "=" not in word)
    return programs, targets


def check_syntax(block, kit):
    """Lighter than running: the shell parses it, every program it names exists, and every make
    target is one of the Makefile's."""
    result = run(["bash", "-n", "-c", block.text], check=False)
    assert result.returncode == 0, f"{block}: {result.stderr}"
    programs, targets = _commands(block.text)
    env = _env(kit)
    for program in programs:
        if program in SHELL_BUILTINS or ("/" in program and not program.startswith("/")):
            continue  # made by an earlier command of the block (a venv), or a builtin
        assert shutil.which(program, path=env["PATH"]), f"{block}: {program} not found"
    makefile = (REPO / "Makefile").read_text(encoding="utf-8")
    for target in targets:
        assert re.search(rf"^{re.escape(target)}:", makefile, re.M), f"{block}: no make target {target}"


def check_compile(block, source, kit):
    include = kit / "include" / "varnok"
    run([*STRICT[block.lang], "-fsyntax-only", "-I", include, source])


def check_run(block, kit, cwd):
    result = run(["bash", "-euo", "pipefail", "-c", _with_prefix(block.text, kit)], cwd=cwd, env=_env(kit),
                 check=False, timeout=600)
    assert result.returncode == 0, f"{block}\n{result.stdout}\n{result.stderr}"
    return result


def check_usage(block, kit):
    """A synopsis line: the installed checker's usage text holds it."""
    (synopsis,) = [line for line in block.text.splitlines() if line.strip()]
    program = synopsis.split()[0]
    result = run([kit / "bin" / program], check=False)
    assert result.returncode == 2
    assert f"usage: {synopsis}" in result.stdout + result.stderr


def _loose(line):
    # Figures that vary from run to run (times) match any figure.
    return re.sub(r"[0-9]+(\.[0-9]+)?", "#", line.rstrip())


def check_transcript(block, kit):
    """`$ command` and what it printed: run from the top of the tree, every line shown appears in
    the real output, in order (the output may hold more)."""
    first, *shown = block.text.splitlines()
    assert first.startswith("$ ")
    relative_build = os.path.relpath(BUILD, REPO)
    command = first[2:].replace("build/py314-release", relative_build)
    result = run(["bash", "-c", command], cwd=REPO, env=_env(kit), check=False)
    output = [_loose(line.replace(relative_build, "build/py314-release")) for line in result.stdout.splitlines()]
    at = 0
    for line in shown:
        wanted = _loose(line)
        while at < len(output) and output[at] != wanted:
            at += 1
        assert at < len(output), f"{block}: not in the output (in this order): {line}\n{result.stdout}"
        at += 1


def check_paths(block):
    """A layout drawing: every folder it names exists."""
    named = re.findall(r"[A-Za-z_][A-Za-z0-9_./]*/", block.text)
    assert named
    for folder in named:
        assert (REPO / folder).is_dir(), f"{block}: {folder} does not exist"


def _checked_python(block):
    """The block's source with every expression statement (not a call) whose comment is a Python
    literal turned into a check that it equals that literal."""
    lines = block.text.splitlines()
    comments = {token.start[0]: token.string[1:].strip()
                for token in tokenize.generate_tokens(io.StringIO(block.text).readline)
                if token.type == tokenize.COMMENT}
    for node in ast.parse(block.text).body:
        if not isinstance(node, ast.Expr) or isinstance(node.value, ast.Call) or node.lineno != node.end_lineno:
            continue
        comment = comments.get(node.lineno)
        try:
            expected = ast.literal_eval(comment) if comment else None
        except (ValueError, SyntaxError):
            continue
        if expected is None:
            continue
        expression = ast.get_source_segment(block.text, node)
        lines[node.lineno - 1] = (f"__readme_check__(({expression}), ({comment}), "
                                  f"{f'{block.page}:{block.line + node.lineno}'!r})")
    return "\n".join(lines) + "\n"


PYTHON_PRELUDE = '''
def __readme_check__(value, expected, where):
    assert value == expected, f"{where}: {value!r} != {expected!r}"
'''


# ---------------------------------------------------------------------------
# The whole README, in the order a reader's steps depend on each other
# ---------------------------------------------------------------------------


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake not found")
def test_readme_blocks_compile_build_and_run():
    """Files first, then compiles, the CMake project (built, then its CTest tests), the shell blocks
    that run, the Python blocks in one interpreter against the installed wheel, and the lighter
    checks."""
    kit = installed_kit()
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    venv_with_wheel(WORK / ".venv")
    by_kind = {kind: [block for block in BLOCKS if block.kind == kind] for kind in KINDS}

    sources = []
    for number, block in enumerate(by_kind["file"] + by_kind["compile"]):
        name = block.arg if block.kind == "file" else f"block_{number}.{block.lang}"
        path = WORK / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(block.text, encoding="utf-8")
        if block.lang in STRICT:
            sources.append((block, path))
    for block, path in sources:
        check_compile(block, path, kit)

    for block in by_kind["project"]:
        source = WORK / (block.arg or ".")
        (source / "CMakeLists.txt").write_text(block.text, encoding="utf-8")
        build = source / "build"
        env = _env(kit)
        run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={kit}",
             f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={source}"], env=env)
        run(["cmake", "--build", build], env=env)
        tests = run(["ctest", "--test-dir", build, "--output-on-failure"], env=env, timeout=300).stdout
        # The project's own tests ran (varnok_add_plugin_check) and passed.
        assert re.search(r"100% tests passed, 0 tests failed out of [1-9]", tests), tests

    for block in by_kind["run"]:
        check_run(block, kit, WORK)

    if by_kind["python"]:
        script = WORK / "readme_blocks.py"
        script.write_text(PYTHON_PRELUDE + "".join(_checked_python(block) for block in by_kind["python"]),
                          encoding="utf-8")
        env = _env(kit)
        # The framework's stand-in varnok.messages, found beside the installed module.
        env["PYTHONPATH"] = str(REPO / "python")
        result = run([WORK / ".venv" / "bin" / "python", script], cwd=WORK, env=env, check=False)
        assert result.returncode == 0, f"{by_kind['python']}\n{result.stdout}\n{result.stderr}"

    for block in by_kind["syntax"]:
        check_syntax(block, kit)
    for block in by_kind["usage"]:
        check_usage(block, kit)
    for block in by_kind["transcript"]:
        check_transcript(block, kit)
    for block in by_kind["paths"]:
        check_paths(block)
