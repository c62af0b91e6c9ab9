"""Reference leaks of process and flush under the debug interpreter: success, every failure family, views passed back."""

import gc
import sys
import types

import pytest

from abi_structs import Emission
from conftest import DEBUG_INTERPRETER
from exchange_probe import FLUSH, fixture_library, make_node, message, exchange  # noqa: F401
from shared import NoText

pytestmark = pytest.mark.skipif(not DEBUG_INTERPRETER, reason="needs the debug interpreter's total reference count")

WARM_UP = 3
RUNS = 30
SLACK = 10  # far below one reference per run


class Missing:
    """An input lacking every text attribute."""

    payload, sequence, timestamp_ns, trace_id = b"", 0, 0, ""


class Boom(Exception):
    pass


def scenarios(make_node, exchange):
    """Callables, each running one process/flush path once and swallowing its expected exception."""
    inputs = (("a", "t.a"), ("b", "t.b", True))
    plain = make_node(inputs=inputs, mode="script")
    passthrough = make_node(inputs=inputs, mode="passthrough", adopt=True)
    source = make_node(mode="source", adopt=True, count=3, payload="owned", flush_count=2)
    meta = {"m": 1}

    def expect(error, fn, *args):
        try:
            fn(*args)
        except error:
            pass
        else:
            raise AssertionError(f"{error.__name__} was not raised")

    def success():
        adopted = Emission().texts(pipeline_id="p", trace_id="42").payload(
            b"adopted", owner=1, retain=exchange.count_retain, release=exchange.count_release)
        adopted.record.correlation.flags = 1
        exchange.emit(adopted)
        exchange.emit(Emission().payload(b"copied"))
        exchange.emit(Emission())
        out = plain.process({"a": message(bytearray(b"in"), metadata=meta), "zz": 1})
        assert out["out"].payload.nbytes == 0
        exchange.emit(Emission().payload(b"flushed"), kind=FLUSH)
        plain.flush()
        plain.flush()

    def owned_and_passthrough():
        source.process({})
        source.flush()
        out = passthrough.process({"a": message(b"forwarded")})
        again = passthrough.process({"a": message(out["out"].payload), "b": message(b"b")})
        assert bytes(again["out"].payload) == b"b"

    def marshalling_failures():
        expect(TypeError, plain.process, [])
        expect(RuntimeError, plain.process, {})
        expect(RuntimeError, plain.process, {"a": object()})
        expect(RuntimeError, plain.process, {"a": Missing()})
        expect(RuntimeError, plain.process, {"a": message(run_id=NoText())})
        expect(RuntimeError, plain.process, {"a": message(source_id="\udc80")})
        expect(RuntimeError, plain.process, {"a": message("text")})
        expect(RuntimeError, plain.process, {"a": message(bytearray(b"x")), "b": message(sequence=-1)})
        expect(RuntimeError, plain.process, {"a": message(timestamp_ns=2**63)})

    def empty_view_as_input():
        exchange.emit(Emission())
        empty = plain.process({"a": message()})["out"].payload
        plain.process({"a": message(empty)})  # 0 bytes, as b"" is
        assert passthrough.process({"a": message(empty)})["out"].payload.nbytes == 0  # empty again
        expect(BufferError, memoryview, empty)

    def plugin_failures():
        bad = Emission()
        bad.record.correlation.run_id.struct_size = 0
        exchange.emit(Emission().payload(b"x", owner=2, retain=exchange.count_retain, release=exchange.count_release))
        exchange.emit(bad)
        expect(RuntimeError, plain.process, {"a": message()})
        exchange.status(-3)
        expect(RuntimeError, plain.process, {"a": message()})
        exchange.emit(bad, kind=FLUSH)
        exchange.status(5, kind=FLUSH)
        expect(RuntimeError, plain.flush)

    def conversion_failures():
        numeric = Emission().text("trace_id", "12x")
        numeric.record.correlation.flags = 1
        exchange.emit(Emission().payload(b"first"))
        exchange.emit(numeric)
        expect(ValueError, plain.process, {"a": message()})
        exchange.emit(Emission().text("span_id", b"\xff"))
        expect(UnicodeDecodeError, plain.process, {"a": message()})

    def message_raises():
        def failing(*args, **kwargs):
            raise Boom()

        real = sys.modules["varnok.messages"]
        sys.modules["varnok.messages"] = types.SimpleNamespace(Message=failing)
        try:
            exchange.emit(Emission().payload(b"p", owner=3, retain=exchange.count_retain, release=exchange.count_release))
            expect(Boom, plain.process, {"a": message()})
            sys.modules["varnok.messages"] = types.SimpleNamespace()
            expect(AttributeError, plain.process, {"a": message()})
            sys.modules["varnok.messages"] = None
            expect(ImportError, plain.process, {"a": message()})
        finally:
            sys.modules["varnok.messages"] = real

    return [success, owned_and_passthrough, marshalling_failures, empty_view_as_input, plugin_failures,
            conversion_failures, message_raises]


def test_process_and_flush_do_not_leak(make_node, exchange):
    runs = scenarios(make_node, exchange)

    def run_all():
        for run in runs:
            run()
            exchange.reset()  # drops the records the exchange keeps for scripts
        gc.collect()

    for _ in range(WARM_UP):
        run_all()
    before = sys.gettotalrefcount()
    for _ in range(RUNS):
        run_all()
    growth = sys.gettotalrefcount() - before
    assert growth < SLACK, f"{growth} references gained over {RUNS} runs"


@pytest.mark.parametrize("index", range(7))
def test_each_path_does_not_leak(make_node, exchange, index):
    """The same check per path, so a leak names the path that has it."""
    run = scenarios(make_node, exchange)[index]

    def once():
        run()
        exchange.reset()
        gc.collect()

    for _ in range(WARM_UP):
        once()
    before = sys.gettotalrefcount()
    for _ in range(RUNS):
        once()
    growth = sys.gettotalrefcount() - before
    assert growth < SLACK, f"{run.__name__}: {growth} references gained over {RUNS} runs"
