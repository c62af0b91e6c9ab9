"""What several test modules share: the module's fixed texts the tests compare against, and input
messages as plain objects whose attributes can be left out, replaced or made to fail."""

MODULE = "varnok._native_plugin"

# The start of every failing node call's text; the status and the plugin's own text follow.
STATUS_PREFIX = "Plugin C ABI 2.0 call failed with status "

MODULE_DOC = "Native Plugin C ABI 2.0 host for unified Varnok graphs."
TYPE_DOCS = {
    "NativeBufferView": "Zero-copy view of a Plugin C ABI 2.0 buffer.",
    "NativeNodeHost": "Loads a Varnok Plugin C ABI 2.0 node into the unified graph.",
}
# The host's methods in their order in the type, with their documentation.
HOST_METHOD_DOCS = {
    "open": "Open the native node.",
    "process": "Process messages through Plugin C ABI 2.0.",
    "flush": "Flush the native node.",
    "close": "Close the native node.",
}
NBYTES_DOC = "Buffer size in bytes."


class Fields:
    """An input message as a plain object: any attribute can be left out or replaced."""

    def __init__(self, omit=(), **overrides):
        values = dict(
            type="t.msg", payload=b"payload", sequence=7, timestamp_ns=-5, trace_id="trace-1",
            pipeline_id="pipe", run_id="run-9", source_id="src", stream_id="stream-0", span_id="span-x",
        )
        values.update(overrides)
        for name, value in values.items():
            if name not in omit:
                setattr(self, name, value)


class NoText:
    """An attribute value whose str() raises."""

    def __str__(self):
        raise ValueError("no text")


class Surrogate:
    """An attribute value whose str() has no UTF-8 form."""

    def __str__(self):
        return "bad \ud800 text"


class FailingLookup(Fields):
    """Reading attribute `name` raises `error` rather than AttributeError."""

    def __init__(self, name, error, **overrides):
        super().__init__(omit=(name,), **overrides)
        self._failing = (name, error)

    def __getattr__(self, attr):
        name, error = self.__dict__["_failing"]
        if attr == name:
            raise error
        raise AttributeError(attr)
