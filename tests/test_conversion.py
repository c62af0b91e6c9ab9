"""Output conversion: how each emitted record becomes a Message call, the shared metadata, and failures mid-way."""

import gc
import sys
import types

import pytest

from abi_structs import Emission
from exchange_probe import (  # noqa: F401
    FLUSH,
    PROCESS,
    fixture_library,
    make_node,
    message,
    exchange,
    recording_messages,
)

KEYWORDS = ["sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id", "stream_id", "span_id"]
WITH_SHARED = KEYWORDS + ["metadata", "created_ns"]


def full(sequence=0, **texts):
    e = Emission(sequence=sequence, timestamp_ns=-(2**63))
    e.texts(**texts)
    return e


def test_arguments_and_keyword_order(native, make_node, exchange, recording_messages):
    host = make_node(inputs=(("a", "t.a"),), outputs=(("x", "t.x"), ("out", "t.ü")), mode="script")
    e = full(sequence=2**64 - 1, pipeline_id="p", run_id="r", source_id="s", stream_id="st",
             trace_id="tr", span_id="sp")
    e.payload(b"bytes")
    exchange.emit(e, port=1)
    metadata = {"k": "v"}
    result = host.process({"a": message(metadata=metadata, created_ns=99)})
    (call,) = recording_messages
    assert result == {"out": call}
    type_text, view = call.args
    assert type_text == "t.ü" and type(type_text) is str  # the port's type, decoded from UTF-8
    assert type(view) is native.NativeBufferView and bytes(view) == b"bytes"
    assert call.keywords == WITH_SHARED
    assert call.kwargs["sequence"] == 2**64 - 1
    assert call.kwargs["timestamp_ns"] == -(2**63)
    assert [call.kwargs[k] for k in KEYWORDS[2:]] == ["tr", "p", "r", "s", "st", "sp"]
    assert call.kwargs["metadata"] is metadata


def test_template_shared_objects_from_first_present_input(make_node, exchange, recording_messages):
    host = make_node(inputs=(("a", "t.a", True), ("b", "t.b"), ("c", "t.c")), mode="script")
    for i in range(3):
        exchange.emit(full(sequence=i))
    meta_b, created_b = {"from": "b"}, 10**30  # a big int is a distinct object, identity is observable
    meta_c, created_c = {"from": "c"}, 10**31
    host.process({"b": message(metadata=meta_b, created_ns=created_b),
                  "c": message(metadata=meta_c, created_ns=created_c)})
    assert len(recording_messages) == 3
    for call in recording_messages:
        assert call.kwargs["metadata"] is meta_b
        assert call.kwargs["created_ns"] is created_b


class NoShared:
    """An input message without metadata/created_ns: a plain object with the attributes marshalling reads."""

    def __init__(self, omit):
        self.type, self.payload, self.sequence, self.timestamp_ns = "t", b"", 0, 0
        self.trace_id = self.pipeline_id = self.run_id = self.source_id = self.stream_id = ""
        if "metadata" not in omit:
            self.metadata = {"kept": True}
        if "created_ns" not in omit:
            self.created_ns = 5


class RaisingShared(NoShared):
    """An input message whose metadata cannot be read for another reason than a missing attribute."""

    @property
    def metadata(self):
        raise ValueError("metadata is unavailable")


@pytest.mark.parametrize("omit", [("metadata",), ("created_ns",), ("metadata", "created_ns"), "raising"])
def test_template_without_shared_attribute_leaves_keyword_out(make_node, exchange, recording_messages, omit):
    host = make_node(inputs=(("a", "t.a"),), mode="script")
    exchange.emit(full())
    exchange.emit(full())
    template = RaisingShared(("metadata",)) if omit == "raising" else NoShared(omit)
    host.process({"a": template})
    omitted = ("metadata",) if omit == "raising" else omit
    expected = [k for k in WITH_SHARED if k not in omitted]
    assert len(recording_messages) == 2
    for call in recording_messages:
        assert call.keywords == expected


