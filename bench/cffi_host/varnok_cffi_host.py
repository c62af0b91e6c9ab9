"""A host of the same happy path written with cffi (API mode): the bench's cffi peer of the module.

What a framework author who reaches for cffi would write: the plugin loaded with dlopen, the input
records filled field by field from the Message attributes, the texts and payloads handed over
without a copy (ffi.from_buffer), the plugin's process called through its table (cffi releases the
interpreter lock around the call), and each emitted record turned into a Message in the emit
callback, which cffi runs with the lock taken back. An adopted payload reaches Python as a cffi
buffer whose collection answers the retain with the plugin's release. Only the happy path is
served: a failure raises RuntimeError with the plugin's status.
"""

import time

from _varnok_cffi import ffi, lib

from varnok.messages import Message

TEXTS = ("pipeline_id", "run_id", "source_id", "stream_id", "trace_id", "span_id")


class Pin:
    """An input payload held for the plugin: the buffer, counted by the plugin's retains."""

    __slots__ = ("view", "count", "handle")

    def __init__(self, payload):
        self.view = ffi.from_buffer(payload)
        self.count = 1
        self.handle = ffi.new_handle(self)
        LIVE_PINS.add(self)


LIVE_PINS = set()  # pins the host or the plugin still holds


@ffi.def_extern()
def host_retain(owner):
    ffi.from_handle(owner).count += 1


@ffi.def_extern()
def host_release(owner):
    pin = ffi.from_handle(owner)
    pin.count -= 1
    if pin.count == 0:
        # The handle refers back to the pin: break the cycle so the buffer goes now, not at the
        # next collection.
        LIVE_PINS.discard(pin)
        ffi.release(pin.view)
        pin.handle = None


def text(field):
    return ffi.unpack(field.data, field.length).decode() if field.length else ""


@ffi.def_extern()
def host_emit(context, port, message):
    host = ffi.from_handle(context)
    if host.failed or port >= len(host.output_names):
        host.failed = True
        return
    payload = message.payload
    if payload.size == 0:
        data = b""
    elif payload.retain != ffi.NULL and payload.release != ffi.NULL:
        payload.retain(payload.owner)
        release, owner = payload.release, payload.owner
        held = ffi.gc(ffi.cast("char *", payload.data), lambda _, release=release, owner=owner: release(owner))
        data = ffi.buffer(held, payload.size)
    else:
        data = ffi.unpack(ffi.cast("char *", payload.data), payload.size)
    correlation = message.correlation
    trace_id = text(correlation.trace_id)
    if correlation.flags & lib.PLUGIN_CORRELATION_TRACE_ID_NUMERIC:
        trace_id = int(trace_id or "0")
    host.outputs[host.output_names[port]] = Message(
        host.output_types[port],
        data,
        sequence=message.sequence,
        timestamp_ns=message.timestamp_ns,
        trace_id=trace_id,
        pipeline_id=text(correlation.pipeline_id),
        run_id=text(correlation.run_id),
        source_id=text(correlation.source_id),
        stream_id=text(correlation.stream_id),
        span_id=text(correlation.span_id),
        metadata=host.metadata,
        created_ns=host.created_ns,
    )


