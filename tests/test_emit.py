"""The emit callback: every check on an emitted record, which failure wins, and how payloads are adopted or copied."""

import ctypes
import gc

import pytest

from abi_structs import (
    HEADER_OFFSETS,
    HEADER_SIZES,
    TEXT_FIELDS,
    Emission,
)
from exchange_probe import FLUSH, PROCESS, buffer_address, fixture_library, make_node, message, exchange  # noqa: F401

STRUCTURE = "plugin emitted an invalid message structure"
PORT = "plugin emitted an invalid port index"
CORRELATION = "plugin emitted an invalid correlation structure"
UNDERSIZED = "plugin emitted an undersized correlation field: "
NULL_FIELD = "plugin emitted a null correlation field: "
BUFFER = "plugin emitted an invalid buffer structure"
DEVICE_ONLY = (
    "Python host cannot expose a device-only plugin buffer; use a domain-specific SDK adapter "
    "or the standalone native engine"
)
HOST_VISIBLE_NO_DATA = "plugin marked a host-visible buffer without data"
BAD_ALLOCATION = "bad allocation"

OWNER = 0x5150
PAYLOAD = b"emitted payload bytes"


def test_record_mirror_matches_header():
    for record, size in HEADER_SIZES:
        assert ctypes.sizeof(record) == size, record.__name__
    for record, field, offset in HEADER_OFFSETS:
        assert getattr(record, field).offset == offset, (record.__name__, field)


def valid(exchange, allocated=320):
    """A valid record with texts and a payload offered for adoption through the counting trio."""
    e = Emission(allocated=allocated, sequence=3, timestamp_ns=-9)
    e.texts(pipeline_id="pipe", trace_id="trace", span_id="span")
    e.payload(PAYLOAD, owner=OWNER, retain=exchange.count_retain, release=exchange.count_release)
    return e


def setter(path, value):
    """Mutation that sets a dotted field path of the record, e.g. setter("payload.memory.domain", 11)."""

    def mutate(e):
        target = e.record
        *parents, last = path.split(".")
        for name in parents:
            target = getattr(target, name)
        setattr(target, last, value)

    return mutate


def both(*mutations):
    def mutate(e):
        for m in mutations:
            m(e)

    return mutate


NULL = object()  # the whole record pointer is null

REJECTED = [
    ("message-null", NULL, 0, STRUCTURE),
    ("message-null-wins-over-port", NULL, 7, STRUCTURE),
    ("message-319", setter("struct_size", 319), 0, STRUCTURE),
    ("message-0", setter("struct_size", 0), 0, STRUCTURE),
    ("message-small-wins-over-port", setter("struct_size", 100), 9, STRUCTURE),
    ("port-equal-to-count", None, 1, PORT),
    ("port-max", None, 0xFFFFFFFF, PORT),
    ("port-wins-over-correlation", setter("correlation.struct_size", 0), 1, PORT),
    ("correlation-151", setter("correlation.struct_size", 151), 0, CORRELATION),
    ("correlation-0", setter("correlation.struct_size", 0), 0, CORRELATION),
    ("correlation-wins-over-texts",
     both(setter("correlation.struct_size", 151), setter("correlation.run_id.struct_size", 0)), 0, CORRELATION),
]
for _name in TEXT_FIELDS:
    REJECTED += [
        (f"undersized-{_name}", setter(f"correlation.{_name}.struct_size", 23), 0, UNDERSIZED + _name),
        (f"undersized-empty-{_name}",
         both(setter(f"correlation.{_name}.struct_size", 0), setter(f"correlation.{_name}.length", 0),
              setter(f"correlation.{_name}.data", None)), 0, UNDERSIZED + _name),
        (f"null-{_name}",
         both(setter(f"correlation.{_name}.data", None), setter(f"correlation.{_name}.length", 4)), 0,
         NULL_FIELD + _name),
    ]
