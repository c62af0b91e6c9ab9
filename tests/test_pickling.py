"""Views across processes: the copyreg recipe of README (examples/view_pickling.py) at every pickle protocol, out of band without a sender copy, through copy and a multiprocessing worker; the module's types themselves stay as they are."""

import copy
import copyreg
import gc
import json
import multiprocessing
import pickle
import re
import sys

import pytest

from abi_structs import Emission
from conftest import EXAMPLE_PLUGIN_DIR, REPO, plugin_file_name
from exchange_probe import buffer_address, fixture_library, make_node, exchange  # noqa: F401
from varnok.messages import Message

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
    assert "```python\n" + recipe + "register()\n" in (REPO / "README.md").read_text(encoding="utf-8")
