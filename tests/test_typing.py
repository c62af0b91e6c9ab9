"""The typed surface: text signatures beside unchanged documentation, the stubs against the built module, and mypy --strict over typed code and over misuse."""

import inspect
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys

import pytest

import typed_usage
from conftest import DEBUG_INTERPRETER, EXAMPLE_PLUGIN_DIR, PACKAGE_ROOT, REPO, plugin_file_name
from shared import HOST_METHOD_DOCS, TYPE_DOCS

TESTS = pathlib.Path(__file__).resolve().parent

# mypy runs under the root's python3 (release CPython 3.14): it reads the stubs whatever the flavour,
# but stubtest imports the module, which only the release build's python3 can load.
MYPY = [shutil.which("python3") or sys.executable, "-m", "mypy"]


def clean_env(**extra):
    """The environment without a sanitizer's preloaded runtimes: mypy is not instrumented."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH")}
    env.update(extra)
    return env


def run_mypy(*args, cwd, **env):
    return subprocess.run([*MYPY, "--no-incremental", "--cache-dir", os.devnull, *args], cwd=cwd,
                          capture_output=True, text=True, env=clean_env(**env), timeout=300)


# (attribute path, text signature); the documentation texts are the module's own, unchanged.
SIGNATURES = [
    ("NativeNodeHost", "(library, node_type, parameters_json='{}')", TYPE_DOCS["NativeNodeHost"]),
    *((f"NativeNodeHost.{name}", signature, HOST_METHOD_DOCS[name]) for name, signature in [
        ("open", "(self, /, name, run_dir, device='auto')"),
        ("process", "(self, inputs, /)"),
        ("flush", "(self, /)"),
        ("close", "(self, /)"),
    ]),
]


def resolve(native, path):
    obj = native
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path, signature, doc", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_signature_and_unchanged_doc(native, path, signature, doc):
    obj = resolve(native, path)
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ == doc
    # help() shows the signature line once and then the documentation text.
    name = path.rsplit(".", 1)[-1]
    rendered = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert f"{name}{signature}" in rendered
    assert doc in rendered
    assert "--" not in [line.strip(" |") for line in rendered.splitlines()]


def test_help_of_the_type_lists_every_method_signature(native):
    rendered = pydoc.render_doc(native.NativeNodeHost, renderer=pydoc.plaintext)
    for path, signature, _ in SIGNATURES:
        assert path.rsplit(".", 1)[-1] + signature in rendered


def test_subclass_inherits_the_constructor_signature(native):
    class Derived(native.NativeNodeHost):
        pass

    assert str(inspect.signature(Derived)) == "(library, node_type, parameters_json='{}')"


def test_buffer_view_doc_unchanged_and_no_call_signature(native):
    """The type cannot be called, so inspect finds no signature (not object's "()"), and help() says
    where views come from."""
    view_type = native.NativeBufferView
    assert view_type.__doc__ == TYPE_DOCS["NativeBufferView"]
    with pytest.raises(ValueError):
        inspect.signature(view_type)
    rendered = pydoc.render_doc(view_type, renderer=pydoc.plaintext)
    assert "NativeBufferView(<made only by NativeNodeHost.process and flush>)" in rendered
    assert "NativeBufferView()" not in rendered
    with pytest.raises(TypeError):
        view_type()


def test_signatures_bind_as_the_argument_parser_accepts(native, fixture_path, tmp_path):
    """Calls spelled from the signatures' names work; the positional-only inputs refuse a keyword."""
    ctor = inspect.signature(native.NativeNodeHost).bind(library=fixture_path, node_type="fixture")
    ctor.apply_defaults()
    host = native.NativeNodeHost(**ctor.arguments)
    opened = inspect.signature(host.open).bind(name="n", run_dir=str(tmp_path))
    opened.apply_defaults()
    assert opened.arguments["device"] == "auto"
    assert host.open(**opened.arguments) is None
    with pytest.raises(TypeError):
        inspect.signature(host.process).bind(inputs={})
    with pytest.raises(TypeError):
        host.process(inputs={})
    assert host.close() is None


@pytest.mark.skipif(DEBUG_INTERPRETER, reason="stubtest imports the module into the release interpreter")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer build of the module loads only beside the preloaded runtimes stubtest runs without")
def test_stubs_match_the_built_module():
    """Every name, signature, default and property of the stubs agrees with the module at run time."""
    result = subprocess.run([*MYPY[:2], "mypy.stubtest", "varnok._native_plugin"], cwd=TESTS,
                            capture_output=True, text=True, timeout=300,
                            env=clean_env(MYPYPATH=str(PACKAGE_ROOT), PYTHONPATH=str(PACKAGE_ROOT)))
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_passes_strict_mypy():
    result = run_mypy("--strict", str(TESTS / "typed_usage.py"), cwd=TESTS, MYPYPATH=str(PACKAGE_ROOT))
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_runs_on_the_example_plugins(native, tmp_path):
    library = str(EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal"))
    gain = native.NativeNodeHost(library, "gain")
    assert typed_usage.input_specs(gain) == [typed_usage.PortSpec("in", "audio/f32", "cpu", False)]
    assert typed_usage.output_specs(gain) == [typed_usage.PortSpec("out", "audio/f32", "cpu", False)]
    assert typed_usage.on_cpu(gain)
    outputs = typed_usage.run_source_gain(library, str(tmp_path), blocks=3, gain=0.5)
    assert [message.sequence for message in outputs] == [0, 1, 2]
    assert all(len(typed_usage.payload_bytes(message)) == 8 * 4 for message in outputs)


# Misuse the stubs must reject: (case, code after `host = NativeNodeHost("lib", "t")`, mypy error code).
MISUSE = [
    ("library-not-str", 'NativeNodeHost(b"lib", "t")', "arg-type"),
    ("unknown-keyword", 'NativeNodeHost("lib", "t", parameters="{}")', "call-arg"),
    ("open-without-run-dir", 'host.open("n")', "call-arg"),
    ("device-not-str", 'host.open("n", "d", device=None)', "arg-type"),
    ("inputs-by-keyword", "host.process(inputs={})", "call-overload"),
    ("inputs-not-a-dict", 'host.process([("in", 1)])', "call-overload"),
    ("input-not-a-message", 'host.process({"in": 3})', "dict-item"),
    ("mixed-with-a-non-message", 'host.process({"in": Message("t", b""), "n": 3})', "dict-item"),
    ("declared-dict-of-non-messages", 'ints: dict[str, int] = {"in": 3}\nhost.process(ints)', "arg-type"),
    ("close-with-argument", "host.close(True)", "call-arg"),
    ("property-assigned", "host.input_types = {}", "misc"),
    ("unknown-memory-domain", 'print(host.input_memory["in"] == "gpu")', "comparison-overlap"),
    ("flush-result-is-a-dict-of-messages", 'host.flush()["out"].nbytes', "attr-defined"),
    ("is-source-is-bool", "flag: str = host.is_source", "assignment"),
    ("optional-inputs-is-a-tuple", "names: list[str] = host.optional_inputs", "assignment"),
    ("buffer-view-is-final", "class View(NativeBufferView): ...", "misc"),
    ("buffer-view-nbytes-int", "def f(view: NativeBufferView) -> str:\n    return view.nbytes", "return-value"),
]


def test_strict_mypy_rejects_misuse(tmp_path):
    prologue = ("from varnok._native_plugin import NativeBufferView, NativeNodeHost\n"
                "from varnok.messages import Message\n"
                'host = NativeNodeHost("lib", "t")\n')
    for case, code, _ in MISUSE:
        (tmp_path / f"{case.replace('-', '_')}.py").write_text(prologue + code + "\n", encoding="utf-8")
    result = run_mypy("--strict", "--show-error-codes", *sorted(p.name for p in tmp_path.glob("*.py")),
                      cwd=tmp_path, MYPYPATH=str(PACKAGE_ROOT))
    found = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(\w+)\.py:\d+: error: .*\[([\w-]+)\]$", line)
        if match:
            found.setdefault(match.group(1), set()).add(match.group(2))
    assert "note:" not in result.stderr, result.stderr
    for case, code, error in MISUSE:
        assert found.get(case.replace("-", "_")) == {error}, (case, result.stdout)


# Inputs dicts the stubs accept: (case, code after a prologue holding two message classes that
# meet InputMessage, the stand-in Message and a slotted class of its own).
ACCEPTED_INPUTS = [
    ("one-class-display", 'host.process({"a": Message("t", b""), "b": Message("t", b"")})'),
    ("mixed-classes-display", 'host.process({"a": Message("t", b""), "b": Slotted(b"")})'),
    ("declared-dict-of-one-class", 'one: dict[str, Slotted] = {"a": Slotted(b"")}\nhost.process(one)'),
    ("declared-dict-of-a-union", 'union: dict[str, Message | Slotted] = {"a": Slotted(b"")}\nhost.process(union)'),
    ("declared-dict-of-the-protocol",
     'mixed: dict[str, InputMessage] = {"a": Message("t", b""), "b": Slotted(b"")}\nhost.process(mixed)'),
]

ACCEPTED_PROLOGUE = '''\
from collections.abc import Buffer
from typing import TYPE_CHECKING

from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

if TYPE_CHECKING:
    from varnok._native_plugin import InputMessage


class Slotted:
    __slots__ = ("type", "payload", "sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id",
                 "stream_id")

    def __init__(self, payload: Buffer) -> None:
        self.type, self.payload, self.sequence, self.timestamp_ns = "t", payload, 0, 0
        self.trace_id, self.pipeline_id, self.run_id, self.source_id, self.stream_id = "", "", "", "", ""


host = NativeNodeHost("lib", "t")
'''


def test_strict_mypy_accepts_inputs_of_any_message_classes(tmp_path):
    for case, code in ACCEPTED_INPUTS:
        (tmp_path / f"{case.replace('-', '_')}.py").write_text(ACCEPTED_PROLOGUE + code + "\n", encoding="utf-8")
    result = run_mypy("--strict", "--show-error-codes", *sorted(p.name for p in tmp_path.glob("*.py")),
                      cwd=tmp_path, MYPYPATH=str(PACKAGE_ROOT))
    assert result.returncode == 0, result.stdout + result.stderr


# A framework's Message class against the two protocols of the stubs: (case, changes to the
# conforming class below, the mypy error codes expected). The check is the one README gives:
# assign the class to an OutputMessageClass, and pass an instance to process().
FRAMEWORK_MESSAGE = '''\
from collections.abc import Buffer
from typing import TYPE_CHECKING, Any

from varnok._native_plugin import NativeNodeHost

if TYPE_CHECKING:
    from varnok._native_plugin import OutputMessageClass


class Message:
    def __init__(self, type: str, payload: Buffer, *, sequence: int = 0, timestamp_ns: int = 0,
                 trace_id: int | str = "", pipeline_id: str = "", run_id: str = "", source_id: str = "",
                 stream_id: str = "", span_id: str = "", metadata: dict[str, Any] | None = None,
                 created_ns: int | None = None) -> None:
        self.type = type
        self.payload = payload
        self.sequence = sequence
        self.timestamp_ns = timestamp_ns
        self.trace_id = trace_id
        self.pipeline_id = pipeline_id
        self.run_id = run_id
        self.source_id = source_id
        self.stream_id = stream_id
        self.span_id = span_id
        self.metadata = metadata or {}
        self.created_ns = created_ns or 0


_: "OutputMessageClass" = Message


def feed(host: NativeNodeHost, message: Message) -> None:
    host.process({"in": message})
'''

FRAMEWORK_CLASSES = [
    pytest.param({}, set(), id="conforming"),
    pytest.param({"span_id: str = \"\", ": "", "= span_id": "= \"\""}, {"assignment"}, id="missing-span-id-keyword"),
    pytest.param({"metadata: dict[str, Any] | None = None,": "metadata: dict[str, Any],"}, {"assignment"},
                 id="metadata-required"),
    pytest.param({"*, sequence: int = 0": "*, sequence: str = \"0\""}, {"assignment", "dict-item"},
                 id="sequence-not-int"),
    pytest.param({"payload: Buffer, *": "payload: bytes, *"}, {"assignment"}, id="payload-narrower-than-a-view"),
    pytest.param({"type: str, payload": "type: bytes, payload"}, {"assignment"}, id="type-not-str"),
    pytest.param({"*, sequence": "sequence"}, set(), id="keywords-also-positional"),
]


@pytest.mark.parametrize("changes, errors", FRAMEWORK_CLASSES)
def test_strict_mypy_checks_a_framework_message_class_against_the_protocols(tmp_path, changes, errors):
    source = FRAMEWORK_MESSAGE
    for old, new in changes.items():
        assert old in source, old
        source = source.replace(old, new)
    (tmp_path / "framework_message.py").write_text(source, encoding="utf-8")
    result = run_mypy("--strict", "--show-error-codes", "framework_message.py", cwd=tmp_path,
                      MYPYPATH=str(PACKAGE_ROOT))
    found = set(re.findall(r": error: .*\[([\w-]+)\]$", result.stdout, flags=re.M))
    assert found == errors, result.stdout + result.stderr
