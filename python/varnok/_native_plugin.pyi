"""Types of varnok._native_plugin: the Plugin C ABI 2.0 node host and the views of emitted payloads."""

from collections.abc import Buffer
from typing import Literal, Protocol, final, type_check_only

from typing_extensions import disjoint_base

from varnok.messages import Message

# The memory-domain names a port may declare.
type _MemoryDomain = Literal[
    "any",
    "cpu",
    "pinned_cpu",
    "shared",
    "dma_buf",
    "cuda",
    "rocm",
    "vulkan",
    "opencl",
    "metal",
    "npu",
    "dlpack",
    "external",
]

@type_check_only
class _InputMessage(Protocol):
    """What process() reads from each input message. Every text field goes through str(); span_id
    is optional, and metadata and created_ns of the first input are passed on to the outputs."""

    @property
    def type(self) -> object: ...
    @property
    def payload(self) -> Buffer: ...
    @property
    def sequence(self) -> int: ...
    @property
    def timestamp_ns(self) -> int: ...
    @property
    def trace_id(self) -> object: ...
    @property
    def pipeline_id(self) -> object: ...
    @property
    def run_id(self) -> object: ...
    @property
    def source_id(self) -> object: ...
    @property
    def stream_id(self) -> object: ...

@final
class NativeBufferView:
    """Zero-copy view of a Plugin C ABI 2.0 buffer."""

    @property
    def nbytes(self) -> int:
        """Buffer size in bytes."""

    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...

@disjoint_base
class NativeNodeHost:
    """Loads a Varnok Plugin C ABI 2.0 node into the unified graph."""

    def __init__(self, library: str, node_type: str, parameters_json: str = "{}") -> None: ...
    def open(self, name: str, run_dir: str, device: str = "auto") -> None:
        """Open the native node."""

    def process[M: _InputMessage](self, inputs: dict[str, M], /) -> dict[str, Message]:
        """Process messages through Plugin C ABI 2.0."""

    def flush(self) -> dict[str, Message]:
        """Flush the native node."""

    def close(self) -> None:
        """Close the native node."""

    @property
    def input_types(self) -> dict[str, str]: ...
    @property
    def output_types(self) -> dict[str, str]: ...
    @property
    def input_memory(self) -> dict[str, _MemoryDomain]: ...
    @property
    def output_memory(self) -> dict[str, _MemoryDomain]: ...
    @property
    def optional_inputs(self) -> tuple[str, ...]: ...
    @property
    def is_source(self) -> bool: ...
