"""Input marshalling: the records process() hands the plugin, and every way a dictionary of inputs is refused."""

import ctypes
import gc
import signal
import sys

import pytest

from abi_structs import (
    BUFFER_SIZE,
    CORRELATION_SIZE,
    HOST_WRITTEN_MEMORY_FLAGS,
    MEMORY_SIZE,
    MESSAGE_SIZE,
    STRING_SIZE,
    TEXT_FIELDS,
    Emission,
    type_id_hash,
)
from exchange_probe import buffer_address, fixture_library, make_node, message, exchange  # noqa: F401
from shared import FailingLookup, Fields, NoText, Surrogate

CONTIGUOUS = (
    "native nodes require a contiguous buffer-protocol payload; use Frame.buffer.owner, "
    "Tensor.buffer.owner, bytes, memoryview, or NativeBuffer"
)
CONVERT = "cannot convert Varnok Message fields"
INVALID = "invalid Varnok Message object"

ONE_INPUT = (("a", "t.a"),)


def assert_runtime_error(excinfo, text):
    """Exactly a RuntimeError with `text`; the interpreter error of the failed read or conversion, if
    there was one, is its cause (and so its context), never a second, unrelated context."""
    exc = excinfo.value
    assert type(exc) is RuntimeError
    assert str(exc) == text
    assert exc.__context__ is exc.__cause__


def assert_resizable(buffer):
    """A bytearray can change size only while nothing holds a view of it."""
    buffer.extend(b"!")
    del buffer[-1]


# --- the records of present and absent inputs ----------------------------------------------------