REJECTED += [
    ("first-text-wins",
     both(setter("correlation.run_id.struct_size", 1), setter("correlation.pipeline_id.data", None),
          setter("correlation.pipeline_id.length", 1)), 0, NULL_FIELD + "pipeline_id"),
    ("texts-walked-in-order",
     both(setter("correlation.span_id.struct_size", 1), setter("correlation.stream_id.length", 2),
          setter("correlation.stream_id.data", None)), 0, NULL_FIELD + "stream_id"),
    ("text-wins-over-buffer",
     both(setter("correlation.trace_id.data", None), setter("payload.struct_size", 0)), 0, NULL_FIELD + "trace_id"),
    ("buffer-119", setter("payload.struct_size", 119), 0, BUFFER),
    ("memory-71", setter("payload.memory.struct_size", 71), 0, BUFFER),
    ("domain-11", setter("payload.memory.domain", 11), 0, BUFFER),
    ("domain-254", setter("payload.memory.domain", 254), 0, BUFFER),
    ("domain-256", setter("payload.memory.domain", 256), 0, BUFFER),
    ("domain-max", setter("payload.memory.domain", 0xFFFFFFFF), 0, BUFFER),
    ("buffer-checked-without-payload",
     both(setter("payload.size", 0), setter("payload.data", None), setter("payload.struct_size", 119)), 0, BUFFER),
    ("domain-checked-without-payload", both(setter("payload.size", 0), setter("payload.memory.domain", 11)), 0,
     BUFFER),
    ("buffer-wins-over-null-data", both(setter("payload.data", None), setter("payload.memory.struct_size", 8)), 0,
     BUFFER),
    ("null-data-device-only", both(setter("payload.data", None), setter("payload.memory.flags", 0)), 0, DEVICE_ONLY),
    ("null-data-bit-1-only", both(setter("payload.data", None), setter("payload.memory.flags", 2)), 0, DEVICE_ONLY),
    ("null-data-high-bits", both(setter("payload.data", None), setter("payload.memory.flags", 0xFFFFFFFFFFFFFFFE)), 0,
     DEVICE_ONLY),
    ("null-data-host-visible", both(setter("payload.data", None), setter("payload.memory.flags", 1)), 0,
     HOST_VISIBLE_NO_DATA),
    ("null-data-flags-3", both(setter("payload.data", None), setter("payload.memory.flags", 3)), 0,
     HOST_VISIBLE_NO_DATA),
    ("null-data-no-trio",
     both(setter("payload.data", None), setter("payload.retain", None), setter("payload.release", None),
          setter("payload.memory.flags", 0)), 0, DEVICE_ONLY),
    ("null-data-memory-trio-ignored",
     both(setter("payload.data", None), setter("payload.memory.flags", 0), setter("payload.memory.size", 0)), 0,
     DEVICE_ONLY),
    ("impossible-copy", both(setter("payload.size", 2**62), setter("payload.retain", None)), 0, BAD_ALLOCATION),
]


@pytest.mark.parametrize("kind", [PROCESS, FLUSH], ids=["process", "flush"])
@pytest.mark.parametrize("mutate, port, text", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_emission(make_node, exchange, kind, mutate, port, text):
    host = make_node(mode="script")
    e = None
    if mutate is not NULL:
        e = valid(exchange)
        if mutate is not None:
            mutate(e)
    exchange.emit(e, port=port, kind=kind)
    with pytest.raises(RuntimeError) as excinfo:
        host.process({}) if kind == PROCESS else host.flush()
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value) == text
    # Nothing of the refused emission is kept: its payload was never retained.
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)
    # The failure belongs to that call only.
    assert host.process({}) == {}


def sizes_above_minimum(e):
    e.record.correlation.struct_size = 200
    for name in TEXT_FIELDS:
        getattr(e.record.correlation, name).struct_size = 32
    e.record.payload.struct_size = 128
    e.record.payload.memory.struct_size = 80


ACCEPTED_ADOPTED = [
    ("exact-sizes", None, 320),
    ("message-400", setter("struct_size", 400), 400),
    ("message-max", setter("struct_size", 0xFFFFFFFF), 320 * 2),
    ("sizes-above-minimum", sizes_above_minimum, 320),
    ("domain-0", setter("payload.memory.domain", 0), 320),
    ("domain-10", setter("payload.memory.domain", 10), 320),
    ("domain-255", setter("payload.memory.domain", 255), 320),
    ("host-visible-clear", setter("payload.memory.flags", 0), 320),  # only matters without data
    ("has-payload-0", setter("has_payload", 0), 320),
    ("type-id-and-monotonic-unused", both(setter("type_id", 1), setter("monotonic_ns", -1)), 320),
    ("memory-fields-unread",
     both(setter("payload.memory.size", 1), setter("payload.memory.owner", 3), setter("payload.memory.retain", None),
          setter("payload.memory.release", None), setter("payload.memory.reserved0", 9)), 320),
]


@pytest.mark.parametrize("mutate, allocated", [c[1:] for c in ACCEPTED_ADOPTED], ids=[c[0] for c in ACCEPTED_ADOPTED])
def test_accepted_emission_is_adopted(make_node, exchange, mutate, allocated):
    host = make_node(mode="script")
    e = valid(exchange, allocated=allocated)
    if mutate is not None:
        mutate(e)
    exchange.emit(e)
    out = host.process({})["out"]
    assert (out.sequence, out.timestamp_ns) == (3, -9)
    assert (out.pipeline_id, out.trace_id, out.span_id, out.run_id) == ("pipe", "trace", "span", "")
    assert bytes(out.payload) == PAYLOAD
    assert buffer_address(out.payload)[0] == e.payload_address  # adopted, not copied
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (1, 0)
    del out
    gc.collect()
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (1, 1)


