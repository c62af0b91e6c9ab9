"""Pickling for NativeBufferView, as a framework registers it: a view travels as a read-only buffer of its bytes.

At pickle protocol 5 and above the view's own memory is handed to pickle as a PickleBuffer, so a
pickler with a buffer_callback (multiprocessing, dask.distributed, a shared-memory transport)
takes the bytes out of band and the sender makes no copy; below protocol 5 the bytes are copied
once into the pickle. The receiver gets a read-only buffer (bytes, or a read-only memoryview of
an out-of-band buffer), which native nodes accept as an input payload. Importing this module
registers the reduction; every process that pickles or unpickles views must import it.
"""

__all__ = ["register"]

# --- README: view pickling (begin) ---
import copyreg
import operator
import pickle
from collections.abc import Buffer, Callable
from typing import Any, SupportsIndex

from varnok._native_plugin import NativeBufferView


class _ViewBytes:
    """The bytes of one view as pickle carries them; pickle asks it for its protocol's form."""

    __slots__ = ("view",)

    def __init__(self, view: NativeBufferView) -> None:
        self.view = view

    def __reduce_ex__(self, protocol: SupportsIndex) -> tuple[object, tuple[object, ...]]:
        if self.view.nbytes == 0:  # an empty view exports no buffer
            return bytes, ()
        if operator.index(protocol) >= 5:  # no copy: the view's own memory
            return _read_only, (pickle.PickleBuffer(self.view),)
        return bytes, (bytes(self.view),)  # protocols 0 to 4: one copy into the pickle


def _read_only(buffer: Buffer | _ViewBytes) -> Any:
    """The unpickled payload: bytes arrive as they are, an out-of-band buffer as a read-only view."""
    if isinstance(buffer, _ViewBytes):  # copy.copy: a view never changes, so the copy is the view
        return buffer.view
    if isinstance(buffer, bytes):
        return buffer
    return memoryview(buffer).toreadonly()


def _reduce_view(view: NativeBufferView) -> tuple[Callable[..., Any], tuple[object]]:
    return _read_only, (_ViewBytes(view),)


def register() -> None:
    copyreg.pickle(NativeBufferView, _reduce_view)
# --- README: view pickling (end) ---


register()
