"""Failures say why: each fixed message stays exactly as it is, and the detail arrives as an exception note."""

import sys
import types

import pytest

from abi_structs import Emission
from conftest import plugin_path
from exchange_probe import FLUSH, PROCESS, fixture_library, make_node, exchange  # noqa: F401
from probe import params, port, ports


def _failure(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def _construct(native, library, node_type="fixture", parameters="{}"):
    return lambda: native.NativeNodeHost(library, node_type, parameters)


# Rows: what to construct (library target or a path builder, node type, parameters), the exact
# message, and fragments the note must hold.
CONSTRUCTION = [
    pytest.param(lambda tmp: str(tmp / "absent.so"), "fixture", {}, "LoadLibrary failed",
                 ["absent.so", "(library: "], id="load-missing-file"),
    pytest.param(lambda tmp: "fixture_version_2_1", "fixture", {}, "Varnok Plugin C ABI 2.0 version mismatch",
                 ["reports version 0x20001", "expects 0x20000"], id="version"),
    pytest.param(lambda tmp: "fixture_features_0b", "fixture", {},
                 "Plugin C ABI 2.0 does not provide the required stable features",
                 ["reports 0xB", "PLUGIN_FEATURE_BUFFER_OWNERSHIP_V2 (0x10)"], id="features-bit-4"),
    pytest.param(lambda tmp: "fixture_features_13", "fixture", {},
                 "Plugin C ABI 2.0 does not provide the required stable features",
                 ["PLUGIN_FEATURE_CORRELATION_V2 (0x8)"], id="features-bit-3"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture", dict(null="flush"),
                 "Plugin returned an incomplete or incompatible C ABI 2.0 table", ["flush is null"], id="null-flush"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture", dict(abi_version=0),
                 "Plugin returned an incomplete or incompatible C ABI 2.0 table", ["abi_version is not set"],
                 id="abi-version-unset"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture", dict(struct_size=100),
                 "Plugin returned an incomplete or incompatible C ABI 2.0 table",
                 ["struct_size is 100, expected at least 112"], id="short-table"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture", dict(null="instance"),
                 "Plugin returned an incomplete or incompatible C ABI 2.0 table", ["instance is null"],
                 id="null-instance"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture.refused", dict(create_status=7),
                 "Plugin refused node type or ABI with status 7",
                 ["node type 'fixture.refused'", "varnok-plugin-check"], id="create-refused"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture",
                 dict(inputs=ports(("a", "t"), port(name="b", type="t", size=39))),
                 "Plugin C ABI 2.0 returned an invalid port", ["input port 1", "struct_size 39"], id="short-port"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture",
                 dict(inputs=ports(("a", "t")), outputs=ports(port(name="o", type="t", memory="gpu"))),
                 "Plugin C ABI 2.0 returned an unknown memory domain", ["output port 0", "'o'", "memory 'gpu'"],
                 id="unknown-memory"),
    pytest.param(lambda tmp: "fixture_plugin", "fixture", dict(outputs=ports(port(status=5))),
                 "Plugin C ABI 2.0 call failed with status 5", ["querying output port 0"], id="port-query-status"),
]


@pytest.mark.parametrize("library, node_type, parameters, text, fragments", CONSTRUCTION)
def test_construction_failure_notes(native, tmp_path, library, node_type, parameters, text, fragments):
    name = library(tmp_path)
    path = name if "/" in name else plugin_path(name)
    error = _failure(_construct(native, path, node_type, params(**parameters)))
    assert type(error) is RuntimeError
    assert str(error) == text
    assert len(error.__notes__) == 1
    for fragment in fragments:
        assert fragment in error.__notes__[0]
    if text == "LoadLibrary failed":
        assert path in error.__notes__[0]


def test_node_call_failure_names_the_call_and_node(native, fixture_path):
    host = native.NativeNodeHost(fixture_path, "fixture", params(status_open=9, last_error="no"))
    error = _failure(lambda: host.open("n", "/run"))
    assert str(error) == "Plugin C ABI 2.0 call failed with status 9: no"
    assert error.__notes__ == ["NativeNodeHost.open of node type 'fixture'"]


EMIT_REJECTIONS = [
    pytest.param(3, None, "plugin emitted an invalid port index", "port index 3, the node has 1 output ports",
                 id="port"),
    pytest.param(0, ("correlation", "struct_size", 10), "plugin emitted an invalid correlation structure",
                 "correlation.struct_size is 10, expected at least 152", id="correlation"),
    pytest.param(0, ("correlation.span_id", "struct_size", 8), "plugin emitted an undersized correlation field: span_id",
                 "correlation.span_id.struct_size is 8, expected at least 24", id="text-field"),
    pytest.param(0, ("payload.memory", "domain", 77), "plugin emitted an invalid buffer structure",
                 "payload.memory.domain is 77", id="domain"),
]


@pytest.mark.parametrize("port_index, mutation, text, fragment", EMIT_REJECTIONS)
def test_emit_rejection_names_the_record_and_field(make_node, exchange, port_index, mutation, text, fragment):
    host = make_node(mode="script")
    accepted = Emission()
    rejected = Emission()
    if mutation is not None:
        path, field, value = mutation
        target = rejected.record
        for name in path.split("."):
            target = getattr(target, name)
        setattr(target, field, value)
    exchange.emit(accepted)
    exchange.emit(rejected, port=port_index)
    error = _failure(lambda: host.process({}))
    assert type(error) is RuntimeError
    assert str(error) == text
    (note,) = error.__notes__
    assert note.startswith("NativeNodeHost.process of node type 'fixture.exchange', emit 2 of the call: ")
    assert fragment in note


def test_note_escapes_plugin_bytes_that_are_not_utf8(native, fixture_path):
    bad = params(inputs=ports(port(name=b"p\xff", type="t", memory=b"m\xfe")))
    error = _failure(_construct(native, fixture_path, "fixture", bad))
    assert str(error) == "Plugin C ABI 2.0 returned an unknown memory domain"
    assert "'p\\xff'" in error.__notes__[0] and "memory 'm\\xfe'" in error.__notes__[0]


class _Input:
    """An input message as a plain object: any attribute left out or replaced."""

    def __init__(self, omit=(), **overrides):
        values = dict(type="t.msg", payload=b"payload", sequence=7, timestamp_ns=-5, trace_id="trace-1",
                      pipeline_id="pipe", run_id="run-9", source_id="src", stream_id="stream-0", span_id="span-x")
        values.update(overrides)
        for name, value in values.items():
            if name not in omit:
                setattr(self, name, value)


class _NoText:
    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "<no text>"


class _RaisingSequence(_Input):
    """A property that raises the framework's own error."""

    @property
    def sequence(self):
        raise ValueError("sequence not assigned yet")


class _LongRepr:
    def __repr__(self):
        return "r" * 500


# Rows: the second input (port 1, "b"), the exact message, the note that names port, attribute and
# the value read, and the interpreter error kept as the cause (type, text) or None.
INPUT_FAILURES = [
    pytest.param(_Input(omit=("sequence",)), "invalid Varnok Message object",
                 "input port 1 'b', attribute 'sequence'",
                 (AttributeError, "'_Input' object has no attribute 'sequence'"), id="unreadable"),
    pytest.param(_RaisingSequence(omit=("sequence",)), "invalid Varnok Message object",
                 "input port 1 'b', attribute 'sequence'", (ValueError, "sequence not assigned yet"),
                 id="property-raises"),
    pytest.param(_Input(omit=("trace_id", "payload")), "invalid Varnok Message object",
                 "input port 1 'b', attributes 'trace_id', 'payload'",
                 (AttributeError, "'_Input' object has no attribute 'trace_id'"), id="two-unreadable"),
    pytest.param(_Input(omit=("type",)), "message is missing field type", "input port 1 'b', attribute 'type'",
                 (AttributeError, "'_Input' object has no attribute 'type'"), id="missing-type"),
    pytest.param(_Input(stream_id=_NoText()), "cannot convert message field to text",
                 "input port 1 'b', attribute 'stream_id' (test_notes._NoText: <no text>)",
                 (ValueError, "no text"), id="no-text"),
    pytest.param(_Input(trace_id="\udcff"), "message text field is not valid UTF-8",
                 "input port 1 'b', attribute 'trace_id' (str: '\\udcff')", (UnicodeEncodeError, None),
                 id="not-utf8"),
    pytest.param(_Input(span_id="\udcff" * 100), "message text field is not valid UTF-8",
                 "input port 1 'b', attribute 'span_id' (str: '" + "\\udcff" * 9 + "\\udcf...)",
                 (UnicodeEncodeError, None), id="long-text-cut"),
    pytest.param(_Input(payload="text"),
                 "native nodes require a contiguous buffer-protocol payload; use Frame.buffer.owner, "
                 "Tensor.buffer.owner, bytes, memoryview, or NativeBuffer",
                 "input port 1 'b', attribute 'payload' (str: 'text')",
                 (TypeError, "a bytes-like object is required, not 'str'"), id="payload"),
    pytest.param(_Input(timestamp_ns=2**63), "cannot convert Varnok Message fields",
                 "input port 1 'b', attribute 'timestamp_ns' (int: 9223372036854775808)", (OverflowError, None),
                 id="timestamp"),
    pytest.param(_Input(timestamp_ns=10**100), "cannot convert Varnok Message fields",
                 "input port 1 'b', attribute 'timestamp_ns' (int: " + "1" + "0" * 59 + "...)",
                 (OverflowError, None), id="long-repr-cut"),
    pytest.param(_Input(sequence=-1, timestamp_ns=None), "cannot convert Varnok Message fields",
                 "input port 1 'b', attributes 'sequence' (int: -1), 'timestamp_ns' (NoneType: None)",
                 (OverflowError, "can't convert negative int to unsigned"), id="both-numbers"),
    pytest.param(_Input(sequence=_LongRepr()), "cannot convert Varnok Message fields",
                 "input port 1 'b', attribute 'sequence' (test_notes._LongRepr: " + "r" * 60 + "...)",
                 (TypeError, None), id="user-repr-cut"),
]


@pytest.mark.parametrize("second, text, note, cause", INPUT_FAILURES)
def test_input_conversion_failure_names_the_port_attribute_and_value(make_node, second, text, note, cause):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), mode="none")
    error = _failure(lambda: host.process({"a": _Input(), "b": second}))
    assert type(error) is RuntimeError
    assert str(error) == text
    assert error.__notes__ == [note]
    cause_type, cause_text = cause
    assert type(error.__cause__) is cause_type
    assert error.__context__ is error.__cause__
    if cause_text is not None:
        assert str(error.__cause__) == cause_text


