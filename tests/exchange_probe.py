"""Test helpers for message exchange: the fixture plugin's exchange probe through ctypes, node factories and a thread barrier."""

import ctypes
import gc
import json
import sys
import threading
import types
from ctypes import c_char_p, c_int, c_int32, c_int64, c_uint32, c_uint64, c_void_p

import pytest

from abi_structs import MESSAGE_SIZE, TEXT_FIELDS, PluginMessage
from conftest import plugin_path
from varnok.messages import Message as FrameworkMessage  # the real class, even while a test replaces the module

PROCESS = 0
FLUSH = 1

# Statuses the fixture returns when a bounded wait inside process runs out.
BLOCK_TIMEOUT_STATUS = 7001
RENDEZVOUS_TIMEOUT_STATUS = 7002

# Seconds a test waits for something a plugin thread does before it fails.
WAIT_S = 10


class InputCopy:
    """What the plugin read through one input record during a call."""

    def __init__(self, raw, texts, text_null, nul_after, payload):
        self.raw = raw
        self.record = PluginMessage.from_buffer_copy(raw)
        self.texts = texts
        self.text_null = text_null
        self.nul_after = nul_after
        self.payload = payload  # bytes read through the record's pointer, or None for a null pointer


class CallCopy:
    def __init__(self, kind, tag, count, inputs_null, inputs):
        self.kind = kind
        self.tag = tag
        self.count = count
        self.inputs_null = inputs_null
        self.inputs = inputs


