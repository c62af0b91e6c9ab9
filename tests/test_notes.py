"""Failures say why: each fixed message stays exactly as it is, and the detail arrives as an exception note."""

import pytest

from abi_structs import Emission
from conftest import plugin_path
from exchange_probe import fixture_library, make_node, exchange  # noqa: F401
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


# Rows: the second input (port 1, "b"), the exact message, and the note that names port and attribute.
INPUT_FAILURES = [
    pytest.param(_Input(omit=("sequence",)), "invalid Varnok Message object",
                 "input port 1 'b', attribute 'sequence'", id="unreadable"),
    pytest.param(_Input(omit=("trace_id", "payload")), "invalid Varnok Message object",
                 "input port 1 'b', attributes 'trace_id', 'payload'", id="two-unreadable"),
    pytest.param(_Input(omit=("type",)), "message is missing field type", "input port 1 'b', attribute 'type'",
                 id="missing-type"),
    pytest.param(_Input(stream_id=_NoText()), "cannot convert message field to text",
                 "input port 1 'b', attribute 'stream_id'", id="no-text"),
    pytest.param(_Input(trace_id="\udcff"), "message text field is not valid UTF-8",
                 "input port 1 'b', attribute 'trace_id'", id="not-utf8"),
    pytest.param(_Input(payload="text"),
                 "native nodes require a contiguous buffer-protocol payload; use Frame.buffer.owner, "
                 "Tensor.buffer.owner, bytes, memoryview, or NativeBuffer",
                 "input port 1 'b', attribute 'payload'", id="payload"),
    pytest.param(_Input(timestamp_ns=2**63), "cannot convert Varnok Message fields",
                 "input port 1 'b', attribute 'timestamp_ns'", id="timestamp"),
    pytest.param(_Input(sequence=-1, timestamp_ns=None), "cannot convert Varnok Message fields",
                 "input port 1 'b', attributes 'sequence', 'timestamp_ns'", id="both-numbers"),
]


@pytest.mark.parametrize("second, text, note", INPUT_FAILURES)
def test_input_conversion_failure_names_the_port_and_attribute(make_node, second, text, note):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), mode="none")
    error = _failure(lambda: host.process({"a": _Input(), "b": second}))
    assert type(error) is RuntimeError
    assert str(error) == text
    assert error.__notes__ == [note]