def test_cause_keeps_the_context_of_a_caller_that_is_handling_an_error(make_node):
    """Inside an except block the handled error stays the context; the failed read is the cause."""
    host = make_node(inputs=(("a", "t.a"),), mode="none")
    try:
        raise KeyError("handled")
    except KeyError as exc:
        handled = exc
        error = _failure(lambda: host.process({"a": _RaisingSequence(omit=("sequence",))}))
    assert type(error.__cause__) is ValueError
    assert error.__context__ is handled


class _MessageWithoutSpan:
    """A framework Message class that lacks one keyword the host passes."""

    def __init__(self, type, payload, *, sequence, timestamp_ns, trace_id, pipeline_id, run_id, source_id,
                 stream_id, metadata=None, created_ns=None):
        pass


@pytest.fixture
def messages_module(monkeypatch):
    """Installs a varnok.messages of the test's making; returns the module."""
    import varnok  # noqa: F401  (the parent package stays the real one)

    module = types.ModuleType("varnok.messages")
    monkeypatch.setitem(sys.modules, "varnok.messages", module)
    return module


CALL = ("varnok.messages.Message(type, payload, *, sequence, timestamp_ns, trace_id, pipeline_id, run_id, "
        "source_id, stream_id, span_id")


@pytest.mark.parametrize("call, shared", [pytest.param("process", ", metadata, created_ns)", id="process"),
                                          pytest.param("flush", ", metadata, created_ns)", id="flush")])
