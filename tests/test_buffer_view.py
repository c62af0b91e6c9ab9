"""NativeBufferView: the read-only export of emitted payloads, and how long the bytes behind it live."""

import gc
import weakref

import pytest

from abi_structs import Emission
from exchange_probe import (  # noqa: F401
    PyBUF_WRITABLE,
    buffer_address,
    fixture_library,
    make_node,
    message,
    exchange,
)

EMPTY = "native plugin buffer is empty"


def adopted(exchange, owner, data=b"adopted bytes"):
    return Emission().payload(data, owner=owner, retain=exchange.count_retain, release=exchange.count_release)


@pytest.fixture
def emit_one(make_node, exchange):
    """emit_one(emission) -> the view that the emitted payload reached Python in."""
    host = make_node(mode="script")

    def emit(emission):
        exchange.emit(emission)
        return host.process({})["out"].payload

    return emit


def test_empty_view(native, emit_one):
    view = emit_one(Emission())
    assert type(view) is native.NativeBufferView
    assert view.nbytes == 0
    for export in (memoryview, bytes, bytearray):
        with pytest.raises(BufferError) as excinfo:
            export(view)
        assert str(excinfo.value) == EMPTY
    with pytest.raises(BufferError):
        buffer_address(view)
    assert view.nbytes == 0  # stays empty


@pytest.mark.parametrize("emission", [
    pytest.param(lambda exchange: Emission(), id="empty"),
    pytest.param(lambda exchange: adopted(exchange, 6), id="adopted"),
])
def test_views_are_always_true_have_no_len_and_take_no_weak_reference(exchange, emit_one, emission):
    """What a framework must not rely on: an empty view is as true as any (test nbytes instead),
    no view has a len(), and none can be weakly referenced (a framework keeps its own map)."""
    view = emit_one(emission(exchange))
    assert bool(view) is True
    with pytest.raises(TypeError):
        len(view)
    with pytest.raises(TypeError):
        weakref.ref(view)


@pytest.mark.parametrize("adopt", [True, False], ids=["adopted", "copied"])
def test_read_only_byte_view(exchange, emit_one, adopt):
    data = bytes(range(256)) * 3
    e = adopted(exchange, 1, data) if adopt else Emission().payload(data)
    view = emit_one(e)
    assert view.nbytes == len(data) and type(view.nbytes) is int
    m = memoryview(view)
    assert m.readonly
    assert (m.format, m.itemsize, m.ndim, m.shape, m.nbytes) == ("B", 1, 1, (len(data),), len(data))
    assert m.c_contiguous
    assert m.tobytes() == bytes(view) == data
    with pytest.raises(TypeError):
        m[0] = 1
    with pytest.raises(BufferError):
        buffer_address(view, PyBUF_WRITABLE)
    m.release()
    assert bytes(view) == data  # a refused writable request leaves the view as it was


@pytest.mark.parametrize("emission, shown", [
    pytest.param(lambda exchange: Emission(), "<varnok._native_plugin.NativeBufferView empty>", id="empty"),
    pytest.param(lambda exchange: Emission().payload(b"x" * 16), "<varnok._native_plugin.NativeBufferView 16 bytes>",
                 id="copied"),
    pytest.param(lambda exchange: adopted(exchange, 5, b"y" * 3), "<varnok._native_plugin.NativeBufferView 3 bytes>",
                 id="adopted"),
])
def test_repr_shows_the_size_or_empty(exchange, emit_one, emission, shown):
    view = emit_one(emission(exchange))
    assert repr(view) == str(view) == shown


def test_copied_payload_is_64_byte_aligned(emit_one):
    for size in (1, 3, 64, 1000):
        view = emit_one(Emission().payload(b"x" * size))
        address, length = buffer_address(view)
        assert address % 64 == 0 and length == size


def test_memoryview_keeps_adopted_bytes_alive(exchange, emit_one):
    view = emit_one(adopted(exchange, 7, b"kept alive"))
    m = memoryview(view)
    del view
    gc.collect()
    assert exchange.releases(7) == 0
    assert m.tobytes() == b"kept alive"
    m.release()
    gc.collect()
    assert (exchange.retains(7), exchange.releases(7)) == (1, 1)


def test_message_and_view_dropped_memoryview_still_reads(make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(adopted(exchange, 8, b"outlives the message"))
    out = host.process({})["out"]
    m = memoryview(out.payload)
    del out
    gc.collect()
    assert exchange.releases(8) == 0
    assert bytes(m) == b"outlives the message"
    del m
    gc.collect()
    assert exchange.releases(8) == 1


def test_views_outlive_the_host(make_node, exchange):
    host = make_node(mode="script")

    def one(emission):
        exchange.emit(emission)
        return host.process({})["out"].payload

    first = one(adopted(exchange, 1, b"first adopted"))
    second = one(adopted(exchange, 2, b"second adopted"))
    held = memoryview(second)
    copied = one(Emission().payload(b"copied"))
    del host
    gc.collect()
    assert exchange.log_events("destroy"), "the node was not destroyed with its host"
    assert bytes(first) == b"first adopted" and bytes(held) == b"second adopted" and bytes(copied) == b"copied"
    assert (exchange.releases(1), exchange.releases(2)) == (0, 0)
    del first
    gc.collect()
    assert (exchange.releases(1), exchange.releases(2)) == (1, 0)
    del second
    gc.collect()
    assert exchange.releases(2) == 0  # the memoryview still holds it
    held.release()
    gc.collect()
    assert (exchange.retains(2), exchange.releases(2)) == (1, 1)


def test_plugin_owned_payloads_freed_once_after_host(make_node, exchange):
    alive = exchange.owned_alive()
    host = make_node(mode="source", adopt=True, count=3, payload="owned")
    outputs = [host.process({}) for _ in range(2)]
    # Three outputs per call on one port: the last one is returned, the others are given back.
    assert exchange.owned_retains() == 6 and exchange.owned_alive() == alive + 2
    views = [o["out"].payload for o in outputs]
    del outputs
    del host
    gc.collect()
    assert [bytes(v) for v in views] == [b"owned", b"owned"]
    assert exchange.owned_alive() == alive + 2
    del views
    gc.collect()
    assert exchange.owned_alive() == alive
    assert exchange.owned_releases() == 6
