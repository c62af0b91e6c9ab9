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
from conftest import REPO
from exchange_probe import (  # noqa: F401
    DEFAULT_OUTPUTS,
    FLUSH,
    PROCESS,
    buffer_address,
    exchange,
    fixture_library,
    make_node,
    message,
)

PORT = "plugin emitted an invalid port index"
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
OUTPUT_PORTS = len(DEFAULT_OUTPUTS)
PORTS = {"count": OUTPUT_PORTS, "last": OUTPUT_PORTS - 1, "max": 0xFFFFFFFF}


def _change(change):
    if change == "copied":
        return both(setter("payload.retain", None), setter("payload.release", None))
    path, _, value = change.partition("=")
    return setter(path, None if value == "null" else int(value, 0))


def _rejection(line):
    """One row of the shared table: its id and (changes, port, text, detail)."""
    name, port, changes, text, detail = line.split(" | ")
    port = PORTS[port] if port in PORTS else int(port, 0)
    if changes == "null-message":
        mutate = NULL
    elif changes == "-":
        mutate = None
    else:
        mutate = both(*map(_change, changes.split(" ")))
    detail = detail.replace("{port}", str(port)).replace("{count}", str(OUTPUT_PORTS))
    return pytest.param(mutate, port, text, detail, id=name)


def rejections():
    """The rejection table the core's tests read too (its head says how to read it)."""
    rows = []
    for line in (REPO / "tests" / "emit_rejections.txt").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        lines = [line.replace("{text}", name) for name in TEXT_FIELDS] if "{text}" in line else [line]
        rows += map(_rejection, lines)
    return rows


@pytest.mark.parametrize("kind", [PROCESS, FLUSH], ids=["process", "flush"])
@pytest.mark.parametrize("mutate, port, text, detail", rejections())
def test_rejected_emission(make_node, exchange, kind, mutate, port, text, detail):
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
    call = "process" if kind == PROCESS else "flush"
    assert excinfo.value.__notes__ == [f"NativeNodeHost.{call} of node type 'fixture.exchange', emit 1 of the call: "
                                       f"{detail}"]
    # Nothing of the refused emission is kept: its payload was never retained.
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)
    # The failure belongs to that call only.
    assert host.process({}) == {}


def test_copy_that_cannot_be_allocated(make_node, exchange):
    """A size a view could expose but no allocation can hold: the copy fails as an allocation does."""
    host = make_node(mode="script")
    e = valid(exchange)
    both(setter("payload.size", 2**62), setter("payload.retain", None))(e)
    exchange.emit(e)
    with pytest.raises(RuntimeError) as excinfo:
        host.process({})
    assert str(excinfo.value) == BAD_ALLOCATION
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)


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