def test_present_input_record(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none")
    payload = b"\x00\x01payload\xff"
    host.process({"a": message(payload, type="t.msg", sequence=2**64 - 1, timestamp_ns=-(2**63))})
    call = exchange.last_call()
    assert call.count == 1 and not call.inputs_null
    copy = call.inputs[0]
    r = copy.record
    assert r.struct_size == MESSAGE_SIZE
    assert r.reserved_padding == 0
    assert r.type_id == type_id_hash("t.msg")  # the message's type, not the port's
    assert r.sequence == 2**64 - 1
    assert r.timestamp_ns == -(2**63)
    assert r.monotonic_ns != 0
    assert r.correlation.struct_size == CORRELATION_SIZE
    assert r.correlation.flags == 0
    expected = dict(pipeline_id=b"pipe", run_id=b"run-9", source_id=b"src", stream_id=b"stream-0",
                    trace_id=b"trace-1", span_id=b"span-x")
    for name in TEXT_FIELDS:
        s = getattr(r.correlation, name)
        assert s.struct_size == STRING_SIZE, name
        assert s.length == len(expected[name]), name
        assert copy.texts[name] == expected[name], name
        assert not copy.text_null[name] and copy.nul_after[name], name
    assert r.reserved_flag == 0 and r.has_payload == 1
    assert bytes(r.reserved_bytes) == b"\0" * 6
    b = r.payload
    assert b.struct_size == BUFFER_SIZE and b.reserved_padding == 0
    assert b.size == len(payload) and copy.payload == payload
    assert b.data == buffer_address(payload)[0]  # the object's own bytes, not a copy
    assert b.owner and b.retain and b.release
    m = b.memory
    assert m.struct_size == MEMORY_SIZE and m.domain == 0
    assert (m.reserved0, m.reserved1, m.reserved2) == (0, 0, 0)
    assert m.size == len(payload) and m.flags == HOST_WRITTEN_MEMORY_FLAGS
    assert (m.owner, m.retain, m.release) == (b.owner, b.retain, b.release)


def test_absent_optional_input_record(make_node, exchange):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.port-b", True)), mode="none")
    host.process({"a": message()})
    copy = exchange.last_call().inputs[1]
    r = copy.record
    assert r.struct_size == MESSAGE_SIZE
    assert r.type_id == type_id_hash("t.port-b")
    assert (r.sequence, r.timestamp_ns, r.monotonic_ns) == (0, 0, 0)
    assert r.correlation.struct_size == CORRELATION_SIZE and r.correlation.flags == 0
    for name in TEXT_FIELDS:
        s = getattr(r.correlation, name)
        assert (s.struct_size, s.data, s.length) == (STRING_SIZE, None, 0), name
    assert r.reserved_flag == 0 and r.has_payload == 0
    b = r.payload
    assert (b.struct_size, b.data, b.size, b.owner, b.retain, b.release) == (BUFFER_SIZE, None, 0, None, None, None)
    m = b.memory
    assert (m.struct_size, m.domain, m.size, m.flags) == (MEMORY_SIZE, 0, 0, HOST_WRITTEN_MEMORY_FLAGS)
    assert (m.reserved0, m.reserved1, m.reserved2) == (0, 0, 0)
    assert (m.owner, m.retain, m.release) == (None, None, None)


def test_records_follow_port_order_with_own_pins(make_node, exchange):
    host = make_node(inputs=(("a", "t.a", True), ("b", "t.b"), ("c", "t.c")), mode="none")
    shared = message(b"same bytes")
    host.process({"c": shared, "b": shared, "zz": "ignored"})
    call = exchange.last_call()
    assert call.count == 3
    absent, b, c = (i.record for i in call.inputs)
    assert absent.has_payload == 0
    # The same message under two ports is pinned twice over the same bytes.
    assert b.payload.owner != c.payload.owner
    assert b.payload.data == c.payload.data
    assert 0 < b.monotonic_ns <= c.monotonic_ns


@pytest.mark.parametrize("count", [1, 8, 9, 16], ids=lambda n: f"{n}-ports")
def test_every_port_gets_its_own_record_inside_and_beyond_the_inline_room(make_node, exchange, count):
    # Every third port optional and absent; the others carry texts and payloads of their own.
    ports = [(f"p{i}", f"t.{i}", i % 3 == 1) for i in range(count)]
    host = make_node(inputs=ports, outputs=(("out", "t.out"),), mode="passthrough")
    inputs = {f"p{i}": message(f"payload {i}".encode(), sequence=i, trace_id=1000 + i, run_id=f"run {i}")
              for i in range(count) if i % 3 != 1}
    outputs = host.process(inputs)
    call = exchange.last_call()
    assert call.count == count
    for i, copy in enumerate(call.inputs):
        if i % 3 == 1:
            assert copy.record.has_payload == 0 and copy.texts["run_id"] == b""
        else:
            assert (copy.payload, copy.record.sequence) == (f"payload {i}".encode(), i)
            assert (copy.texts["run_id"], copy.texts["trace_id"]) == (f"run {i}".encode(), str(1000 + i).encode())
    # The last present input's emission is the one left on the output port.
    last = max(inputs, key=lambda name: int(name[1:]))
    assert outputs["out"].run_id == inputs[last].run_id and outputs["out"].trace_id == inputs[last].trace_id


def test_node_without_inputs_gets_null_array(make_node, exchange):
    host = make_node(inputs=(), mode="none")
    host.process({})
    host.process({"anything": 1, 2: "not a port"})
    for call in exchange.calls():
        assert call.inputs_null and call.count == 0


def test_empty_texts_have_null_data_and_nul_bytes_are_kept(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(pipeline_id="", run_id="a\0b", source_id="ü")})
    copy = exchange.last_call().inputs[0]
    s = copy.record.correlation.pipeline_id
    assert (s.data, s.length) == (None, 0) and copy.text_null["pipeline_id"]
    assert copy.texts["run_id"] == b"a\0b" and copy.nul_after["run_id"]
    assert copy.texts["source_id"] == "ü".encode()


class LoudInt(int):
    def __str__(self):
        return "seven"

    __repr__ = __str__


