"""process() and flush(): which of status, recorded emit error and module lookup decides, and what each call imports."""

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
)
from shared import STATUS_PREFIX

EMIT_ERROR = "plugin emitted an invalid message structure"


def call(host, kind):
    return host.process({}) if kind == PROCESS else host.flush()


def adopted(exchange, owner):
    return Emission().payload(b"adopted", owner=owner, retain=exchange.count_retain, release=exchange.count_release)


def bad_record():
    e = Emission()
    e.record.struct_size = 1
    return e


# (id, kind, status, last_error text or None, emit a bad record?, expected message)
PRECEDENCE = [
    ("process-status", PROCESS, 5, None, False, STATUS_PREFIX + "5"),
    ("process-status-with-text", PROCESS, -1, "plugin says no", False, STATUS_PREFIX + "-1: plugin says no"),
    ("process-status-empty-text", PROCESS, -1, "", False, STATUS_PREFIX + "-1"),
    ("process-status-beats-emit-error", PROCESS, -1, "plugin says no", True, STATUS_PREFIX + "-1: plugin says no"),
    ("process-status-min-beats-emit-error", PROCESS, -(2**31), None, True, STATUS_PREFIX + str(-(2**31))),
    ("process-emit-error", PROCESS, 0, "unused", True, EMIT_ERROR),
    ("flush-status", FLUSH, 5, None, False, STATUS_PREFIX + "5"),
    ("flush-status-with-text", FLUSH, 2**31 - 1, "flush failed", False, STATUS_PREFIX + "2147483647: flush failed"),
    ("flush-emit-error-beats-status", FLUSH, -1, "flush failed", True, EMIT_ERROR),
    ("flush-emit-error", FLUSH, 0, "unused", True, EMIT_ERROR),
]


@pytest.mark.parametrize(
    "kind, status, last_error, emit_error, text",
    [p[1:] for p in PRECEDENCE],
    ids=[p[0] for p in PRECEDENCE],
)
def test_failure_precedence(make_node, exchange, kind, status, last_error, emit_error, text):
    params = {"mode": "script"}
    if last_error is not None:
        params["last_error"] = last_error
    host = make_node(**params)
    exchange.emit(adopted(exchange, 1), kind=kind)
    if emit_error:
        exchange.emit(bad_record(), kind=kind)
    exchange.status(status, kind=kind)
    with pytest.raises(RuntimeError) as excinfo:
        call(host, kind)
    assert type(excinfo.value) is RuntimeError
    assert str(excinfo.value) == text
    # last_error is asked once exactly when the status text is reported (it returns null when the
    # node has no text).
    status_reported = text.startswith(STATUS_PREFIX)
    assert len(exchange.log_events("last_error")) == (1 if status_reported else 0)
    # No output survives a failed call: the accepted payload went back to the plugin.
    assert (exchange.retains(1), exchange.releases(1)) == (1, 1)


@pytest.mark.parametrize("kind", [PROCESS, FLUSH], ids=["process", "flush"])
def test_outputs_then_status_returns_nothing(make_node, exchange, kind):
    host = make_node(mode="script")
    for owner in (1, 2, 3):
        exchange.emit(adopted(exchange, owner), kind=kind)
    exchange.status(9, kind=kind)
    with pytest.raises(RuntimeError) as failure:
        call(host, kind)
    assert str(failure.value) == "Plugin C ABI 2.0 call failed with status 9"
    gc.collect()
    for owner in (1, 2, 3):
        assert (exchange.retains(owner), exchange.releases(owner)) == (1, 1)


class CountingModule(types.ModuleType):
    """A varnok.messages whose every lookup of Message is counted."""

    def __init__(self, message_class):
        super().__init__("varnok.messages")
        self.lookups = 0
        self._message_class = message_class

    def __getattr__(self, name):
        if name == "Message":
            self.lookups += 1
            if self._message_class is None:
                raise AttributeError(name)
            return self._message_class
        raise AttributeError(name)


@pytest.fixture
def counting_messages(monkeypatch):
    from varnok.messages import Message

    module = CountingModule(Message)
    monkeypatch.setitem(sys.modules, "varnok.messages", module)
    return module


def test_process_looks_up_message_on_every_success(make_node, exchange, counting_messages):
    host = make_node(mode="script")
    assert host.process({}) == {}
    assert host.process({}) == {}
    assert counting_messages.lookups == 2  # not cached, also without outputs
    exchange.emit(Emission())
    assert list(host.process({})) == ["out"]
    assert counting_messages.lookups == 3
    exchange.status(4)
    with pytest.raises(RuntimeError):
        host.process({})
    assert counting_messages.lookups == 3  # a failed plugin call never reaches the lookup


def test_flush_looks_up_message_only_with_outputs(make_node, exchange, counting_messages):
    host = make_node(mode="script")
    assert host.flush() == {}
    assert counting_messages.lookups == 0
    exchange.emit(Emission(), kind=FLUSH)
    assert list(host.flush()) == ["out"]
    assert counting_messages.lookups == 1


# What stands in sys.modules for varnok.messages, and what a call that needs Message raises then.
MISSING_MESSAGE = [
    pytest.param(lambda: None, ImportError, id="import-refused"),
    pytest.param(lambda: CountingModule(None), AttributeError, id="module-without-message"),
]


@pytest.mark.parametrize("kind", [PROCESS, FLUSH], ids=["process", "flush"])
@pytest.mark.parametrize("with_output", [False, True], ids=["nothing-emitted", "one-output"])
@pytest.mark.parametrize("make_module, error", MISSING_MESSAGE)
def test_message_not_available(make_node, exchange, monkeypatch, kind, with_output, make_module, error):
    host = make_node(mode="script")
    if with_output:
        exchange.emit(adopted(exchange, 1), kind=kind)
    module = make_module()
    monkeypatch.setitem(sys.modules, "varnok.messages", module)
    lookups = (lambda: module.lookups) if module is not None else (lambda: None)
    if kind == FLUSH and not with_output:
        assert host.flush() == {}
        assert lookups() in (0, None)
        return
    with pytest.raises(error):
        call(host, kind)
    assert lookups() in (1, None)
    gc.collect()
    if with_output:
        assert (exchange.retains(1), exchange.releases(1)) == (1, 1)


def test_calls_reach_the_plugin_whether_open_or_not(make_node, exchange):
    host = make_node(mode="script")
    host.process({})
    host.flush()
    host.open("node", "/tmp", "cpu")
    host.process({})
    host.close()
    host.flush()
    host.process({})
    assert [c.kind for c in exchange.calls()] == [PROCESS, FLUSH, PROCESS, FLUSH, PROCESS]


def test_host_unchanged_after_failures(make_node, exchange):
    host = make_node(inputs=(("a", "t.a"),), mode="script")
    with pytest.raises(RuntimeError):
        host.process({})
    exchange.emit(bad_record())
    with pytest.raises(RuntimeError):
        host.process({"a": message()})
    exchange.status(3, kind=FLUSH)
    with pytest.raises(RuntimeError):
        host.flush()
    exchange.emit(Emission(sequence=12))
    assert host.process({"a": message()})["out"].sequence == 12
    exchange.emit(Emission(sequence=13), kind=FLUSH)
    assert host.flush()["out"].sequence == 13
