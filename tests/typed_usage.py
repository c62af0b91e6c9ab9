"""Typed framework-side code over varnok._native_plugin: mypy --strict must accept it, and it runs for real on the example plugins."""

import json
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

from varnok._native_plugin import NativeBufferView, NativeNodeHost
from varnok.messages import Message

if TYPE_CHECKING:
    from varnok._native_plugin import OutputMessageClass

    # The framework's Message accepts the call the host makes for every output.
    _: OutputMessageClass = Message


@dataclass(frozen=True)
class PortSpec:
    name: str
    type_name: str
    memory: str
    optional: bool


def input_specs(host: NativeNodeHost) -> list[PortSpec]:
    optional: tuple[str, ...] = host.optional_inputs
    return [
        PortSpec(name, type_name, host.input_memory[name], name in optional)
        for name, type_name in host.input_types.items()
    ]


def output_specs(host: NativeNodeHost) -> list[PortSpec]:
    return [
        PortSpec(name, type_name, host.output_memory[name], False)
        for name, type_name in host.output_types.items()
    ]


def on_cpu(host: NativeNodeHost) -> bool:
    readable: tuple[Literal["any", "cpu", "pinned_cpu", "shared"], ...] = ("any", "cpu", "pinned_cpu", "shared")
    domains = [*host.input_memory.values(), *host.output_memory.values()]
    return all(domain in readable for domain in domains)


def payload_bytes(message: Message) -> bytes:
    payload = message.payload
    if isinstance(payload, NativeBufferView) and payload.nbytes == 0:
        return b""  # an empty view exports no buffer
    return bytes(memoryview(payload))


def drain(source: NativeNodeHost) -> Iterator[Message]:
    """Every message a source emits until it goes quiet, then what its flush still holds."""
    while out := source.process({}):
        yield from out.values()
    yield from source.flush().values()


def run_source_gain(signal_library: str, run_dir: str, blocks: int, gain: float) -> list[Message]:
    """Runs pattern_source -> gain for `blocks` blocks and returns the gain node's outputs."""
    source = NativeNodeHost(signal_library, "pattern_source", json.dumps({"samples": 8, "messages": blocks}))
    scaler = NativeNodeHost(signal_library, node_type="gain", parameters_json=json.dumps({"gain": gain}))
    assert source.is_source and not scaler.is_source
    nodes = {"source": source, "gain": scaler}
    for name, host in nodes.items():
        host.open(name, run_dir)
    outputs: list[Message] = []
    try:
        for block in drain(source):
            inputs: dict[str, Message] = {"in": block}
            outputs.extend(scaler.process(inputs).values())
        outputs.extend(scaler.flush().values())
    finally:
        for host in nodes.values():
            host.close()
    return outputs