class CffiHost:
    def __init__(self, library, node_type, parameters_json="{}"):
        handle = lib.dlopen(library.encode(), lib.RTLD_NOW | lib.RTLD_LOCAL)
        if handle == ffi.NULL:
            raise RuntimeError(ffi.string(lib.dlerror()).decode())
        create = ffi.cast("varnok_plugin_create_v2_fn", lib.dlsym(handle, b"varnok_plugin_create_v2"))
        self.node = ffi.new("plugin_node_v2 *")
        self.node.struct_size = lib.PLUGIN_NODE_V2_SIZE
        status = create(lib.PLUGIN_ABI_VERSION_V2, node_type.encode(), parameters_json.encode(), self.node)
        if status != 0:
            raise RuntimeError(f"create failed with status {status}")
        self.instance = self.node.instance
        inputs = [self.port(self.node.input_port, i) for i in range(self.node.input_count(self.instance))]
        outputs = [self.port(self.node.output_port, i) for i in range(self.node.output_count(self.instance))]
        self.input_names = [name for name, _ in inputs]
        self.output_names = [name for name, _ in outputs]
        self.output_types = [type_name for _, type_name in outputs]
        self.handle = ffi.new_handle(self)
        self.outputs = self.metadata = self.created_ns = None
        self.failed = False

    def port(self, query, index):
        desc = ffi.new("plugin_port_desc_v2 *")
        desc.struct_size = lib.PLUGIN_PORT_DESC_V2_SIZE
        if query(self.instance, index, desc) != 0:
            raise RuntimeError(f"port {index} cannot be described")
        # The texts are the plugin's, valid only until the query returns: copied now.
        return ffi.string(desc.name).decode(), ffi.string(desc.type_name).decode()

    def open(self, name, run_dir, device="auto"):
        texts = [ffi.new("char[]", value.encode()) for value in (name, "{}", run_dir, device)]
        context = ffi.new("plugin_open_context_v2 *")
        context.struct_size = lib.PLUGIN_OPEN_CONTEXT_V2_SIZE
        context.name, context.parameters_json, context.run_dir, context.device = texts
        status = self.node.open(self.instance, context)
        if status != 0:
            raise RuntimeError(f"open failed with status {status}")

    def close(self):
        status = self.node.close(self.instance)
        if status != 0:
            raise RuntimeError(f"close failed with status {status}")

    def __del__(self):
        if getattr(self, "node", None) is not None and self.node.destroy != ffi.NULL:
            self.node.destroy(self.instance)

    def process(self, inputs):
        count = len(self.input_names)
        records = ffi.new("plugin_message_v2[]", count)
        kept, pins = [], []
        first = None
        for record, name in zip(records, self.input_names):
            message = inputs.get(name)
            if message is None:
                raise RuntimeError("missing native node input: " + name)
            if first is None:
                first = message
            type_text = message.type.encode()
            record.struct_size = lib.PLUGIN_MESSAGE_V2_SIZE
            record.type_id = lib.type_id_hash(type_text, len(type_text))
            record.sequence = message.sequence
            record.timestamp_ns = message.timestamp_ns
            record.monotonic_ns = time.monotonic_ns()
            correlation = record.correlation
            correlation.struct_size = lib.PLUGIN_CORRELATION_V2_SIZE
            trace_id = message.trace_id
            if isinstance(trace_id, int):
                correlation.flags = lib.PLUGIN_CORRELATION_TRACE_ID_NUMERIC
            for field_name in TEXTS:
                encoded = str(getattr(message, field_name)).encode()
                field = getattr(correlation, field_name)
                field.struct_size = lib.PLUGIN_STRING_V2_SIZE
                if encoded:
                    view = ffi.from_buffer(encoded)
                    kept.append(view)
                    field.data = view
                    field.length = len(encoded)
            pin = Pin(message.payload)
            pins.append(pin)
            record.has_payload = 1
            buffer = record.payload
            buffer.struct_size = lib.PLUGIN_BUFFER_V2_SIZE
            buffer.data = pin.view
            buffer.size = len(pin.view)
            buffer.owner = pin.handle
            buffer.retain = lib.host_retain
            buffer.release = lib.host_release
            memory = buffer.memory
            memory.struct_size = lib.PLUGIN_MEMORY_V2_SIZE
            memory.size = buffer.size
            memory.flags = lib.PLUGIN_MEMORY_FLAGS_HOST_WRITTEN
            memory.owner = pin.handle
            memory.retain = lib.host_retain
            memory.release = lib.host_release
        self.outputs = {}
        self.metadata, self.created_ns = (first.metadata, first.created_ns) if first is not None else ({}, 0)
        self.failed = False
        try:
            status = self.node.process(self.instance, records, count, lib.host_emit, self.handle)
            if status != 0 or self.failed:
                raise RuntimeError(f"process failed with status {status}")
            return self.outputs
        finally:
            self.outputs = self.metadata = self.created_ns = None
            for pin in pins:
                host_release(pin.handle)