def test_flush_uses_new_empty_dict_and_zero(make_node, exchange, recording_messages):
    host = make_node(mode="script")
    for _ in range(3):
        exchange.emit(full(), kind=FLUSH)
    host.flush()
    first = recording_messages[0].kwargs["metadata"]
    assert first == {} and type(first) is dict
    for call in recording_messages:
        assert call.keywords == WITH_SHARED
        assert call.kwargs["metadata"] is first
        assert call.kwargs["created_ns"] == 0 and type(call.kwargs["created_ns"]) is int
    exchange.emit(full(), kind=FLUSH)
    host.flush()
    assert recording_messages[-1].kwargs["metadata"] is not first  # one new dictionary per call


def test_process_without_present_inputs_behaves_like_flush(make_node, exchange, recording_messages):
    host = make_node(inputs=(("a", "t.a", True),), mode="script")
    exchange.emit(full())
    exchange.emit(full())
    host.process({})
    first, second = recording_messages
    assert first.kwargs["metadata"] == {} and first.kwargs["metadata"] is second.kwargs["metadata"]
    assert first.kwargs["created_ns"] == 0


@pytest.mark.parametrize(
    "flags, text, expected",
    [
        (1, b"", 0),
        (1, b"123", 123),
        (1, b"-42", -42),
        (1, b"123456789012345678901234567890", 123456789012345678901234567890),
        (3, b"7", 7),
        (0xFFFFFFFF, b"8", 8),
        (0, b"", ""),
        (0, b"123", "123"),
        (2, b"123", "123"),
        (0xFFFFFFFE, b"12a", "12a"),
    ],
)
def test_trace_id_conversion(make_node, exchange, flags, text, expected):
    host = make_node(mode="script")
    e = full().text("trace_id", text)
    e.record.correlation.flags = flags
    exchange.emit(e)
    out = host.process({})["out"]
    assert out.trace_id == expected and type(out.trace_id) is type(expected)


# A NUL inside or at the end is part of the text, as in the record: no prefix of it is read.
@pytest.mark.parametrize("text", [b"12a", b"abc", b"1.5", b"-", b"12\0x", b"12\0", b"\x0012"],
                         ids=["letter", "letters", "decimal-point", "sign-alone", "nul-inside", "nul-at-end",
                              "nul-first"])
def test_numeric_trace_id_that_does_not_parse(make_node, exchange, text):
    host = make_node(mode="script")
    e = full().text("trace_id", text)
    e.record.correlation.flags = 1
    exchange.emit(e)
    with pytest.raises(ValueError):
        host.process({})


@pytest.mark.parametrize("field", ["pipeline_id", "run_id", "source_id", "stream_id", "trace_id", "span_id"])
def test_text_not_utf8(make_node, exchange, field):
    host = make_node(mode="script")
    exchange.emit(full().text(field, b"ok\xff\xfe"))
    with pytest.raises(UnicodeDecodeError) as caught:
        host.process({})
    # The Message call the text was made for, then the field.
    (note,) = caught.value.__notes__
    assert note.startswith("NativeNodeHost.process of node type 'fixture.exchange', emit 1 of the call, output port 0")
    assert note.endswith(f"): {field} 'ok\\xff\\xfe' is not UTF-8")