class ExchangeProbe:
    """The fixture library's exchange probe. Loading the host's library path shares its state."""

    def __init__(self, path):
        self.path = path
        lib = self.lib = ctypes.CDLL(path)
        sig = {
            "fx_reset": (None, []),
            "fx_call_begin": (c_uint64, []),
            "fx_call_end": (c_uint64, []),
            "fx_call_kind": (c_int, [c_uint64]),
            "fx_call_input_count": (c_uint64, [c_uint64]),
            "fx_call_inputs_null": (c_int, [c_uint64]),
            "fx_call_tag": (c_uint64, [c_uint64, c_char_p, c_uint64]),
            "fx_input_record": (c_int, [c_uint64, c_uint64, c_void_p]),
            "fx_input_text": (c_int64, [c_uint64, c_uint64, c_int, c_void_p, c_uint64, ctypes.POINTER(c_int)]),
            "fx_input_payload": (c_int64, [c_uint64, c_uint64, c_void_p, c_uint64]),
            "fx_script_emit": (None, [c_int, c_uint32, c_void_p, c_int]),
            "fx_script_status": (None, [c_int, c_int32]),
            "fx_retain_count": (c_uint64, [c_void_p]),
            "fx_release_count": (c_uint64, [c_void_p]),
            "fx_unblock": (None, []),
            "fx_wait_entered": (c_int, [c_uint64, c_int64]),
            "fx_held_count": (c_uint64, []),
            "fx_released_count": (c_uint64, []),
            "fx_release_mismatches": (c_uint64, []),
            "fx_release_held": (None, []),
            "fx_wait_released": (c_int, [c_uint64, c_int64]),
            "fx_owned_alive": (c_uint64, []),
            "fx_owned_retain_calls": (c_uint64, []),
            "fx_owned_release_calls": (c_uint64, []),
            "fx_arm_exit_check": (None, [c_int, c_int64]),
            "fixture_probe_reset": (None, []),
            "fixture_probe_log": (c_char_p, []),
        }
        for name, (restype, argtypes) in sig.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        # Addresses of the counting retain/release, for the trio of records the tests build.
        self.count_retain = ctypes.cast(lib.fx_count_retain, c_void_p).value
        self.count_release = ctypes.cast(lib.fx_count_release, c_void_p).value
        self._scripted = []

    # --- state ------------------------------------------------------------------------------
    def reset(self):
        self.lib.fx_reset()
        self.lib.fixture_probe_reset()
        self._scripted = []

    def log_events(self, event):
        """Probe-log lines of one event name (e.g. "last_error")."""
        text = self.lib.fixture_probe_log().decode("ascii")
        return [line for line in text.splitlines() if line.split(" ", 1)[0] == event]

    # --- call copies ------------------------------------------------------------------------
    def calls(self):
        lib = self.lib
        out = []
        for index in range(lib.fx_call_begin(), lib.fx_call_end()):
            kind = lib.fx_call_kind(index)
            if kind < 0:
                continue
            tag_buf = ctypes.create_string_buffer(256)
            tag_len = lib.fx_call_tag(index, tag_buf, 256)
            count = lib.fx_call_input_count(index)
            inputs = []
            for i in range(count):
                raw = ctypes.create_string_buffer(MESSAGE_SIZE)
                if not lib.fx_input_record(index, i, raw):
                    break
                texts, nulls, nul_after = {}, {}, {}
                for f, name in enumerate(TEXT_FIELDS):
                    state = c_int(0)
                    length = lib.fx_input_text(index, i, f, None, 0, ctypes.byref(state))
                    buf = ctypes.create_string_buffer(max(length, 1))
                    lib.fx_input_text(index, i, f, buf, length, ctypes.byref(state))
                    texts[name] = buf.raw[:length]
                    nulls[name] = bool(state.value & 1)
                    nul_after[name] = bool(state.value & 2)
                size = lib.fx_input_payload(index, i, None, 0)
                payload = None
                if size >= 0:
                    buf = ctypes.create_string_buffer(max(size, 1))
                    lib.fx_input_payload(index, i, buf, size)
                    payload = buf.raw[:size]
                inputs.append(InputCopy(raw.raw, texts, nulls, nul_after, payload))
            out.append(CallCopy(kind, tag_buf.raw[:tag_len].decode(), count,
                                bool(lib.fx_call_inputs_null(index)), inputs))
        return out

    def last_call(self):
        calls = self.calls()
        assert calls, "the plugin was not called"
        return calls[-1]

    # --- scripts ------------------------------------------------------------------------------
    def emit(self, emission, port=0, kind=PROCESS, null_context=False, scribble=False):
        """Queues `emission` (an abi_structs.Emission, or None for a null record) for the next call of `kind`."""
        address = None if emission is None else emission.address
        self._scripted.append(emission)
        self.lib.fx_script_emit(kind, port, address, (1 if null_context else 0) | (2 if scribble else 0))

    def status(self, status, kind=PROCESS):
        self.lib.fx_script_status(kind, status)

    def retains(self, owner):
        return self.lib.fx_retain_count(owner)

    def releases(self, owner):
        return self.lib.fx_release_count(owner)

    # --- waits and held payloads ------------------------------------------------------------------
    def unblock(self):
        self.lib.fx_unblock()

    def wait_entered(self, n=1, timeout_s=WAIT_S):
        return bool(self.lib.fx_wait_entered(n, int(timeout_s * 1000)))

    def held(self):
        return self.lib.fx_held_count()

    def released(self):
        return self.lib.fx_released_count()

    def mismatches(self):
        return self.lib.fx_release_mismatches()

    def release_held(self):
        self.lib.fx_release_held()

    def wait_released(self, n, timeout_s=WAIT_S):
        return bool(self.lib.fx_wait_released(n, int(timeout_s * 1000)))

    def owned_alive(self):
        return self.lib.fx_owned_alive()

    def owned_retains(self):
        return self.lib.fx_owned_retain_calls()

    def owned_releases(self):
        return self.lib.fx_owned_release_calls()


@pytest.fixture(scope="session")
def fixture_library():
    return plugin_path("fixture_plugin")


@pytest.fixture
def exchange(fixture_library):
    """The fixture plugin's exchange probe, reset around the test."""
    p = ExchangeProbe(fixture_library)
    p.reset()
    yield p
    gc.collect()
    # Let every payload a plugin thread still holds go, and wait for those releases, so that no
    # late release lands in the next test's counts.
    p.release_held()
    held, released = p.held(), p.released()
    p.wait_released(released + held)
    p.reset()


