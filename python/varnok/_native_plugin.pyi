"""Types of varnok._native_plugin: the Plugin C ABI 2.0 node host and the views of emitted payloads."""

from collections.abc import Buffer
from typing import Any, Literal, Protocol, SupportsIndex, final, overload, type_check_only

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

# The two protocols below exist only for type checkers (the module itself has the two types only):
# import them under `if TYPE_CHECKING:`. README, "What the framework provides", gives the rules.

@type_check_only
class InputMessage(Protocol):
    """What process() reads from each input message, by attribute. sequence must be an int (no
    __index__); timestamp_ns any integer with __index__; trace_id an int (passed as a number) or
    anything else through str(); type and the correlation texts anything, through str(); payload a
    C-contiguous buffer. span_id is read when present, and the first present input's metadata and
    created_ns, when present, are passed to every output of the call."""

    @property
    def type(self) -> object: ...
    @property
    def payload(self) -> Buffer: ...
    @property
    def sequence(self) -> int: ...
    @property
    def timestamp_ns(self) -> SupportsIndex: ...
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

@type_check_only
class OutputMessageClass(Protocol):
    """The call that process() and flush() make for every output: varnok.messages.Message must
    accept it, and what it returns must be a valid input message again. metadata and created_ns
    are passed when the call has them (always in flush: {} and 0). Check a class with
    `_: OutputMessageClass = Message`."""

    def __call__(
        self,
        type: str,
        payload: NativeBufferView,
        /,
        *,
        sequence: int,
        timestamp_ns: int,
        trace_id: int | str,
        pipeline_id: str,
        run_id: str,
        source_id: str,
        stream_id: str,
        span_id: str,
        metadata: dict[str, Any] = ...,
        created_ns: int = ...,
    ) -> InputMessage: ...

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

    # A dict display is checked entry by entry against InputMessage, so its messages may be of
    # several classes; a dict of one declared message class M is accepted as it is (dict is
    # invariant: dict[str, M] is no dict[str, InputMessage]).
    @overload
    def process(self, inputs: dict[str, InputMessage], /) -> dict[str, Message]:
        """Process messages through Plugin C ABI 2.0."""
    @overload
    def process[M: InputMessage](self, inputs: dict[str, M], /) -> dict[str, Message]: ...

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