def test_output_message_failure_names_call_node_port_and_the_message_call(make_node, exchange, messages_module,
                                                                          call, shared):
    messages_module.Message = _MessageWithoutSpan
    host = make_node(outputs=(("first", "t.a"), ("second", "t.b")), mode="script")
    exchange.emit(Emission(), port=1, kind=FLUSH if call == "flush" else PROCESS)
    error = _failure(getattr(host, call) if call == "flush" else lambda: host.process({}))
    assert type(error) is TypeError
    assert "unexpected keyword argument 'span_id'" in str(error)
    assert error.__notes__ == [f"NativeNodeHost.{call} of node type 'fixture.exchange', emit 1 of the call, "
                               f"output port 1 'second': {CALL}{shared}"]


def test_output_note_leaves_out_the_keywords_a_template_lacks(make_node, exchange, messages_module):
    messages_module.Message = _MessageWithoutSpan
    host = make_node(inputs=(("a", "t.a"),), mode="script")
    exchange.emit(Emission())
    exchange.emit(Emission())
    error = _failure(lambda: host.process({"a": _Input()}))  # _Input has neither metadata nor created_ns
    assert error.__notes__ == [f"NativeNodeHost.process of node type 'fixture.exchange', emit 1 of the call, "
                               f"output port 0 'out': {CALL})"]