@pytest.mark.parametrize(
    "trace_id, text, flags",
    [
        (42, b"42", 1),
        ("42", b"42", 0),
        (-3, b"-3", 1),
        # An integer's text is its decimal form, whatever its class says: the flag tells the
        # plugin so, and a passthrough's output must convert back.
        (True, b"1", 1),
        (False, b"0", 1),
        (LoudInt(7), b"7", 1),
        (10**40, b"1" + b"0" * 40, 1),
        (-(10**30), b"-1" + b"0" * 30, 1),
        (4.5, b"4.5", 0),
        (None, b"None", 0),
    ],
)
def test_trace_id_text_and_numeric_flag(make_node, exchange, trace_id, text, flags):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(trace_id=trace_id)})
    copy = exchange.last_call().inputs[0]
    assert copy.texts["trace_id"] == text
    assert copy.record.correlation.flags == flags


@pytest.mark.parametrize(
    "span, text",
    [
        ("omit", b""),
        (None, b"None"),
        (17, b"17"),
        ("lookup-error", b""),  # any failed lookup of span_id counts as absent
    ],
)
def test_span_id_is_optional(make_node, exchange, span, text):
    host = make_node(inputs=ONE_INPUT, mode="none")
    if span == "omit":
        m = Fields(omit=("span_id",))
    elif span == "lookup-error":
        m = FailingLookup("span_id", KeyError("span"))
    else:
        m = Fields(span_id=span)
    assert host.process({"a": m}) == {}
    assert exchange.last_call().inputs[0].texts["span_id"] == text


def test_text_attributes_go_through_str(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": Fields(type=12, pipeline_id=3.5, run_id=None, source_id=b"x", stream_id=("t",))})
    copy = exchange.last_call().inputs[0]
    assert copy.record.type_id == type_id_hash("12")
    assert copy.texts["pipeline_id"] == b"3.5"
    assert copy.texts["run_id"] == b"None"
    assert copy.texts["source_id"] == b"b'x'"
    assert copy.texts["stream_id"] == b"('t',)"


@pytest.mark.parametrize(
    "payload",
    [b"", bytearray(b"abc"), memoryview(b"xyz"), memoryview(bytearray(b"12345678")).cast("I"), ctypes.c_uint64(7)],
    ids=["empty-bytes", "bytearray", "memoryview", "cast-memoryview", "ctypes"],
)
def test_contiguous_payloads_accepted(make_node, exchange, payload):
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(payload)})
    copy = exchange.last_call().inputs[0]
    b = copy.record.payload
    expected = bytes(memoryview(payload).cast("B"))
    assert copy.record.has_payload == 1
    assert b.size == len(expected) and b.memory.size == len(expected)
    assert (copy.payload or b"") == expected
    assert b.owner and b.retain and b.release  # the trio is set even for 0 bytes


def _numpy_objects(items):
    numpy = pytest.importorskip("numpy")
    return numpy.array(items, dtype=object)


@pytest.mark.parametrize("make", [lambda items: (ctypes.py_object * len(items))(*items), _numpy_objects],
                         ids=["ctypes-py-object-array", "numpy-object-array"])
def test_buffer_of_objects_accepted_and_read_as_their_addresses(make_node, exchange, make):
    """A buffer of Python objects (format "O", as a NumPy object array exports) is contiguous, so
    the host pins it like any other: the plugin reads the objects' addresses, not their values.
    A framework refuses such payloads itself (memoryview(payload).format == "O")."""
    items = [object(), "text", 3.5]
    objects = make(items)
    assert memoryview(objects).format.endswith("O")
    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process({"a": message(objects)})
    copy = exchange.last_call().inputs[0]
    assert copy.record.payload.size == len(items) * ctypes.sizeof(ctypes.c_void_p)
    assert list(memoryview(copy.payload).cast("Q")) == [id(item) for item in items]


def test_dict_subclass_accepted(make_node, exchange):
    class Inputs(dict):
        pass

    host = make_node(inputs=ONE_INPUT, mode="none")
    host.process(Inputs(a=message(b"sub")))
    assert exchange.last_call().inputs[0].payload == b"sub"


@pytest.mark.parametrize("inputs", [[], (), None, [("a", 1)], "a", 3])
def test_inputs_must_be_a_dict(make_node, exchange, inputs):
    host = make_node(inputs=ONE_INPUT, mode="none")
    with pytest.raises(TypeError) as excinfo:
        host.process(inputs)
    assert str(excinfo.value) == "inputs must be a dict of Varnok messages"
    assert exchange.calls() == []