@pytest.mark.parametrize(
    "mutate",
    [
        None,
        setter("payload.data", None),
        both(setter("payload.data", None), setter("payload.memory.flags", 0)),
        both(setter("payload.data", 0x10), setter("payload.owner", 0x20)),
        both(setter("payload.struct_size", 120), setter("has_payload", 1)),
        both(setter("payload.retain", None), setter("payload.release", None)),
    ],
    ids=["as-built", "null-data", "null-data-device-only", "stray-pointers", "has-payload-1", "no-trio"],
)
def test_size_zero_payload_is_no_payload(make_node, exchange, mutate):
    """Size 0 carries no payload: data, trio and flags are not looked at, and retain is never called."""
    host = make_node(mode="script")
    e = valid(exchange)
    e.record.payload.size = 0
    if mutate is not None:
        mutate(e)
    exchange.emit(e)
    out = host.process({})["out"]
    assert out.payload.nbytes == 0
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)


@pytest.mark.parametrize(
    "retain, release",
    [(True, False), (False, True), (False, False)],
    ids=["only-retain", "only-release", "neither"],
)
def test_incomplete_trio_copies(make_node, exchange, retain, release):
    host = make_node(mode="script")
    e = Emission().payload(PAYLOAD, owner=OWNER, retain=exchange.count_retain if retain else None,
                           release=exchange.count_release if release else None)
    exchange.emit(e, scribble=True)  # the plugin reuses its memory once emit returned
    out = host.process({})["out"]
    assert bytes(out.payload) == PAYLOAD
    assert buffer_address(out.payload)[0] != e.payload_address
    del out
    gc.collect()
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)


def test_texts_are_copied_during_emit(make_node, exchange):
    host = make_node(mode="script")
    e = valid(exchange).texts(pipeline_id="p-1", run_id="r-2", source_id="s-3", stream_id="t-4",
                           trace_id="5", span_id="x\0y")
    e.record.correlation.flags = 1
    exchange.emit(e, scribble=True)
    out = host.process({})["out"]
    assert (out.pipeline_id, out.run_id, out.source_id, out.stream_id, out.trace_id, out.span_id) == (
        "p-1", "r-2", "s-3", "t-4", 5, "x\0y")
    # An adopted payload is the plugin's own memory: the overwrite shows through the view.
    assert bytes(out.payload) == b"#" * len(PAYLOAD)


@pytest.mark.parametrize(
    "text",
    [(0, None), (0, 0x1), (5, "five!")],
    ids=["length-0-null", "length-0-stray-pointer", "five-bytes"],
)
def test_empty_text_ignores_data(make_node, exchange, text):
    length, data = text
    host = make_node(mode="script")
    e = valid(exchange)
    s = e.record.correlation.run_id
    if isinstance(data, str):
        e.text("run_id", data)
    else:
        s.data, s.length = data, length
    exchange.emit(e)
    assert host.process({})["out"].run_id == ("" if length == 0 else data)


def test_first_failure_kept_and_later_emissions_ignored(make_node, exchange):
    host = make_node(outputs=(("out", "t.out"), ("side", "t.side")), mode="script")
    accepted = Emission().payload(b"before", owner=1, retain=exchange.count_retain, release=exchange.count_release)
    first_bad = Emission()
    first_bad.record.correlation.struct_size = 10
    second_bad = Emission()
    second_bad.record.struct_size = 1
    after = Emission().payload(b"after", owner=2, retain=exchange.count_retain, release=exchange.count_release)
    exchange.emit(accepted)
    exchange.emit(first_bad, port=1)
    exchange.emit(second_bad)
    exchange.emit(after)
    with pytest.raises(RuntimeError) as failure:
        host.process({})
    assert str(failure.value) == "plugin emitted an invalid correlation structure"
    # The output accepted before the failure is discarded with the call and its payload given back.
    assert (exchange.retains(1), exchange.releases(1)) == (1, 1)
    # Emissions after the failure are not looked at.
    assert (exchange.retains(2), exchange.releases(2)) == (0, 0)


def test_null_emit_context_is_ignored(make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(valid(exchange), null_context=True)
    exchange.emit(Emission(sequence=4))
    out = host.process({})
    assert list(out) == ["out"] and out["out"].sequence == 4
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)


def test_node_without_outputs_rejects_every_port(make_node, exchange):
    host = make_node(outputs=(), mode="script")
    exchange.emit(valid(exchange), port=0)
    with pytest.raises(RuntimeError) as excinfo:
        host.process({})
    assert str(excinfo.value) == PORT
    assert exchange.retains(OWNER) == 0


def test_impossible_copy_adds_no_output(make_node, exchange):
    """An allocation failure is recorded like any check: the call fails and later emissions are ignored."""
    host = make_node(mode="script")
    huge = Emission().payload(b"tiny")
    huge.record.payload.size = 2**62
    exchange.emit(Emission(sequence=1))
    exchange.emit(huge)
    exchange.emit(valid(exchange))
    with pytest.raises(RuntimeError) as excinfo:
        host.process({})
    assert type(excinfo.value) is RuntimeError and str(excinfo.value) == BAD_ALLOCATION
    assert exchange.retains(OWNER) == 0
