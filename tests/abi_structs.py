"""ctypes mirror of the plugin header's message records, for building emitted records and reading input copies."""

import ctypes
from ctypes import c_int64, c_uint8, c_uint32, c_uint64, c_void_p

MESSAGE_SIZE = 320
CORRELATION_SIZE = 152
STRING_SIZE = 24
BUFFER_SIZE = 120
MEMORY_SIZE = 72

TRACE_ID_NUMERIC = 0x1
HOST_VISIBLE = 0x1
HOST_WRITTEN_MEMORY_FLAGS = 0x3

TEXT_FIELDS = ("pipeline_id", "run_id", "source_id", "stream_id", "trace_id", "span_id")


def type_id_hash(text):
    """The header's type_id_hash of a type text (str is hashed as UTF-8)."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    h = 0x14650FB0739D0383
    for b in text:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class PluginString(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("reserved_padding", c_uint32),
        ("data", c_void_p),
        ("length", c_uint64),
    ]


class PluginMemory(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("domain", c_uint32),
        ("reserved0", c_uint64),
        ("reserved1", c_uint64),
        ("reserved2", c_uint64),
        ("size", c_uint64),
        ("flags", c_uint64),
        ("owner", c_void_p),
        ("retain", c_void_p),
        ("release", c_void_p),
    ]


class PluginBuffer(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("reserved_padding", c_uint32),
        ("data", c_void_p),
        ("size", c_uint64),
        ("owner", c_void_p),
        ("retain", c_void_p),
        ("release", c_void_p),
        ("memory", PluginMemory),
    ]


class PluginCorrelation(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("flags", c_uint32),
    ] + [(name, PluginString) for name in TEXT_FIELDS]


class PluginMessage(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_uint32),
        ("reserved_padding", c_uint32),
        ("type_id", c_uint64),
        ("sequence", c_uint64),
        ("timestamp_ns", c_int64),
        ("monotonic_ns", c_int64),
        ("correlation", PluginCorrelation),
        ("reserved_flag", c_uint8),
        ("has_payload", c_uint8),
        ("reserved_bytes", c_uint8 * 6),
        ("payload", PluginBuffer),
    ]


# Offsets the header freezes, as (record, field, offset).
HEADER_OFFSETS = [
    (PluginString, "struct_size", 0),
    (PluginString, "data", 8),
    (PluginString, "length", 16),
    (PluginCorrelation, "struct_size", 0),
    (PluginCorrelation, "flags", 4),
    (PluginCorrelation, "pipeline_id", 8),
    (PluginCorrelation, "run_id", 32),
    (PluginCorrelation, "source_id", 56),
    (PluginCorrelation, "stream_id", 80),
    (PluginCorrelation, "trace_id", 104),
    (PluginCorrelation, "span_id", 128),
    (PluginMemory, "struct_size", 0),
    (PluginMemory, "domain", 4),
    (PluginMemory, "reserved0", 8),
    (PluginMemory, "reserved1", 16),
    (PluginMemory, "reserved2", 24),
    (PluginMemory, "size", 32),
    (PluginMemory, "flags", 40),
    (PluginMemory, "owner", 48),
    (PluginMemory, "retain", 56),
    (PluginMemory, "release", 64),
    (PluginBuffer, "struct_size", 0),
    (PluginBuffer, "data", 8),
    (PluginBuffer, "size", 16),
    (PluginBuffer, "owner", 24),
    (PluginBuffer, "retain", 32),
    (PluginBuffer, "release", 40),
    (PluginBuffer, "memory", 48),
    (PluginMessage, "struct_size", 0),
    (PluginMessage, "type_id", 8),
    (PluginMessage, "sequence", 16),
    (PluginMessage, "timestamp_ns", 24),
    (PluginMessage, "monotonic_ns", 32),
    (PluginMessage, "correlation", 40),
    (PluginMessage, "reserved_flag", 192),
    (PluginMessage, "has_payload", 193),
    (PluginMessage, "reserved_bytes", 194),
    (PluginMessage, "payload", 200),
]

HEADER_SIZES = [
    (PluginString, STRING_SIZE),
    (PluginCorrelation, CORRELATION_SIZE),
    (PluginMemory, MEMORY_SIZE),
    (PluginBuffer, BUFFER_SIZE),
    (PluginMessage, MESSAGE_SIZE),
]


class Emission:
    """One record to emit, with the memory it points to kept alive by this object.

    The record starts valid: exact sizes, empty texts, no payload, host_visible set. Set texts
    with text(), a payload with payload(); change any field of `record` directly for malformed
    cases. `allocated` bytes (at least 320) back the record, so struct sizes above 320 are real.
    """

    def __init__(self, allocated=MESSAGE_SIZE, sequence=0, timestamp_ns=0):
        self._storage = ctypes.create_string_buffer(max(allocated, MESSAGE_SIZE))
        self.record = PluginMessage.from_buffer(self._storage)
        self._keep = []
        r = self.record
        r.struct_size = MESSAGE_SIZE
        r.sequence = sequence
        r.timestamp_ns = timestamp_ns
        r.correlation.struct_size = CORRELATION_SIZE
        for name in TEXT_FIELDS:
            getattr(r.correlation, name).struct_size = STRING_SIZE
        r.payload.struct_size = BUFFER_SIZE
        r.payload.memory.struct_size = MEMORY_SIZE
        r.payload.memory.flags = HOST_VISIBLE

    @property
    def address(self):
        return ctypes.addressof(self._storage)

    def text(self, name, value, numeric=None):
        """Points correlation text `name` at a private copy of `value` (bytes or str)."""
        if isinstance(value, str):
            value = value.encode("utf-8")
        s = getattr(self.record.correlation, name)
        if value:
            buf = ctypes.create_string_buffer(value, len(value))
            self._keep.append(buf)
            s.data = ctypes.addressof(buf)
        else:
            s.data = None
        s.length = len(value)
        if numeric is not None:
            flags = self.record.correlation.flags
            self.record.correlation.flags = (flags | TRACE_ID_NUMERIC) if numeric else (flags & ~TRACE_ID_NUMERIC)
        return self

    def texts(self, **values):
        for name, value in values.items():
            self.text(name, value)
        return self

    def payload(self, data, owner=None, retain=None, release=None):
        """Points the payload at a private copy of `data`; the trio is written as given (addresses)."""
        buf = ctypes.create_string_buffer(bytes(data), len(data))
        self._keep.append(buf)
        self.payload_buffer = buf
        p = self.record.payload
        p.data = ctypes.addressof(buf) if len(data) else None
        p.size = len(data)
        p.owner = owner
        p.retain = retain
        p.release = release
        return self

    @property
    def payload_address(self):
        return ctypes.addressof(self.payload_buffer)
