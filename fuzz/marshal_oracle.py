"""Oracle of the marshalling fuzz harness: builds process() inputs and emitted records from fuzz bytes and checks what comes back.

Failures must be a documented text and exception type (or, for an error raised by the caller's
own objects, that very error); afterwards every object handed in is free again (no reference
kept) and every buffer export the host took has been given back; adopted emitted payloads are
released once each.
"""

import array
import ctypes
import gc
import json
import pathlib
import re
import sys
import weakref

from varnok._native_plugin import NativeNodeHost
from varnok.messages import Message

import abi_structs

REPO = pathlib.Path(__file__).resolve().parent.parent


def documented_texts():
    """Every fixed text of the host, read from the one header that holds them."""
    source = (REPO / "core" / "error_texts.hpp").read_text(encoding="utf-8")
    texts = []
    # Each entry of the list: {ErrorId::name, "text" (literals may be split), kind, advice}.
    for literals in re.findall(r'\{ErrorId::\w+,\s*((?:"(?:[^"\\]|\\.)*"\s*)+),', source):
        texts.append("".join(bytes(part, "utf-8").decode("unicode_escape") for part in re.findall(r'"((?:[^"\\]|\\.)*)"', literals)))
    return texts


TEXTS = documented_texts()
# Texts the host completes (a field name, a status); every other text stands alone.
PREFIXES = [t for t in TEXTS if t.endswith((": ", " "))]


def is_documented(message):
    return message in TEXTS or any(message.startswith(p) for p in PREFIXES)


class FuzzError(Exception):
    """Raised by the caller's own objects: must come back unchanged."""


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def pick(self, options):
        return options[self.byte() % len(options)]

    def bytes(self, limit=24):
        n = self.byte() % (limit + 1)
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def int(self):
        kind = self.byte() % 8
        raw = int.from_bytes(self.bytes(10), "little", signed=True)
        return [raw, 0, -1, 2**63 - 1, 2**63, 2**64, -(2**63) - 1, raw * 2**70][kind]


class Exporter:
    """A payload that counts the buffer exports taken from it and given back."""

    def __init__(self, data):
        self.data, self.taken, self.given_back = bytearray(data), 0, 0

    def __buffer__(self, flags):
        self.taken += 1
        return memoryview(self.data)

    def __release_buffer__(self, view):
        self.given_back += 1
        view.release()


class Raising:
    def __str__(self):
        raise FuzzError("str")

    def __index__(self):
        raise FuzzError("index")


class LoudInt(int):
    def __str__(self):
        return "loud"


class TracedMessage(Message):
    """A real message whose references can be followed."""


class FakeMessage:
    """Any object with some of a message's attributes."""


FIELDS = ["type", "payload", "sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id",
          "stream_id", "span_id", "metadata", "created_ns"]


class Case:
    def __init__(self, data):
        self.r = Reader(data)
        self.tracked = []    # weak references to everything handed in
        self.exporters = []  # payloads that count their exports
        self.arrays = []     # bytearrays: locked while an export is out

    def track(self, obj):
        self.tracked.append(weakref.ref(obj))
        return obj

    def payload(self):
        r = self.r
        data = r.bytes(40)
        kind = r.byte() % 10
        if kind == 0:
            e = self.track(Exporter(data))
            self.exporters.append(e)
            return e
        if kind == 1:
            b = bytearray(data)
            self.arrays.append(b)
            return b
        if kind == 2:
            return memoryview(bytes(data) * 2)[::2]  # not contiguous
        if kind == 3:
            return self.track(array.array("B", data))
        if kind == 4:
            return r.pick([None, 5, "text", b"", Raising()])
        return bytes(data)

    def value(self, field):
        r = self.r
        kind = r.byte() % 12
        if field in ("sequence", "timestamp_ns", "created_ns"):
            return [r.int, r.int, r.int, lambda: True, lambda: 1.5, lambda: "7", Raising, lambda: None][kind % 8]()
        if field == "trace_id":
            return [r.int, lambda: r.bytes().decode("latin-1"), lambda: True, lambda: LoudInt(r.int()),
                    lambda: 2.5, lambda: None, Raising, lambda: r.bytes()][kind % 8]()
        if field == "metadata":
            return r.pick([{}, {"k": 1}, None, [], "m"])
        if field == "payload":
            return self.payload()
        text = r.bytes().decode("latin-1")
        return [text, text, text, text + "\udc80", r.bytes(), None, 3, Raising()][kind % 8]

    def message(self):
        r = self.r
        kind = r.byte() % 8
        if kind == 0:
            return r.pick([None, 7, "message", b"m"])
        if kind == 1:
            fake = self.track(FakeMessage())
            for field in FIELDS:
                if r.byte() % 4 != 0:
                    setattr(fake, field, self.value(field))
            return fake
        fields = {f: self.value(f) for f in FIELDS[2:10] if r.byte() % 3 != 0}
        return self.track(TracedMessage(r.pick(["t.a", "t.b", "", "t\udc80"]), self.value("payload"), **fields))

    def inputs(self):
        r = self.r
        if r.byte() % 16 == 0:
            return r.pick([None, [], "inputs", 3])
        return {r.pick(["a", "b", "c", "a", "b", 1, "a\x00"]): self.message() for _ in range(r.byte() % 4)}