def test_process_takes_exactly_one_argument(make_node):
    host = make_node(inputs=(), mode="none")
    with pytest.raises(TypeError):
        host.process()
    with pytest.raises(TypeError):
        host.process({}, {})


# --- refusals: every text, the interpreter's error replaced, nothing left pinned ------------------

FAILURES = [
    ("missing-required", None, "missing native node input: a"),
    ("no-sequence", Fields(omit=("sequence",)), INVALID),
    ("no-timestamp", Fields(omit=("timestamp_ns",)), INVALID),
    ("no-trace", Fields(omit=("trace_id",)), INVALID),
    ("no-payload", Fields(omit=("payload",)), INVALID),
    ("no-payload-and-type", Fields(omit=("payload", "type")), INVALID),
    ("sequence-lookup-raises", FailingLookup("sequence", ValueError("boom")), INVALID),
    ("no-type", Fields(omit=("type",)), "message is missing field type"),
    ("no-pipeline", Fields(omit=("pipeline_id",)), "message is missing field pipeline_id"),
    ("no-run", Fields(omit=("run_id",)), "message is missing field run_id"),
    ("no-source", Fields(omit=("source_id",)), "message is missing field source_id"),
    ("no-stream", Fields(omit=("stream_id",)), "message is missing field stream_id"),
    ("first-missing-wins", Fields(omit=("stream_id", "run_id")), "message is missing field run_id"),
    ("type-before-pipeline", Fields(omit=("pipeline_id", "type")), "message is missing field type"),
    ("type-lookup-raises", FailingLookup("type", KeyError("type")), "message is missing field type"),
    ("str-raises-type", Fields(type=NoText()), "cannot convert message field to text"),
    ("str-raises-stream", Fields(stream_id=NoText()), "cannot convert message field to text"),
    ("str-raises-trace", Fields(trace_id=NoText()), "cannot convert message field to text"),
    ("str-raises-span", Fields(span_id=NoText()), "cannot convert message field to text"),
    ("surrogate-type", Fields(type=Surrogate()), "message text field is not valid UTF-8"),
    ("surrogate-source", Fields(source_id="\udcff"), "message text field is not valid UTF-8"),
    ("surrogate-trace", Fields(trace_id=Surrogate()), "message text field is not valid UTF-8"),
    ("surrogate-span", Fields(span_id="\ud800"), "message text field is not valid UTF-8"),
    ("missing-before-bad-text", Fields(omit=("run_id",), pipeline_id=NoText()), "cannot convert message field to text"),
    ("str-payload", Fields(payload="text"), CONTIGUOUS),
    ("none-payload", Fields(payload=None), CONTIGUOUS),
    ("int-payload", Fields(payload=5), CONTIGUOUS),
    ("strided-payload", Fields(payload=memoryview(b"abcdef")[::2]), CONTIGUOUS),
    ("bad-text-before-payload", Fields(payload="text", run_id=NoText()), "cannot convert message field to text"),
    ("sequence-negative", Fields(sequence=-1), CONVERT),
    ("sequence-too-large", Fields(sequence=2**64), CONVERT),
    ("sequence-float", Fields(sequence=1.5), CONVERT),
    ("sequence-text", Fields(sequence="1"), CONVERT),
    ("timestamp-too-large", Fields(timestamp_ns=2**63), CONVERT),
    ("timestamp-too-small", Fields(timestamp_ns=-(2**63) - 1), CONVERT),
    ("timestamp-none", Fields(timestamp_ns=None), CONVERT),
    ("payload-before-numbers", Fields(payload="text", sequence=-1), CONTIGUOUS),
]