def port_list(*ports):
    """Port list text for the fixture: port_list(("a", "t.a"), ("b", "t.b", True))."""
    parts = []
    for port in ports:
        name, type_name = port[0], port[1]
        optional = len(port) > 2 and port[2]
        parts.append(f"name={name},type={type_name}" + (",optional=1" if optional else ""))
    return ";".join(parts)


DEFAULT_OUTPUTS = (("out", "t.out"),)


@pytest.fixture
def make_node(native, fixture_library):
    """make_node(inputs=(...), outputs=(...), **parameters) -> NativeNodeHost of the fixture plugin."""

    def make(inputs=(), outputs=DEFAULT_OUTPUTS, **parameters):
        parameters["inputs"] = port_list(*inputs)
        parameters["outputs"] = port_list(*outputs)
        return native.NativeNodeHost(fixture_library, "fixture.exchange", json.dumps(parameters))

    return make


def message(payload=b"payload", type="t.msg", **fields):
    """A framework Message with distinctive correlation texts; keywords override any field."""
    values = dict(
        sequence=7,
        timestamp_ns=-123456789,
        trace_id="trace-1",
        pipeline_id="pipe",
        run_id="run-9",
        source_id="src",
        stream_id="stream-0",
        span_id="span-x",
    )
    values.update(fields)
    return FrameworkMessage(type, payload, **values)


class RecordingMessage:
    """Stand-in for varnok.messages.Message that records every call, in call order."""

    calls = []

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.keywords = list(kwargs)
        RecordingMessage.calls.append(self)


@pytest.fixture
def recording_messages(monkeypatch):
    """Installs a varnok.messages whose Message records its calls; yields the list of calls."""
    import varnok  # noqa: F401  (the parent package stays the real one)

    module = types.ModuleType("varnok.messages")
    RecordingMessage.calls = []
    module.Message = RecordingMessage
    monkeypatch.setitem(sys.modules, "varnok.messages", module)
    yield RecordingMessage.calls
    RecordingMessage.calls = []


def exported(buffer):
    """True while something holds a view of the bytearray (it then cannot change size)."""
    try:
        buffer.extend(b"!")
    except BufferError:
        return True
    del buffer[-1]
    return False


def buffer_address(obj, flags=0):
    """Address of the first byte `obj` exports through the buffer protocol (read-only request)."""
    view = PyBuffer()
    if _get_buffer(ctypes.py_object(obj), ctypes.byref(view), flags) != 0:
        raise AssertionError("unreachable: PyObject_GetBuffer raises on failure")
    try:
        return view.buf, view.len
    finally:
        _release_buffer(ctypes.byref(view))


class PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", c_void_p),
        ("obj", c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", c_int),
        ("ndim", c_int),
        ("format", c_char_p),
        ("shape", c_void_p),
        ("strides", c_void_p),
        ("suboffsets", c_void_p),
        ("internal", c_void_p),
    ]


PyBUF_WRITABLE = 0x0001

_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), c_int]
_get_buffer.restype = c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
_release_buffer.restype = None


def run_concurrently(n, fn, timeout_s=WAIT_S * 3):
    """Starts n threads behind a barrier so they call fn(i) at once; returns their results in order.

    A thread that raised re-raises here; a thread still running after the timeout fails the test.
    """
    barrier = threading.Barrier(n)
    results = [None] * n
    errors = [None] * n

    def body(i):
        try:
            barrier.wait(timeout_s)
            results[i] = fn(i)
        except BaseException as exc:  # reported on the test's thread
            errors[i] = exc

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout_s)
        assert not t.is_alive(), "a thread did not finish: the calls did not run at once"
    for exc in errors:
        if exc is not None:
            raise exc
    return results