def expected_trace_id(emission):
    """The trace id an output made from `emission` carries: its text, or with the numeric flag its
    base-10 value (0 for an empty text); None when that raises."""
    s = emission.record.correlation.trace_id
    text = ctypes.string_at(s.data, s.length) if s.length else b""
    try:
        value = text.decode("utf-8")
        if emission.record.correlation.flags & abi_structs.TRACE_ID_NUMERIC:
            return int(value) if value else 0
    except (UnicodeError, ValueError):
        return None
    return value


class Harness:
    def __init__(self, library):
        ports = dict(inputs="name=a,type=t.a;name=b,type=t.b,optional=1", outputs="name=out,type=t.out")
        self.lib = ctypes.CDLL(library)
        self.lib.fx_script_emit.argtypes = [ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_int]
        self.lib.fx_retain_count.restype = ctypes.c_uint64
        self.lib.fx_retain_count.argtypes = [ctypes.c_void_p]
        self.lib.fx_release_count.restype = ctypes.c_uint64
        self.lib.fx_release_count.argtypes = [ctypes.c_void_p]
        self.retain = ctypes.cast(self.lib.fx_count_retain, ctypes.c_void_p).value
        self.release = ctypes.cast(self.lib.fx_count_release, ctypes.c_void_p).value
        self.hosts = [NativeNodeHost(library, "fixture.fuzz", json.dumps(dict(mode=m, adopt=a, **ports)))
                      for m, a in (("passthrough", False), ("passthrough", True), ("script", False))]
        self.owner = 0x10000

    def emission(self, r):
        """A record for the script node: texts of any bytes, a numeric flag, a payload copied or adopted."""
        e = abi_structs.Emission(sequence=r.int() % 2**64, timestamp_ns=r.int() % 2**63)
        for name in abi_structs.TEXT_FIELDS:
            if r.byte() % 2:
                e.text(name, r.bytes(12))
        e.record.correlation.flags = r.byte() % 4
        self.owner += 1
        if r.byte() % 2:
            e.payload(r.bytes(32), owner=self.owner, retain=self.retain, release=self.release)
        else:
            e.payload(r.bytes(32))
        return e, self.owner

    def one_input(self, data):
        case = Case(data)
        r = case.r
        host = self.hosts[r.byte() % len(self.hosts)]
        records = []
        if host is self.hosts[2]:
            for _ in range(r.byte() % 3):
                e, owner = self.emission(r)
                port = r.byte() % 2
                records.append((e, owner, port))
                self.lib.fx_script_emit(0, port, e.address, 0)
        inputs = case.inputs()
        try:
            outputs = host.process(inputs)
        except FuzzError:
            pass  # the caller's own error, unchanged
        except (RuntimeError, BufferError) as exc:
            if type(exc) not in (RuntimeError, BufferError) or not is_documented(str(exc)):
                raise AssertionError(f"undocumented failure {type(exc).__name__}: {exc}") from exc
        except (TypeError, ValueError, OverflowError, UnicodeError, MemoryError):
            pass  # the interpreter's own conversion errors pass through
        else:
            assert type(outputs) is dict, outputs
            out = None
            for out in outputs.values():
                if out.payload is not None and out.payload.nbytes == 0:
                    try:
                        memoryview(out.payload)
                    except BufferError as exc:
                        assert is_documented(str(exc)), exc
                    else:
                        raise AssertionError("an empty view exported a buffer")
                elif out.payload is not None:
                    assert len(bytes(memoryview(out.payload))) == out.payload.nbytes
                assert type(out.trace_id) in (int, str)
            if "out" in outputs and records:
                # The script node's output carries the trace id of one of its records on port 0,
                # read from the whole text (a NUL included) as Python reads it.
                trace_id = outputs["out"].trace_id
                allowed = [value for value in map(expected_trace_id, (e for e, _, port in records if port == 0))
                           if value is not None]
                assert any(type(value) is type(trace_id) and value == trace_id for value in allowed), \
                    (trace_id, allowed)
            del out
        outputs = inputs = None
        del host
        gc.collect()
        for e in case.exporters:
            assert e.taken == e.given_back, f"{e.taken} exports taken, {e.given_back} given back"
        case.exporters = e = None
        for ref in case.tracked:
            assert ref() is None, f"a reference to {ref()!r} was kept"
        for b in case.arrays:
            b.append(0)  # raises BufferError while an export is still out
        for _, owner, _ in records:
            assert self.lib.fx_retain_count(owner) == self.lib.fx_release_count(owner), "adopted payload not released"
        # A call that failed before reaching the plugin leaves its scripted records queued: forget
        # them while their memory still exists, so no later call emits a record that is gone.
        self.lib.fx_reset()


harness = None


def setup(library):
    global harness
    harness = Harness(library)


def one_input(data):
    harness.one_input(data)