@pytest.mark.parametrize("bad, text", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_refused_message(make_node, exchange, bad, text):
    host = make_node(inputs=ONE_INPUT, mode="none")
    inputs = {} if bad is None else {"a": bad}
    with pytest.raises(RuntimeError) as excinfo:
        host.process(inputs)
    assert_runtime_error(excinfo, text)
    assert exchange.calls() == []  # refused before the plugin is called


@pytest.mark.parametrize("bad, text", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_refusal_releases_earlier_pins(make_node, exchange, bad, text):
    """The first port's payload is pinned when the second port's message is refused: it is given back."""
    host = make_node(inputs=(("first", "t.a"), ("a", "t.b")), mode="none")
    first = bytearray(b"first payload")
    inputs = {"first": message(first)}
    if bad is not None:
        inputs["a"] = bad
    with pytest.raises(RuntimeError) as excinfo:
        host.process(inputs)
    assert_runtime_error(excinfo, text)
    assert_resizable(first)
    # The host is unchanged: the next call goes through.
    fine = bytearray(b"again")
    host.process({"first": message(fine), "a": message()})
    assert exchange.last_call().inputs[0].payload == b"again"
    assert_resizable(fine)


@pytest.mark.parametrize(
    "fields",
    [dict(sequence=-1), dict(sequence=2**64), dict(timestamp_ns=2**63), dict(sequence="x")],
    ids=["sequence-negative", "sequence-too-large", "timestamp-too-large", "sequence-text"],
)
def test_number_refusal_releases_own_pin(make_node, fields):
    """Numbers are converted after the payload was pinned: the failing message's own view goes too."""
    host = make_node(inputs=ONE_INPUT, mode="none")
    payload = bytearray(b"pinned then refused")
    with pytest.raises(RuntimeError) as excinfo:
        host.process({"a": message(payload, **fields)})
    assert_runtime_error(excinfo, CONVERT)
    assert_resizable(payload)


def test_successful_call_releases_pins(make_node):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), mode="none")
    a, b = bytearray(b"a"), bytearray(b"b")
    host.process({"a": message(a), "b": message(b)})
    assert_resizable(a)
    assert_resizable(b)


def test_pending_error_before_host_text_is_replaced(make_node):
    """A lookup that raised, then a host failure: the caller sees the host's RuntimeError, with the
    lookup's own error as its cause."""

    class Unconvertible(Fields):
        @property
        def sequence(self):
            return 1.5

        @property
        def run_id(self):
            raise LookupError("run_id is not available")

    host = make_node(inputs=ONE_INPUT, mode="none")
    with pytest.raises(RuntimeError) as excinfo:
        host.process({"a": Unconvertible(omit=("sequence", "run_id"))})
    assert_runtime_error(excinfo, "message is missing field run_id")
    assert type(excinfo.value.__cause__) is LookupError


def test_missing_required_port_named_in_order(make_node):
    host = make_node(inputs=(("a", "t.a", True), ("b", "t.b"), ("c", "t.c")), mode="none")
    with pytest.raises(RuntimeError) as excinfo:
        host.process({"a": message(), "zz": message()})
    assert_runtime_error(excinfo, "missing native node input: b")


class CollidingKey:
    """A dictionary key that hashes like "a" and fails every comparison."""

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise ValueError("cannot compare")


def test_lookup_error_counts_as_not_found(make_node, exchange):
    optional = make_node(inputs=(("a", "t.a", True),), mode="none")
    assert optional.process({CollidingKey(): message()}) == {}
    assert exchange.last_call().inputs[0].record.has_payload == 0
    required = make_node(inputs=ONE_INPUT, mode="none")
    with pytest.raises(RuntimeError) as excinfo:
        required.process({CollidingKey(): message()})
    assert_runtime_error(excinfo, "missing native node input: a")


def test_non_string_keys_ignored(make_node, exchange):
    host = make_node(inputs=(("a", "t.a", True),), mode="none")
    host.process({1: message(), ("a",): message(), b"a": message()})
    assert exchange.last_call().inputs[0].record.has_payload == 0


# --- buffer views passed back in ---------------------------------------------------------------


