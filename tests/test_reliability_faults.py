"""Faults that once slipped through: integer trace ids through a passthrough node, adopted payloads at the largest exposable size, exporters dropped past the interpreter's pending-call queue."""

import gc
import threading
import time

import pytest

from abi_structs import Emission
from exchange_probe import exchange, fixture_library, make_node, message  # noqa: F401

ONE_INPUT = (("a", "t.a"),)
OWNER = 0x7E57
PTRDIFF_MAX = 2**63 - 1
BAD_ALLOCATION = "bad allocation"


class LoudInt(int):
    def __str__(self):
        return "seven"

    __repr__ = __str__


@pytest.mark.parametrize(
    "trace_id, expected",
    [
        (True, 1),
        (False, 0),
        (LoudInt(7), 7),
        (10**40, 10**40),
        (-(10**40), -(10**40)),
        (2**64, 2**64),
    ],
    ids=["true", "false", "int-subclass-own-str", "huge", "huge-negative", "above-u64"],
)
def test_integer_trace_id_survives_a_passthrough(make_node, exchange, trace_id, expected):
    """The plugin forwards the record it was given; the output converts back to the same integer."""
    host = make_node(inputs=ONE_INPUT, mode="passthrough")
    out = host.process({"a": message(b"carried", trace_id=trace_id)})["out"]
    assert type(out.trace_id) is int and out.trace_id == expected
    assert bytes(out.payload) == b"carried"


def adopted(exchange, size, adopt=True):
    """A valid record whose payload claims `size` bytes over a small buffer it never lets be read."""
    e = Emission()
    if adopt:
        e.payload(b"x" * 16, owner=OWNER, retain=exchange.count_retain, release=exchange.count_release)
    else:
        e.payload(b"x" * 16)
    e.record.payload.size = size
    return e


@pytest.mark.parametrize(
    "size, adopt",
    [(PTRDIFF_MAX + 1, True), (2**64 - 1, True), (PTRDIFF_MAX + 1, False)],
    ids=["adopt-one-above", "adopt-largest-u64", "copy-one-above"],
)
def test_payload_above_largest_exposable_size_is_refused_before_retain(make_node, exchange, size, adopt):
    host = make_node(mode="script")
    exchange.emit(adopted(exchange, size, adopt))
    with pytest.raises(RuntimeError) as excinfo:
        host.process({})
    assert type(excinfo.value) is RuntimeError and str(excinfo.value) == BAD_ALLOCATION
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (0, 0)
    assert host.process({}) == {}  # the failure belonged to that call only


def test_adopted_payload_at_largest_exposable_size_keeps_its_length(make_node, exchange):
    host = make_node(mode="script")
    exchange.emit(adopted(exchange, PTRDIFF_MAX))
    out = host.process({})["out"]
    assert out.payload.nbytes == PTRDIFF_MAX
    view = memoryview(out.payload)
    assert (view.nbytes, view.readonly) == (PTRDIFF_MAX, True)
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (1, 0)
    view.release()
    del view, out
    gc.collect()
    assert (exchange.retains(OWNER), exchange.releases(OWNER)) == (1, 1)


class TrackedBytes(bytearray):
    """An exporter whose buffer is C code (bytearray's) and whose finaliser notes the thread it ran on."""

    dropped_on = []

    def __del__(self):
        TrackedBytes.dropped_on.append(threading.get_ident())


def wait_for_drops(count):
    """Runs Python code (so the main thread runs its pending calls) until `count` exporters went."""
    deadline = time.monotonic() + 10
    while len(TrackedBytes.dropped_on) < count and time.monotonic() < deadline:
        time.sleep(0.001)
    return list(TrackedBytes.dropped_on)