def test_output_decode_failure_keeps_its_error_and_gains_the_note(make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(Emission())
    exchange.emit(Emission().text("run_id", b"\xc3"))
    error = _failure(lambda: host.process({}))
    assert type(error) is UnicodeDecodeError
    (note,) = error.__notes__
    assert note.startswith("NativeNodeHost.process of node type 'fixture.exchange', emit 2 of the call, "
                           "output port 0 'out': varnok.messages.Message(")


class _Interrupting:
    def __init__(self, *args, **kwargs):
        raise KeyboardInterrupt


def test_output_failure_that_is_not_an_exception_passes_without_note(make_node, exchange, messages_module):
    messages_module.Message = _Interrupting
    host = make_node(mode="script")
    exchange.emit(Emission())
    with pytest.raises(KeyboardInterrupt) as info:
        host.process({})
    error = info.value
    assert not hasattr(error, "__notes__")


@pytest.mark.parametrize("call", ["process", "flush"])
@pytest.mark.parametrize("missing, error_type, fragment", [
    pytest.param("module", ModuleNotFoundError, "imports varnok.messages", id="no-module"),
    pytest.param("class", AttributeError, "reads Message from varnok.messages", id="no-class"),
])
def test_missing_messages_module_or_class_says_what_the_host_imports_and_when(
        make_node, exchange, monkeypatch, messages_module, call, missing, error_type, fragment):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "varnok.messages", None)
    host = make_node(mode="script")
    exchange.emit(Emission(), kind=FLUSH if call == "flush" else PROCESS)
    error = _failure(getattr(host, call) if call == "flush" else lambda: host.process({}))
    assert type(error) is error_type
    when = "after every successful plugin call" if call == "process" else "when the plugin emitted outputs"
    assert error.__notes__ == [f"NativeNodeHost.{call} of node type 'fixture.exchange' {fragment} {when}, "
                               "to build the outputs with varnok.messages.Message"]
