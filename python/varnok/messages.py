"""Messages that travel between graph nodes."""

import time
from collections.abc import Buffer
from typing import Any

__all__ = ["Message"]


class Message:
    """One message on a graph edge: a type text, a payload and its correlation fields.

    The payload is any object exporting the buffer protocol (bytes, memoryview,
    a NativeBufferView). Native nodes read the attributes below from their
    inputs and build their outputs by calling this class with the same names.
    """

    __slots__ = (
        "type",
        "payload",
        "sequence",
        "timestamp_ns",
        "trace_id",
        "pipeline_id",
        "run_id",
        "source_id",
        "stream_id",
        "span_id",
        "metadata",
        "created_ns",
    )

    def __init__(
        self,
        type: str,
        payload: Buffer,
        *,
        sequence: int = 0,
        timestamp_ns: int = 0,
        trace_id: int | str = "",
        pipeline_id: str = "",
        run_id: str = "",
        source_id: str = "",
        stream_id: str = "",
        span_id: str = "",
        metadata: dict[str, Any] | None = None,
        created_ns: int | None = None,
    ) -> None:
        self.type = type
        self.payload = payload
        self.sequence = sequence
        self.timestamp_ns = timestamp_ns
        self.trace_id = trace_id
        self.pipeline_id = pipeline_id
        self.run_id = run_id
        self.source_id = source_id
        self.stream_id = stream_id
        self.span_id = span_id
        self.metadata: dict[str, Any] = {} if metadata is None else metadata
        self.created_ns: int = time.time_ns() if created_ns is None else created_ns

    def __repr__(self) -> str:
        size = memoryview(self.payload).nbytes if _has_buffer(self.payload) else 0
        return (
            f"Message(type={self.type!r}, sequence={self.sequence}, "
            f"timestamp_ns={self.timestamp_ns}, trace_id={self.trace_id!r}, payload={size} bytes)"
        )


def _has_buffer(obj: Any) -> bool:
    try:
        memoryview(obj)
    except (TypeError, BufferError):
        return False
    return True
