"""Views across processes: the copyreg recipe of README (examples/view_pickling.py) at every pickle protocol, out of band without a sender copy, received payloads pickled on, dask's sizes, through copy and a multiprocessing worker; the module's types themselves stay as they are."""

import copy
import copyreg
import gc
import importlib.util
import json
import multiprocessing
import os
import pickle
import re
import sys

import pytest

from abi_structs import Emission
from conftest import EXAMPLE_PLUGIN_DIR, REPO, plugin_file_name
from exchange_probe import PyBUF_WRITABLE, buffer_address, fixture_library, make_node, exchange  # noqa: F401
from varnok.messages import Message

# Under the sanitizer this process never imports dask, whose own allocations left at exit would be
# reported as leaks: the recipe then finds no dask to tell the sizes to.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
if UNDER_ASAN:
    sys.modules.setdefault("dask", None)

sys.path.insert(0, str(REPO / "examples"))
import view_pickling  # noqa: E402  (registers the reduction)

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
# Seconds a worker process may take before the test fails.
WORKER_TIMEOUT_S = 120


@pytest.fixture(autouse=True)
def registered():
    """The recipe's registration, made afresh: another test may have removed it."""
    view_pickling.register()


@pytest.fixture
def emit_one(make_node, exchange):
    """emit_one(emission) -> the message the emitted record reached Python in."""
    host = make_node(mode="script")

    def emit(emission):
        exchange.emit(emission)
        return host.process({})["out"]

    return emit


def adopted(exchange, data, owner=21, **fields):
    """An emission whose payload the host adopts (the probe keeps the emission, and so the bytes)."""
    return Emission(**fields).payload(data, owner=owner, retain=exchange.count_retain, release=exchange.count_release)


def as_bytes(payload):
    return bytes(memoryview(payload))


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("kind", ["adopted", "copied", "empty"])
def test_round_trip_at_every_protocol_gives_a_read_only_buffer_of_the_bytes(exchange, emit_one, protocol, kind):
    data = b"payload \x00\xff bytes" * 3
    emission = {"adopted": lambda: adopted(exchange, data), "copied": lambda: Emission().payload(data),
                "empty": Emission}[kind]()
    view = emit_one(emission).payload
    back = pickle.loads(pickle.dumps(view, protocol=protocol))
    assert memoryview(back).readonly
    assert as_bytes(back) == (b"" if kind == "empty" else data)


# Protocols 0 and 1 pickle no class with __slots__ but no __getstate__, the stand-in Message among
# them: that is the framework class's own choice, not the view's.
@pytest.mark.parametrize("protocol", PROTOCOLS[2:])
def test_message_with_a_view_round_trips(exchange, emit_one, protocol):
    sent = emit_one(adopted(exchange, b"message payload", sequence=9).text("run_id", b"run-3"))
    back = pickle.loads(pickle.dumps(sent, protocol=protocol))
    assert type(back) is Message
    assert (back.type, back.sequence, back.run_id, as_bytes(back.payload)) == ("t.out", 9, "run-3", b"message payload")
    assert back.metadata == sent.metadata and back.created_ns == sent.created_ns


def test_out_of_band_buffer_is_the_views_own_memory(exchange, emit_one):
    """Protocol 5 with a buffer_callback: the pickle holds no payload byte, the one buffer handed
    out is the plugin's adopted memory itself, and the receiver reads that memory without a copy."""
    data = b"o" * 4096
    emission = adopted(exchange, data, owner=22)
    view = emit_one(emission).payload
    buffers = []
    pickled = pickle.dumps(view, protocol=5, buffer_callback=buffers.append)
    assert data[:64] not in pickled and len(pickled) < 200
    (buffer,) = buffers
    raw = buffer.raw()
    assert raw.readonly and raw.nbytes == len(data)
    assert buffer_address(raw)[0] == buffer_address(view)[0] == emission.payload_address
    received = pickle.loads(pickled, buffers=buffers)
    assert memoryview(received).readonly
    assert buffer_address(received) == (emission.payload_address, len(data))
    # The buffer keeps the view, and so the plugin's memory, until the transport lets it go.
    del view, raw, received
    gc.collect()
    assert exchange.releases(22) == 0
    buffer.release()
    del buffer, buffers
    gc.collect()
    assert exchange.releases(22) == 1


@pytest.mark.parametrize("second", PROTOCOLS)
@pytest.mark.parametrize("first", PROTOCOLS)
@pytest.mark.parametrize("kind", ["adopted", "empty"])
def test_received_payload_pickles_on_at_every_protocol(exchange, emit_one, kind, first, second):
    """What arrives travels on: three hops, each at its own protocol, give the bytes read-only."""
    data = b"hop \x00\xff" * 5
    view = emit_one(adopted(exchange, data) if kind == "adopted" else Emission()).payload
    payload = view
    for protocol in (first, second, first):
        payload = pickle.loads(pickle.dumps(payload, protocol=protocol))
        assert type(payload) is view_pickling.ReceivedPayload
        assert memoryview(payload).readonly
    assert as_bytes(payload) == (data if kind == "adopted" else b"")


def test_received_payload_goes_on_out_of_band_without_a_copy(exchange, emit_one):
    """The second hop hands pickle the very memory the first one delivered, and the pickle holds
    no payload byte: no hop copies."""
    data = b"r" * 4096
    view = emit_one(adopted(exchange, data, owner=24)).payload
    first = []
    received = pickle.loads(pickle.dumps(view, protocol=5, buffer_callback=first.append), buffers=first)
    second = []
    pickled = pickle.dumps(received, protocol=5, buffer_callback=second.append)
    assert data[:64] not in pickled and len(pickled) < 200
    (buffer,) = second
    assert buffer_address(buffer.raw()) == buffer_address(received) == (buffer_address(view)[0], len(data))
    again = pickle.loads(pickled, buffers=second)
    assert buffer_address(again) == buffer_address(view)


