"""Pickling for NativeBufferView, as a framework registers it: a view travels as a read-only buffer of its bytes, and so does what arrives.

At pickle protocol 5 and above the view's own memory is handed to pickle as a PickleBuffer, so a
pickler with a buffer_callback (dask.distributed, a shared-memory or socket transport) takes the
bytes out of band and the sender makes no copy; below protocol 5 the bytes are copied once into
the pickle. The receiver gets a ReceivedPayload: the read-only bytes, which native nodes accept as
an input payload and which pickle on the same way, so a message can travel any number of hops.
Where dask is installed, register() also tells dask.sizeof what views, received payloads and the
framework's message classes hold, so a worker's managed memory counts them. Importing this module
registers the reduction; every process that pickles or unpickles views must import it.
"""

__all__ = ["ReceivedPayload", "register"]

# --- README: view pickling (begin) ---
import copyreg
import operator
import pickle
import sys
from collections.abc import Buffer, Callable
from typing import Any, SupportsIndex

from varnok._native_plugin import NativeBufferView


class ReceivedPayload:
    """A payload that arrived in a pickle: its bytes, read-only, pickled on as a view's are."""

    __slots__ = ("_bytes",)

    def __init__(self, buffer: Buffer) -> None:
        self._bytes = memoryview(buffer).toreadonly()  # a transport's writable buffer stays unwritten

    def __buffer__(self, flags: int, /) -> memoryview:
        return memoryview(self._bytes)

    @property
    def nbytes(self) -> int:
        return self._bytes.nbytes

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[object, tuple[object, ...]]:
        return _reduction(self._bytes, protocol)

    def __copy__(self) -> "ReceivedPayload":  # the bytes never change, so the copy is the payload
        return self


def _reduction(buffer: Buffer, protocol: SupportsIndex) -> tuple[object, tuple[object, ...]]:
    if operator.index(protocol) >= 5:  # no copy: the memory itself, out of band where the pickler takes it
        return ReceivedPayload, (pickle.PickleBuffer(buffer),)
    return ReceivedPayload, (bytes(buffer),)  # protocols 0 to 4: one copy into the pickle


class _ViewBytes:
    """The bytes of one view as pickle carries them; pickle asks it for its protocol's form."""

    __slots__ = ("view",)

    def __init__(self, view: NativeBufferView) -> None:
        self.view = view

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[object, tuple[object, ...]]:
        # An empty view exports no buffer: it travels as the empty bytes.
        return _reduction(self.view if self.view.nbytes else b"", protocol)

    def __deepcopy__(self, memo: dict[int, object]) -> bytes:
        return bytes(self.view) if self.view.nbytes else b""


def _received(payload: "ReceivedPayload | bytes | _ViewBytes") -> Any:
    """The unpickled payload; copy.copy hands over the view itself (it never changes)."""
    return payload.view if isinstance(payload, _ViewBytes) else payload


def _reduce_view(view: NativeBufferView) -> tuple[Callable[..., Any], tuple[object]]:
    return _received, (_ViewBytes(view),)


def register(*message_classes: type) -> None:
    """Registers the pickling of views in this process and, where dask is installed, the size
    dask counts for a view, a received payload and each of `message_classes` (its payload's)."""
    copyreg.pickle(NativeBufferView, _reduce_view)
    try:
        from dask.sizeof import sizeof
    except ImportError:  # no dask here, nothing to count for
        return
    count_as: Callable[..., Any] = sizeof.register  # dask's dispatch is untyped
    count_as((NativeBufferView, ReceivedPayload))(operator.attrgetter("nbytes"))
    for cls in message_classes:
        count_as(cls)(lambda message: sys.getsizeof(message) + sizeof(message.payload))
# --- README: view pickling (end) ---


register()