def test_buffer_view_passed_back_as_input(make_node, exchange):
    """An adopted output is handed back in: the plugin reads the very bytes it emitted, at their address."""
    host = make_node(inputs=ONE_INPUT, mode="script")
    adopted = Emission().payload(b"round trip", owner=11, retain=exchange.count_retain, release=exchange.count_release)
    copied = Emission().payload(b"copied bytes")
    exchange.emit(adopted)
    view = host.process({"a": message()})["out"].payload
    exchange.emit(copied)
    copied_view = host.process({"a": message()})["out"].payload

    host.process({"a": message(view)})
    record = exchange.last_call().inputs[0].record
    assert exchange.last_call().inputs[0].payload == b"round trip"
    assert record.payload.data == adopted.payload_address
    assert record.payload.size == view.nbytes == len(b"round trip")

    host.process({"a": message(copied_view)})
    copy = exchange.last_call().inputs[0]
    assert copy.payload == b"copied bytes"
    assert copy.record.payload.data == buffer_address(copied_view)[0]

    del view, copied_view
    gc.collect()
    assert exchange.releases(11) == 1


@pytest.fixture
def empty_view(make_node, exchange):
    """The view of an output without payload, as b"" through a passthrough node makes it."""
    host = make_node(inputs=ONE_INPUT, mode="passthrough")
    view = host.process({"a": message(b"")})["out"].payload
    assert view.nbytes == 0
    return view


def test_empty_buffer_view_is_an_input_of_zero_bytes(make_node, exchange, empty_view):
    """A node's output without payload is a valid input of the next node, as b"" is: 0 bytes,
    has_payload set, a payload pointer and the whole ownership trio. The view itself still
    exports no buffer."""
    second = make_node(inputs=ONE_INPUT, mode="passthrough")
    out = second.process({"a": message(empty_view)})["out"].payload
    copy = exchange.last_call().inputs[0]
    b = copy.record.payload
    assert copy.record.has_payload == 1
    assert b.size == 0 and b.memory.size == 0 and copy.payload == b""
    assert b.data and b.owner and b.retain and b.release
    assert b.memory.owner == b.owner and b.memory.retain == b.retain and b.memory.release == b.release
    assert out.nbytes == 0
    for export in (memoryview, bytes):
        with pytest.raises(BufferError, match="^native plugin buffer is empty$"):
            export(empty_view)


def test_empty_buffer_view_pinned_until_the_plugin_releases_it(make_node, exchange, empty_view):
    """The 0-byte pin holds the view like any pin: retained past the call, given back by the
    plugin's release, and nothing is left referenced after it."""
    refs = sys.getrefcount(empty_view)
    host = make_node(inputs=ONE_INPUT, mode="none", hold="signal")
    held = message(empty_view)
    host.process({"a": held})
    del held
    gc.collect()
    assert exchange.held() == 1
    assert sys.getrefcount(empty_view) == refs + 1  # the plugin's pin
    exchange.release_held()
    assert exchange.wait_released(1)
    gc.collect()
    assert sys.getrefcount(empty_view) == refs
    assert exchange.mismatches() == 0


# PyErr_SetInterrupt called straight from C code: it makes SIGINT pending as a signal arriving
# there would, and no Python code runs after it that could handle it first.
_INTERRUPT = ctypes.PYFUNCTYPE(ctypes.c_ubyte, ctypes.py_object)(
    ctypes.cast(ctypes.pythonapi.PyErr_SetInterrupt, ctypes.c_void_p).value)


class _InterruptedWhileRead(Fields):
    """Reading sequence (the first attribute the host reads) makes SIGINT pending; every text is an exact str."""

    sequence = property(_INTERRUPT)


def test_signal_pending_while_inputs_are_read_stops_the_call(make_node, exchange, monkeypatch):
    """str() of an exact str runs the signal check before it returns the object, and so does the
    host's shortcut: the interrupt raises at the first text, before the plugin runs."""
    handled = []

    def on_interrupt(signum, frame):
        handled.append(signum)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        host = make_node(inputs=ONE_INPUT, mode="passthrough")
        with pytest.raises(KeyboardInterrupt):
            host.process({"a": _InterruptedWhileRead(omit=("sequence",))})
    finally:
        signal.signal(signal.SIGINT, previous)
    assert handled == [signal.SIGINT]
    assert exchange.calls() == []