@pytest.mark.parametrize(
    "count, driver",
    [(64, "main"), (100, "main"), (200, "worker")],
    # The interpreter's pending-call queue takes 32: one call per drop once overflowed into the
    # plugin's release.
    ids=["twice-the-pending-queue", "thrice-the-pending-queue", "worker-drives-main-joins"],
)
def test_exporters_are_dropped_on_the_main_thread_however_many(make_node, exchange, count, driver):
    """Plugin threads release pins that hold their exporters' last references while the main
    thread runs no Python code (it waits in C, or in Thread.join): every exporter is dropped on
    the main thread afterwards (or by the worker, when its message went last), none inside a
    plugin's release."""
    TrackedBytes.dropped_on.clear()
    released = exchange.released()
    python_threads = {threading.get_ident()}
    if driver == "main":
        host = make_node(inputs=ONE_INPUT, mode="none", hold="signal")
        for i in range(count):
            host.process({"a": message(TrackedBytes(b"exporter %d" % i))})
        gc.collect()
        assert TrackedBytes.dropped_on == []  # the pins hold the last references
        exchange.release_held()
        assert exchange.wait_released(released + count)  # waits in C, the lock released
    else:
        host = make_node(inputs=ONE_INPUT, mode="none", hold="delay", hold_ms=0)

        def drive():
            for i in range(count):
                host.process({"a": message(TrackedBytes(b"exporter %d" % i))})
            assert exchange.wait_released(released + count)

        worker = threading.Thread(target=drive)
        worker.start()
        python_threads.add(worker.ident)
        worker.join()
    dropped_on = wait_for_drops(count)
    assert len(dropped_on) == count
    assert set(dropped_on) <= python_threads


class LoudRepr:
    """A value that fails ordinarily where the host reads it (no int, no text, no buffer) and whose
    repr, taken for the failure's note, raises `error`."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        raise self.error


@pytest.mark.parametrize("field", ["sequence", "run_id", "payload"])
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, MemoryError])
def test_what_a_refused_values_repr_raises_beyond_an_ordinary_error_reaches_the_caller(make_node, field, error_type):
    host = make_node(inputs=ONE_INPUT, mode="passthrough")
    error = error_type("raised by the repr")
    fields = {"payload": b"carried"}
    fields[field] = LoudRepr(error)
    payload = fields.pop("payload")
    with pytest.raises(error_type) as excinfo:
        host.process({"a": message(payload, **fields)})
    assert excinfo.value is error
    assert host.process({"a": message(b"next")})["out"].payload.nbytes == 4  # the host is as it was


def test_allocation_failures_while_the_message_class_is_remembered_report_nothing(make_node, exchange, monkeypatch):
    """Each allocation of a call that finds the Message class afresh fails in turn: the call
    succeeds or raises MemoryError, and nothing is reported as unraisable."""
    testcapi = pytest.importorskip("_testcapi")
    import sys

    import varnok.messages

    host = make_node(inputs=ONE_INPUT, mode="passthrough")
    inputs = {"a": message(b"carried")}
    host.process(inputs)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    outcomes = set()
    for failing in range(1, 150):
        # Replaced and put back: the watchers forget the class, so this call looks it up afresh.
        sys.modules["varnok.messages"] = None
        sys.modules["varnok.messages"] = varnok.messages
        testcapi.set_nomemory(failing, failing + 1)
        try:
            host.process(inputs)
            outcome = "returned"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            testcapi.remove_mem_hooks()
        outcomes.add(outcome)
    assert [(u.exc_type, u.err_msg) for u in reported] == []
    assert outcomes == {"returned", "MemoryError"}


def test_exporters_handed_over_to_a_full_pending_call_queue_go_with_a_later_release(make_node, exchange):
    """Plugin threads hand exporters over while the interpreter's pending-call queue is full (it
    refuses the call that would empty the module's queue): the next hand-over schedules it."""
    import collections
    import ctypes
    import itertools
    import operator
    from functools import partial

    TrackedBytes.dropped_on.clear()
    host = make_node(inputs=ONE_INPUT, mode="none", hold="signal")
    released = exchange.released()
    for i in range(3):
        host.process({"a": message(TrackedBytes(b"exporter %d" % i))})
    gc.collect()
    noop = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(lambda _: 0)
    add = ctypes.pythonapi.Py_AddPendingCall
    add.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    fill = partial(collections.deque, itertools.starmap(add, itertools.repeat((ctypes.cast(noop, ctypes.c_void_p), None), 400)), 0)
    # Filled, released and waited for with no Python code run in between (the main thread would
    # run the queued calls at once).
    steps = [fill, exchange.lib.fx_release_held, partial(exchange.lib.fx_wait_released, released + 3, 10000)]
    assert list(map(operator.call, steps))[2] == 1
    host.process({"a": message(TrackedBytes(b"a later one"))})
    gc.collect()
    exchange.release_held()
    assert exchange.wait_released(released + 4)
    assert wait_for_drops(4) == [threading.get_ident()] * 4
