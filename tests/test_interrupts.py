"""Interrupts, exit requests and exhausted memory while process() reads its inputs: each reaches the caller as it was raised."""

import pytest

from exchange_probe import fixture_library, make_node, exchange  # noqa: F401


class Stop(BaseException):
    """Derived from BaseException alone, as KeyboardInterrupt and SystemExit are."""


ERRORS = {
    "keyboard-interrupt": lambda: KeyboardInterrupt(),
    "system-exit": lambda: SystemExit(3),
    "base-exception-only": lambda: Stop("stop"),
    "memory-error": lambda: MemoryError(),
}

FIELDS = dict(
    type="t.msg", sequence=7, timestamp_ns=-5, trace_id="trace-1", pipeline_id="pipe", run_id="run-9",
    source_id="src", stream_id="stream-0", span_id="span-x", metadata={"k": "v"}, created_ns=11,
)


class RaisingValue:
    """An attribute value whose conversion raises `error`: str() for a text, the integer value for a number."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    def __index__(self):
        raise self.error


class RaisingPayload:
    """A payload whose buffer export raises `error`."""

    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


class CollidingKey:
    """A dictionary key that hashes like "a" and raises `error` from every comparison."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise self.error


def failing_message(payload, site, error):
    """A message whose read at `site` raises `error`: "read:<attr>" (the attribute read itself),
    "convert:<attr>" (str() or the integer value of what the read returned) or "buffer:payload"."""
    kind, _, name = site.partition(":")
    values = dict(FIELDS, payload=payload)
    namespace = {}
    if kind == "read":
        del values[name]

        def read(self):
            raise error

        namespace[name] = property(read)
    elif kind == "convert":
        values[name] = RaisingValue(error)
    elif kind == "buffer":
        values[name] = RaisingPayload(error)
    message = type("FailingMessage", (), namespace)()
    message.__dict__.update(values)
    return message


# Every place process() reads from its argument, with what an ordinary error there gives today:
# the read sites of a present input, the template's shared attributes, and the key lookup.
SITES = [
    pytest.param("read:sequence", id="sequence"),  # "invalid Varnok Message object"
    pytest.param("read:timestamp_ns", id="timestamp_ns"),
    pytest.param("read:trace_id", id="trace_id"),
    pytest.param("read:payload", id="payload"),
    pytest.param("read:type", id="type"),  # "message is missing field type"
    pytest.param("read:pipeline_id", id="pipeline_id"),
    pytest.param("read:run_id", id="run_id"),
    pytest.param("read:source_id", id="source_id"),
    pytest.param("read:stream_id", id="stream_id"),
    pytest.param("read:span_id", id="optional-span_id"),  # counted as absent: the empty text
    pytest.param("convert:pipeline_id", id="str-of-text"),  # "cannot convert message field to text"
    pytest.param("convert:trace_id", id="str-of-trace_id"),
    pytest.param("convert:timestamp_ns", id="integer-value"),  # "cannot convert Varnok Message fields"
    pytest.param("buffer:payload", id="buffer-export"),  # the contiguous-payload text
    pytest.param("read:metadata", id="template-metadata"),  # counted as absent: left out of the call
    pytest.param("read:created_ns", id="template-created_ns"),
]


TEMPLATE_SITES = {"read:metadata", "read:created_ns"}


@pytest.mark.parametrize("error_kind", list(ERRORS))
@pytest.mark.parametrize("site", SITES)
def test_error_raised_by_a_read_reaches_the_caller_unchanged(make_node, exchange, site, error_kind):
    error = ERRORS[error_kind]()
    host = make_node(inputs=(("a", "t.a"), ("b", "t.b")), mode="none")
    first, second = bytearray(b"pinned before the failing read"), bytearray(b"second payload")
    # The template is the first input; every other read fails on the second, after the first's pin.
    on_first = site in TEMPLATE_SITES
    with pytest.raises(BaseException) as excinfo:
        host.process({"a": failing_message(first, site if on_first else "none", error),
                      "b": failing_message(second, "none" if on_first else site, error)})
    assert excinfo.value is error
    assert excinfo.value.__context__ is None
    # Nothing stays pinned: both payloads can change size again.
    for buffer in (first, second):
        buffer.extend(b"!")
        del buffer[-1]


@pytest.mark.parametrize("error_kind", list(ERRORS))
@pytest.mark.parametrize("optional", [pytest.param(True, id="optional-port"), pytest.param(False, id="required-port")])
def test_error_raised_by_the_key_comparison_reaches_the_caller_unchanged(make_node, exchange, optional, error_kind):
    error = ERRORS[error_kind]()
    host = make_node(inputs=(("a", "t.a", optional),), mode="none")
    with pytest.raises(BaseException) as excinfo:
        host.process({CollidingKey(error): failing_message(b"", "none", error)})
    assert excinfo.value is error
    assert exchange.calls() == []  # the plugin was never called


@pytest.mark.parametrize(
    "site, outcome",
    [
        pytest.param("read:sequence", "invalid Varnok Message object", id="required-read"),
        pytest.param("read:span_id", None, id="optional-read"),
        pytest.param("read:metadata", None, id="template-read"),
    ],
)
def test_ordinary_error_keeps_its_handling(make_node, exchange, site, outcome):
    host = make_node(inputs=(("a", "t.a"),), mode="none")
    message = failing_message(b"payload", site, ValueError("ordinary"))
    if outcome is None:
        assert host.process({"a": message}) == {}
    else:
        with pytest.raises(RuntimeError, match=outcome):
            host.process({"a": message})