@pytest.mark.parametrize("made_by", ["loads", "transport"])
def test_received_payload_stays_read_only_over_a_writable_buffer(exchange, emit_one, made_by):
    """A transport may hold the bytes in a writable buffer (a socket's bytearray, shared memory):
    pickle.loads marks an out-of-band buffer read-only itself, and a transport that makes its
    received payloads directly gets the same from ReceivedPayload: no writable export, so nothing
    can change a message's bytes through it."""
    view = emit_one(Emission().payload(b"fixed bytes")).payload
    buffers = []
    pickled = pickle.dumps(view, protocol=5, buffer_callback=buffers.append)
    writable = bytearray(buffers[0].raw())
    if made_by == "loads":
        received = pickle.loads(pickled, buffers=[writable])
    else:
        received = view_pickling.ReceivedPayload(writable)
    assert memoryview(received).readonly
    with pytest.raises(BufferError):
        buffer_address(received, PyBUF_WRITABLE)
    with pytest.raises(TypeError):
        memoryview(received)[0] = 0
    assert as_bytes(received) == b"fixed bytes" and buffer_address(received)[0] == buffer_address(writable)[0]


@pytest.mark.skipif(UNDER_ASAN or importlib.util.find_spec("dask") is None,
                    reason="dask not installed, or not imported under the sanitizer")
def test_dask_counts_the_bytes_of_views_received_payloads_and_messages(exchange, emit_one):
    from dask.sizeof import sizeof

    view_pickling.register(Message)
    data = b"s" * 100_000
    message = emit_one(adopted(exchange, data))
    received = pickle.loads(pickle.dumps(message, protocol=5))
    assert sizeof(message.payload) == sizeof(received.payload) == len(data)
    assert len(data) < sizeof(message) < len(data) + 1000
    assert len(data) < sizeof(received) < len(data) + 1000
    assert sizeof(emit_one(Emission()).payload) == 0


def test_in_band_protocol_5_copies_into_the_pickle(exchange, emit_one):
    view = emit_one(Emission().payload(b"i" * 300)).payload
    assert b"i" * 300 in pickle.dumps(view, protocol=5)


def test_copy_is_the_view_and_deepcopy_its_own_bytes(exchange, emit_one):
    message = emit_one(adopted(exchange, b"copied around", owner=23))
    view = message.payload
    assert copy.copy(view) is view  # a view never changes
    deep = copy.deepcopy(view)
    assert type(deep) is bytes and deep == b"copied around"
    shallow_message = copy.copy(message)
    assert shallow_message.payload is view
    deep_message = copy.deepcopy(message)
    assert deep_message.payload == b"copied around" and deep_message.sequence == message.sequence


def test_types_keep_their_method_tables(native, emit_one):
    """The pickling lives in the framework's registration, not on the types: without it a view
    refuses to pickle with the interpreter's own error."""
    for cls in (native.NativeBufferView, native.NativeNodeHost):
        assert not {"__reduce__", "__reduce_ex__", "__getstate__", "__copy__", "__deepcopy__"} & set(vars(cls))
    view = emit_one(Emission().payload(b"x")).payload
    del copyreg.dispatch_table[native.NativeBufferView]
    with pytest.raises(TypeError, match=re.escape("cannot pickle 'varnok._native_plugin.NativeBufferView' object")):
        pickle.dumps(view)


def run_source_in_worker(messages):
    """Runs in a worker process: a pattern source's outputs, Messages whose payloads are views."""
    import view_pickling  # noqa: F401, F811  (the worker's own registration)
    from varnok._native_plugin import NativeNodeHost

    library = str(EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal"))
    source = NativeNodeHost(library, "pattern_source", json.dumps({"samples": 16, "messages": messages}))
    return [source.process({})["out"] for _ in range(messages)]


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_message_with_a_view_returned_from_a_multiprocessing_worker(native, method):
    library = str(EXAMPLE_PLUGIN_DIR / plugin_file_name(EXAMPLE_PLUGIN_DIR, "varnok_example_signal"))
    local = native.NativeNodeHost(library, "pattern_source", json.dumps({"samples": 16, "messages": 3}))
    expected = [as_bytes(local.process({})["out"].payload) for _ in range(3)]
    with multiprocessing.get_context(method).Pool(1) as pool:
        returned = pool.apply_async(run_source_in_worker, (3,)).get(timeout=WORKER_TIMEOUT_S)
    assert [type(m) for m in returned] == [Message] * 3
    assert [m.sequence for m in returned] == [0, 1, 2]
    assert [as_bytes(m.payload) for m in returned] == expected
    assert all(memoryview(m.payload).readonly for m in returned)


def test_readme_shows_the_recipe_as_the_example_holds_it():
    source = (REPO / "examples" / "view_pickling.py").read_text(encoding="utf-8")
    recipe = source.split("# --- README: view pickling (begin) ---\n")[1].split("# --- README: view pickling (end) ---\n")[0]
    assert "copyreg.pickle(NativeBufferView, _reduce_view)" in recipe
    assert "```python\n" + recipe + "register(Message)" in (REPO / "docs" / "payloads.md").read_text(encoding="utf-8")
