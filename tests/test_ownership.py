"""Payload ownership across threads: pins kept by plugin threads, adopted outputs, plugin-thread emits, and calls that run without the interpreter lock."""

import array
import gc
import threading
import weakref

import pytest

from abi_structs import Emission
from exchange_probe import (  # noqa: F401
    BLOCK_TIMEOUT_STATUS,
    WAIT_S,
    exchange,
    exported,
    fixture_library,
    make_node,
    message,
    run_concurrently,
)
from shared import STATUS_PREFIX

ONE_INPUT = (("a", "t.a"),)
WAIT_MS = WAIT_S * 1000


def test_plugin_thread_releases_retained_input_after_return(make_node, exchange):
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), mode="none", hold="signal")
    a, b = bytearray(b"first held payload"), bytearray(b"second")
    released = exchange.released()
    host.process({"a": message(a), "b": message(b)})
    assert exchange.held() == 2
    assert exported(a) and exported(b)  # the plugin's retain outlives the call
    exchange.release_held()
    assert exchange.wait_released(released + 2), "the plugin thread did not release its pins"
    assert not exported(a) and not exported(b)
    assert exchange.mismatches() == 0  # the bytes stayed put while held


def test_delayed_release_from_plugin_thread(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none", hold="delay", hold_ms=20)
    payload = bytearray(b"released after a delay")
    released = exchange.released()
    for _ in range(5):
        host.process({"a": message(payload)})
    assert exchange.wait_released(released + 5)
    assert not exported(payload)
    assert exchange.mismatches() == 0


def test_pin_keeps_exporter_alive_after_message_and_host_are_gone(make_node, exchange):
    host = make_node(inputs=ONE_INPUT, mode="none", hold="signal")
    payload = array.array("B", b"exporter kept by the pin")
    alive = weakref.ref(payload)
    released = exchange.released()
    host.process({"a": message(payload)})
    del payload, host
    gc.collect()
    assert alive() is not None
    exchange.release_held()
    assert exchange.wait_released(released + 1)
    gc.collect()
    assert alive() is None
    assert exchange.mismatches() == 0


class _BackPayload(bytearray):
    """A payload that can refer to the message made of it."""


def test_cycle_through_an_adopted_view_is_never_collected(native, make_node, exchange):
    """A passthrough that adopts its input makes a view that holds the input's pin, and so the
    payload; a payload that refers back to that output message makes a cycle the collector cannot
    see (views are not tracked), so it stays for good until the framework breaks it."""
    host = make_node(inputs=ONE_INPUT, mode="passthrough", adopt=True)
    payload = _BackPayload(b"refers to its own output")
    alive = weakref.ref(payload)
    out = host.process({"a": message(payload)})["out"]
    assert bytes(out.payload) == bytes(payload)
    assert not gc.is_tracked(out.payload)
    payload.back = out
    del payload, out
    gc.collect()
    assert alive() is not None and exported(alive())  # the cycle is left alone, its pin held
    alive().back = None  # what the framework does: break the cycle
    gc.collect()
    assert alive() is None


class OwningPayload(bytearray):
    """A payload that owns a host, whose close and destroy go with it, and records on which thread
    it is finalised and whether its buffer had been given back by then."""

    def __del__(self):
        self.log.append((threading.get_ident(), exported(self)))


def test_last_release_on_a_plugin_thread_finalises_the_exporter_on_the_main_thread(make_node, exchange):
    owned = make_node(inputs=ONE_INPUT, mode="none")
    owned.open("owned", "/tmp")
    destroyed = len(exchange.log_events("destroy"))
    payload = OwningPayload(b"owns a host")
    payload.log, payload.owned = [], owned
    log = payload.log
    del owned
    host = make_node(inputs=ONE_INPUT, mode="none", hold="signal")
    released = exchange.released()
    host.process({"a": message(payload)})
    del payload  # the plugin's pin is now the exporter's last holder
    exchange.release_held()
    assert exchange.wait_released(released + 1)
    for _ in range(10_000):  # the main thread drops the last reference at its next chance
        if log:
            break
    # Finalised on the main thread, with its buffer given back (by the plugin thread's release).
    assert log == [(threading.main_thread().ident, False)]
    # The host it owned was closed and destroyed there too, not inside the plugin's release.
    assert len(exchange.log_events("destroy")) == destroyed + 1


@pytest.mark.parametrize("adopt", [True, False], ids=["adopting", "copying"])
def test_passthrough_of_input_payload(make_node, exchange, adopt):
    """Forwarding the input's own trio makes the output hold the input's pin; without it the host copies."""
    host = make_node(inputs=ONE_INPUT, mode="passthrough", adopt=adopt)
    payload = bytearray(b"forwarded bytes")
    out = host.process({"a": message(payload, sequence=4, trace_id=77)})["out"]
    assert bytes(out.payload) == b"forwarded bytes"
    assert (out.sequence, out.trace_id, out.pipeline_id) == (4, 77, "pipe")
    assert exported(payload) is adopt
    view = memoryview(out.payload)
    del out
    gc.collect()
    assert exported(payload) is adopt  # the memoryview still holds the output
    view.release()
    gc.collect()
    assert not exported(payload)


@pytest.mark.parametrize("mode", ["script", "source"])
def test_emits_from_joined_plugin_thread(make_node, exchange, mode):
    host = make_node(outputs=(("out", "t.out"), ("side", "t.side")), mode=mode, emit_thread=True,
                     adopt=True, count=2, payload="from a thread")
    if mode == "script":
        exchange.emit(Emission(sequence=1).payload(b"one", owner=1, retain=exchange.count_retain,
                                               release=exchange.count_release))
        exchange.emit(Emission(sequence=2).text("run_id", "r"), port=1)
        result = host.process({})
        assert list(result) == ["out", "side"]
        assert bytes(result["out"].payload) == b"one" and result["side"].run_id == "r"
        del result
        gc.collect()
        assert (exchange.retains(1), exchange.releases(1)) == (1, 1)
    else:
        alive = exchange.owned_alive()
        result = host.process({})
        assert bytes(result["out"].payload) == b"from a thread" and result["out"].sequence == 1
        del result
        gc.collect()
        assert exchange.owned_alive() == alive


def test_emit_error_from_plugin_thread(make_node, exchange):
    host = make_node(mode="script", emit_thread=True)
    bad = Emission()
    bad.record.payload.memory.domain = 11
    exchange.emit(bad)
    with pytest.raises(RuntimeError) as failure:
        host.process({})
    assert str(failure.value) == "plugin emitted an invalid buffer structure"


@pytest.mark.parametrize("call, block", [
    pytest.param(lambda host: host.process({"a": message()}), "block", id="process"),
    pytest.param(lambda host: host.flush(), "block_flush", id="flush"),
])
def test_call_runs_without_the_interpreter_lock(make_node, exchange, call, block):
    """The call waits inside the plugin until another Python thread lets it go; with the lock held it would time out."""
    host = make_node(inputs=ONE_INPUT, mode="none", block_timeout_ms=WAIT_MS, **{block: True})
    seen = {}

    def unblock():
        seen["entered"] = exchange.wait_entered(1)
        # Reaching this line needs the interpreter lock, which the blocked call must have given up.
        exchange.unblock()

    helper = threading.Thread(target=unblock)
    helper.start()
    try:
        result = call(host)
    finally:
        exchange.unblock()
        helper.join(WAIT_S)
    assert seen == {"entered": True}
    assert result == {}


def test_same_host_usable_while_a_call_is_inside(make_node, exchange):
    host = make_node(inputs=(("a", "t.a", True),), mode="none", block=True, block_timeout_ms=WAIT_MS)
    outcome = {}

    def blocked():
        try:
            outcome["result"] = host.process({})
        except Exception as exc:  # reported below
            outcome["error"] = exc

    worker = threading.Thread(target=blocked)
    worker.start()
    try:
        assert exchange.wait_entered(1)
        assert host.flush() == {}  # no host-level lock serialises the calls
        assert host.input_types is not None
    finally:
        exchange.unblock()
        worker.join(WAIT_S)
    assert not worker.is_alive()
    assert outcome == {"result": {}}


def test_block_timeout_is_distinctive(make_node):
    host = make_node(mode="none", block=True, block_timeout_ms=1)
    with pytest.raises(RuntimeError) as excinfo:
        host.process({})
    assert str(excinfo.value) == STATUS_PREFIX + str(BLOCK_TIMEOUT_STATUS)


@pytest.mark.parametrize("same_host", [False, True], ids=["two-hosts", "one-host"])
def test_two_threads_inside_process_at_once(make_node, exchange, same_host):
    """Each call waits in the plugin until both are inside: only possible when neither holds the lock."""
    hosts = [make_node(inputs=ONE_INPUT, mode="passthrough", rendezvous=2, block_timeout_ms=WAIT_MS)
             for _ in range(1 if same_host else 2)]

    def call(i):
        host = hosts[i % len(hosts)]
        return bytes(host.process({"a": message(b"thread %d" % i)})["out"].payload)

    assert run_concurrently(2, call) == [b"thread 0", b"thread 1"]


def test_many_threads_hold_and_release_concurrently(make_node, exchange):
    hosts = [make_node(inputs=ONE_INPUT, mode="none", hold="delay", hold_ms=1) for _ in range(4)]
    payloads = [bytearray(b"payload %d" % i) for i in range(4)]
    released = exchange.released()

    def call(i):
        for _ in range(25):
            hosts[i].process({"a": message(payloads[i])})

    run_concurrently(4, call)
    assert exchange.wait_released(released + 100)
    assert not any(exported(p) for p in payloads)
    assert exchange.mismatches() == 0