def test_texts_decoded_exactly(make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(full(pipeline_id="a\0b", run_id="ünï", source_id="\U0001f600", span_id=""))
    out = host.process({})["out"]
    assert (out.pipeline_id, out.run_id, out.source_id, out.span_id) == ("a\0b", "ünï", "\U0001f600", "")


def test_later_output_on_a_port_replaces_earlier(make_node, exchange, recording_messages):
    host = make_node(outputs=(("first", "t.1"), ("second", "t.2"), ("unused", "t.3")), mode="script")
    exchange.emit(full(sequence=1), port=1)
    exchange.emit(full(sequence=2), port=0)
    exchange.emit(full(sequence=3), port=1)
    result = host.process({})
    assert [c.kwargs["sequence"] for c in recording_messages] == [1, 2, 3]
    assert list(result) == ["second", "first"]  # a name keeps the place of its first insertion
    assert result["second"] is recording_messages[2]
    assert result["first"] is recording_messages[1]


def test_output_without_payload_gets_empty_view(native, make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(full())
    view = host.process({})["out"].payload
    assert type(view) is native.NativeBufferView and view.nbytes == 0


class Boom(Exception):
    pass


def test_message_raising_mid_way(make_node, exchange, monkeypatch):
    """Message raises on the third of five outputs: that exception, no dictionary, every payload given back."""
    made = []

    class Failing:
        def __init__(self, type, payload, **kwargs):
            if len(made) == 2:
                raise Boom("third")
            made.append(1)
            self.payload = payload

    module = types.ModuleType("varnok.messages")
    module.Message = Failing
    monkeypatch.setitem(sys.modules, "varnok.messages", module)
    host = make_node(outputs=(("a", "t.a"), ("b", "t.b"), ("c", "t.c"), ("d", "t.d"), ("e", "t.e")), mode="script")
    for owner in range(1, 6):
        e = full(sequence=owner).payload(b"p%d" % owner, owner=owner, retain=exchange.count_retain,
                                         release=exchange.count_release)
        exchange.emit(e, port=owner - 1)
    with pytest.raises(Boom) as excinfo:
        host.process({})
    assert str(excinfo.value) == "third" and type(excinfo.value) is Boom  # unchanged, not wrapped
    del excinfo
    gc.collect()
    assert len(made) == 2  # the last two were never converted
    for owner in range(1, 6):
        assert (exchange.retains(owner), exchange.releases(owner)) == (1, 1), owner


def test_undecodable_text_mid_way_releases_everything(make_node, exchange, recording_messages):
    host = make_node(outputs=(("a", "t.a"), ("b", "t.b")), mode="script")
    good = full().payload(b"good", owner=1, retain=exchange.count_retain, release=exchange.count_release)
    bad = full().text("span_id", b"\xc3").payload(b"bad", owner=2, retain=exchange.count_retain,
                                                   release=exchange.count_release)
    exchange.emit(good, port=0)
    exchange.emit(bad, port=1)
    with pytest.raises(UnicodeDecodeError):
        host.process({})
    recording_messages.clear()
    gc.collect()
    assert [(exchange.retains(o), exchange.releases(o)) for o in (1, 2)] == [(1, 1), (1, 1)]


def test_result_is_a_new_dict_keyed_by_port_name(make_node, exchange):
    from varnok.messages import Message

    host = make_node(inputs=(("in", "t.in"),), outputs=(("left", "t.l"), ("right", "t.r")), mode="script")
    exchange.emit(full(sequence=1).payload(b"L"), port=0)
    result = host.process({"in": message()})
    assert type(result) is dict and list(result) == ["left"]
    out = result["left"]
    assert type(out) is Message
    assert out.type == "t.l" and bytes(out.payload) == b"L" and out.sequence == 1


# Rows: the output port's name and type, the field that is not UTF-8, and its bytes as the note shows them.
UNDECODABLE_OUTPUT_PORTS = [
    pytest.param(("o\udcff", "t.out"), "name", "'o\\xed\\xb3\\xbf'", id="name"),
    pytest.param(("out", "t\udcff"), "type_name", "'t\\xed\\xb3\\xbf'", id="type"),
]


@pytest.mark.parametrize("output, field, shown", UNDECODABLE_OUTPUT_PORTS)
def test_output_port_text_not_utf8_names_the_port(make_node, exchange, output, field, shown):
    host = make_node(outputs=(("first", "t.1"), output), mode="script")
    exchange.emit(full(sequence=1), port=1)
    with pytest.raises(UnicodeDecodeError) as caught:
        host.process({})
    # First the port and field; a failure while building the message may add the call's own note after it.
    assert caught.value.__notes__[0] == f"output port 1: {field} {shown} is not UTF-8"
