# cython: language_level=3, boundscheck=False, wraparound=False, initializedcheck=False, cdivision=True
"""A lean host of the same happy path, written in Cython: the bench's peer of the module.

What a framework author who does not take the module would write for speed: the plugin loaded with
dlopen, the input records filled from the Message attributes, payloads pinned through the buffer
protocol, the lock released around process, the outputs built by the Message call. Written leanly:
an emitted text or number that is an input's own is that input's object (no copy, no new object),
as the module does; an adopted payload, the input's pin included, reaches Python as a small
buffer object whose release answers the retain, as the module's view does; Message is made by its allocation and __init__ called by vectorcall with the keyword names
made once; the records, pins and pending outputs live in the host and are reused call after call.
Only the happy path is served: a failure raises RuntimeError with the plugin's status.
"""

from cpython.buffer cimport PyBUF_ND, PyBuffer_Release, PyObject_GetBuffer
from cpython.object cimport PyObject, PyTypeObject
from cpython.pystate cimport PyGILState_Ensure, PyGILState_Release, PyGILState_STATE
from cpython.ref cimport Py_DECREF, Py_INCREF
from libc.stdint cimport int32_t, int64_t, uint8_t, uint32_t, uint64_t
from libc.stdlib cimport free, malloc, realloc
from libc.string cimport memcpy, memset
from posix.dlfcn cimport RTLD_LOCAL, RTLD_NOW, dlerror, dlopen, dlsym
from posix.time cimport CLOCK_MONOTONIC, clock_gettime, timespec

cdef extern from "Python.h":
    ctypedef Py_ssize_t Py_ssize_t
    object PyUnicode_DecodeUTF8(const char* s, Py_ssize_t size, const char* errors)
    const char* PyUnicode_AsUTF8AndSize(object text, Py_ssize_t* size) except NULL
    PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
    PyObject* PyDict_GetItemWithError(object d, object key) except? NULL
    int PyDict_SetItem(object d, object key, object value) except -1
    int PyLong_CheckExact(PyObject* o)
    object PyLong_FromUnsignedLongLong(unsigned long long v)
    object PyLong_FromLongLong(long long v)
    object PyLong_FromString(const char* text, char** end, int base)
    object PyBytes_FromStringAndSize(const char* v, Py_ssize_t size)
    PyObject* PyType_GenericAlloc(PyTypeObject* type, Py_ssize_t n) except NULL
    void Py_XDECREF(PyObject* o)
    size_t PY_VECTORCALL_ARGUMENTS_OFFSET
    ctypedef struct PyThreadState
    PyThreadState* PyEval_SaveThread()
    void PyEval_RestoreThread(PyThreadState* state)

cdef extern from "varnok_plugin_abi.h":
    ctypedef int32_t plugin_status
    ctypedef void (*plugin_retain_fn)(void* owner) noexcept nogil
    ctypedef void (*plugin_release_fn)(void* owner) noexcept nogil
    ctypedef struct plugin_string_v2:
        uint32_t struct_size
        const char* data
        uint64_t length
    ctypedef struct plugin_memory_v2:
        uint32_t struct_size
        uint32_t domain
        uint64_t size
        uint64_t flags
        void* owner
        plugin_retain_fn retain
        plugin_release_fn release
    ctypedef struct plugin_buffer_v2:
        uint32_t struct_size
        const void* data
        uint64_t size
        void* owner
        plugin_retain_fn retain
        plugin_release_fn release
        plugin_memory_v2 memory
    ctypedef struct plugin_correlation_v2:
        uint32_t struct_size
        uint32_t flags
        plugin_string_v2 pipeline_id
        plugin_string_v2 run_id
        plugin_string_v2 source_id
        plugin_string_v2 stream_id
        plugin_string_v2 trace_id
        plugin_string_v2 span_id
    ctypedef struct plugin_message_v2:
        uint32_t struct_size
        uint64_t type_id
        uint64_t sequence
        int64_t timestamp_ns
        int64_t monotonic_ns
        plugin_correlation_v2 correlation
        uint8_t has_payload
        plugin_buffer_v2 payload
    ctypedef void (*plugin_emit_v2)(void* emit_context, uint32_t port_index,
                                    const plugin_message_v2* message) noexcept nogil
    ctypedef struct plugin_port_desc_v2:
        uint32_t struct_size
        const char* name
        const char* type_name
        const char* memory
        uint8_t optional
    ctypedef struct plugin_open_context_v2:
        uint32_t struct_size
        const char* name
        const char* parameters_json
        const char* run_dir
        const char* device
    ctypedef struct plugin_node_v2:
        uint32_t struct_size
        uint32_t abi_version
        void* instance
        uint64_t (*input_count)(void* instance) noexcept nogil
        uint64_t (*output_count)(void* instance) noexcept nogil
        plugin_status (*input_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc) noexcept nogil
        plugin_status (*output_port)(void* instance, uint64_t index, plugin_port_desc_v2* desc) noexcept nogil
        plugin_status (*open)(void* instance, const plugin_open_context_v2* context) noexcept nogil
        plugin_status (*process)(void* instance, const plugin_message_v2* inputs, uint64_t count,
                                 plugin_emit_v2 emit, void* emit_context) noexcept nogil
        plugin_status (*flush)(void* instance, plugin_emit_v2 emit, void* emit_context) noexcept nogil
        plugin_status (*close)(void* instance) noexcept nogil
        void (*destroy)(void* instance) noexcept nogil
    ctypedef plugin_status (*varnok_plugin_create_v2_fn)(uint32_t abi_version, const char* node_type, const char* parameters_json,
                                        plugin_node_v2* node) noexcept nogil
    uint32_t PLUGIN_ABI_VERSION_V2
    uint32_t PLUGIN_STRING_V2_SIZE
    uint32_t PLUGIN_CORRELATION_V2_SIZE
    uint32_t PLUGIN_MESSAGE_V2_SIZE
    uint32_t PLUGIN_BUFFER_V2_SIZE
    uint32_t PLUGIN_MEMORY_V2_SIZE
    uint32_t PLUGIN_NODE_V2_SIZE
    uint32_t PLUGIN_PORT_DESC_V2_SIZE
    uint32_t PLUGIN_OPEN_CONTEXT_V2_SIZE
    uint64_t PLUGIN_MEMORY_FLAGS_HOST_WRITTEN
    uint32_t PLUGIN_CORRELATION_TRACE_ID_NUMERIC
    uint64_t type_id_hash(const char* text, size_t length) nogil

cdef extern from *:
    long __atomic_add_fetch(long* p, long v, int order) nogil
    long __atomic_sub_fetch(long* p, long v, int order) nogil

DEF TEXTS = 6
# Objects held per input for the call: the message, sequence, timestamp_ns, the six texts as str,
# the trace id as read, the payload.
DEF HELD = 11
DEF HELD_MESSAGE = 0
DEF HELD_SEQUENCE = 1
DEF HELD_TIMESTAMP = 2
DEF HELD_TEXTS = 3
DEF HELD_TRACE_ID = 9
DEF HELD_PAYLOAD = 10
DEF NO_INPUT = -1

# The texts in record order, the names of the Message keywords after sequence and timestamp_ns.
cdef tuple TEXT_NAMES = ("pipeline_id", "run_id", "source_id", "stream_id", "trace_id", "span_id")
cdef tuple KEYWORDS = ("sequence", "timestamp_ns", "trace_id", "pipeline_id", "run_id", "source_id", "stream_id",
                       "span_id", "metadata", "created_ns")
# Keyword order -> record text index, for the six texts after sequence and timestamp_ns.
cdef int KEYWORD_TEXT[TEXTS]
KEYWORD_TEXT[:] = [4, 0, 1, 2, 3, 5]


cdef inline plugin_string_v2* text_field(plugin_correlation_v2* correlation, int index) noexcept nogil:
    return &(&correlation.pipeline_id)[index]


# One input payload pinned through the buffer protocol; shared with the plugin by count.
ctypedef struct Pin:
    Py_buffer view
    long refcount


cdef void pin_retain(void* owner) noexcept nogil:
    if owner != NULL:
        __atomic_add_fetch(&(<Pin*>owner).refcount, 1, 5)


cdef void pin_release(void* owner) noexcept nogil:
    cdef PyGILState_STATE state
    if owner == NULL:
        return
    if __atomic_sub_fetch(&(<Pin*>owner).refcount, 1, 5) == 0:
        with gil:
            PyBuffer_Release(&(<Pin*>owner).view)
        free(owner)


# One accepted emission: port, numbers, where each text lies (input index or copied bytes), payload.
ctypedef struct Pending:
    uint32_t port
    uint32_t numeric
    uint64_t sequence
    int64_t timestamp_ns
    int text_input[TEXTS]        # the call input whose same text it is, or NO_INPUT
    size_t text_offset[TEXTS]    # else: its bytes in the call's copy arena
    size_t text_length[TEXTS]
    const void* data
    uint64_t size
    void* owner
    plugin_release_fn release    # adopted (retained once), or null: copied into `copied`
    char* copied


# The per-call state the emit function fills, kept in the host and reused.
ctypedef struct CallState:
    plugin_message_v2* records
    Pin** pins
    size_t inputs
    uint64_t outputs
    Pending* pending
    size_t pending_count
    size_t pending_room
    char* arena
    size_t arena_used
    size_t arena_room
    int failed


cdef int arena_copy(CallState* call, const char* data, size_t length, size_t* offset) noexcept nogil:
    cdef size_t room = call.arena_room
    cdef char* grown
    if call.arena_used + length > room:
        while call.arena_used + length > room:
            room = room * 2 if room else 256
        grown = <char*>realloc(call.arena, room)
        if grown == NULL:
            return -1
        call.arena = grown
        call.arena_room = room
    memcpy(call.arena + call.arena_used, data, length)
    offset[0] = call.arena_used
    call.arena_used += length
    return 0


cdef void lean_emit(void* context, uint32_t port, const plugin_message_v2* message) noexcept nogil:
    cdef CallState* call = <CallState*>context
    cdef Pending* out
    cdef Pending* grown
    cdef size_t room
    cdef int i
    cdef plugin_string_v2* text
    cdef plugin_string_v2* held
    if call.failed or message == NULL or port >= call.outputs:
        call.failed = 1
        return
    if call.pending_count == call.pending_room:
        room = call.pending_room * 2 if call.pending_room else 8
        grown = <Pending*>realloc(call.pending, room * sizeof(Pending))
        if grown == NULL:
            call.failed = 1
            return
        call.pending = grown
        call.pending_room = room
    out = &call.pending[call.pending_count]
    out.port = port
    out.sequence = message.sequence
    out.timestamp_ns = message.timestamp_ns
    out.numeric = message.correlation.flags & PLUGIN_CORRELATION_TRACE_ID_NUMERIC
    for i in range(TEXTS):
        text = text_field(<plugin_correlation_v2*>&message.correlation, i)
        out.text_input[i] = NO_INPUT
        out.text_length[i] = text.length
        if text.length == 0:
            continue
        # The same bytes as the input on the same port: that input's str stands for it.
        if port < call.inputs:
            held = text_field(&call.records[port].correlation, i)
            if held.data == text.data and held.length == text.length:
                out.text_input[i] = port
                continue
        if arena_copy(call, text.data, text.length, &out.text_offset[i]) < 0:
            call.failed = 1
            return
    out.size = message.payload.size
    out.data = message.payload.data
    out.release = NULL
    out.copied = NULL
    if out.size != 0:
        if message.payload.retain != NULL and message.payload.release != NULL:
            message.payload.retain(message.payload.owner)
            out.owner = message.payload.owner
            out.release = message.payload.release
        else:
            out.copied = <char*>malloc(out.size)
            if out.copied == NULL:
                call.failed = 1
                return
            memcpy(out.copied, out.data, out.size)
    call.pending_count += 1


cdef class PluginBuffer:
    """Adopted plugin memory exposed read-only; its release answers the host's one retain."""
    cdef const void* data
    cdef Py_ssize_t size
    cdef void* owner
    cdef plugin_release_fn release

    def __getbuffer__(self, Py_buffer* buffer, int flags):
        buffer.buf = <void*>self.data
        buffer.len = self.size
        buffer.readonly = 1
        buffer.itemsize = 1
        buffer.format = NULL
        buffer.ndim = 1
        buffer.shape = &self.size
        buffer.strides = NULL
        buffer.suboffsets = NULL
        buffer.internal = NULL
        buffer.obj = self

    def __releasebuffer__(self, Py_buffer* buffer):
        pass

    def __dealloc__(self):
        if self.release != NULL:
            self.release(self.owner)


cdef class CythonHost:
    cdef plugin_node_v2 table
    cdef size_t inputs
    cdef uint64_t outputs
    cdef list input_names
    cdef list output_names
    cdef list output_types
    cdef plugin_message_v2* records
    cdef Pin** pins
    cdef PyObject** held
    cdef CallState call
    cdef object message_class
    cdef object init
    cdef object kwnames

    def __cinit__(self, library, node_type, parameters_json="{}"):
        cdef void* handle = dlopen(library.encode(), RTLD_NOW | RTLD_LOCAL)
        cdef varnok_plugin_create_v2_fn create
        cdef plugin_port_desc_v2 desc
        cdef size_t i
        if handle == NULL:
            raise RuntimeError((<bytes>dlerror()).decode())
        create = <varnok_plugin_create_v2_fn>dlsym(handle, b"varnok_plugin_create_v2")
        if create == NULL:
            raise RuntimeError("no varnok_plugin_create_v2")
        memset(&self.table, 0, sizeof(plugin_node_v2))
        memset(&self.call, 0, sizeof(CallState))
        self.table.struct_size = PLUGIN_NODE_V2_SIZE
        status = create(PLUGIN_ABI_VERSION_V2, node_type.encode(), parameters_json.encode(), &self.table)
        if status != 0:
            raise RuntimeError(f"create failed with status {status}")
        self.inputs = self.table.input_count(self.table.instance)
        self.outputs = self.table.output_count(self.table.instance)
        self.input_names, self.output_names, self.output_types = [], [], []
        for i in range(self.inputs):
            memset(&desc, 0, sizeof(desc))
            desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE
            self.table.input_port(self.table.instance, i, &desc)
            self.input_names.append(desc.name.decode())
        for i in range(self.outputs):
            memset(&desc, 0, sizeof(desc))
            desc.struct_size = PLUGIN_PORT_DESC_V2_SIZE
            self.table.output_port(self.table.instance, i, &desc)
            self.output_names.append(desc.name.decode())
            self.output_types.append(desc.type_name.decode())
        self.records = <plugin_message_v2*>malloc((self.inputs or 1) * sizeof(plugin_message_v2))
        self.pins = <Pin**>malloc((self.inputs or 1) * sizeof(Pin*))
        self.held = <PyObject**>malloc((self.inputs or 1) * HELD * sizeof(PyObject*))
        if self.records == NULL or self.pins == NULL or self.held == NULL:
            raise MemoryError()
        for i in range(self.inputs):
            self.pins[i] = NULL
        for i in range(self.inputs * HELD):
            self.held[i] = NULL
        self.call.records = self.records
        self.call.pins = self.pins
        self.call.inputs = self.inputs
        self.call.outputs = self.outputs
        from varnok.messages import Message
        self.message_class = Message
        self.init = Message.__init__
        self.kwnames = KEYWORDS

    def __dealloc__(self):
        cdef size_t i
        if self.table.destroy != NULL:
            self.table.destroy(self.table.instance)
        if self.pins != NULL:
            for i in range(self.inputs):
                free(self.pins[i])
        free(self.pins)
        free(self.held)
        free(self.records)
        free(self.call.pending)
        free(self.call.arena)

    def open(self, name, run_dir, device="auto"):
        cdef plugin_open_context_v2 context
        memset(&context, 0, sizeof(context))
        context.struct_size = PLUGIN_OPEN_CONTEXT_V2_SIZE
        n, r, d = name.encode(), run_dir.encode(), device.encode()
        context.name = n
        context.parameters_json = b"{}"
        context.run_dir = r
        context.device = d
        with nogil:
            status = self.table.open(self.table.instance, &context)
        if status != 0:
            raise RuntimeError(f"open failed with status {status}")

    def close(self):
        with nogil:
            status = self.table.close(self.table.instance)
        if status != 0:
            raise RuntimeError(f"close failed with status {status}")

    # Keeps `value` (a new reference) in held slot `slot`.
    cdef inline void hold(self, size_t slot, object value) noexcept:
        Py_INCREF(value)
        self.held[slot] = <PyObject*>value

    cdef inline void set_text(self, plugin_message_v2* record, size_t base, int t, object value) except *:
        cdef Py_ssize_t size
        cdef const char* data = PyUnicode_AsUTF8AndSize(value, &size)
        cdef plugin_string_v2* field = text_field(&record.correlation, t)
        self.hold(base + HELD_TEXTS + t, value)
        field.struct_size = PLUGIN_STRING_V2_SIZE
        field.data = data if size else NULL
        field.length = <uint64_t>size

    cdef void fill(self, size_t i, object message) except *:
        cdef plugin_message_v2* record = &self.records[i]
        cdef Py_ssize_t size
        cdef const char* data
        cdef timespec now
        cdef Pin* pin
        cdef size_t base = i * HELD
        self.hold(base + HELD_MESSAGE, message)
        type_text = message.type
        sequence = message.sequence
        timestamp_ns = message.timestamp_ns
        trace_id = message.trace_id
        payload = message.payload
        self.hold(base + HELD_SEQUENCE, sequence)
        self.hold(base + HELD_TIMESTAMP, timestamp_ns)
        self.hold(base + HELD_TRACE_ID, trace_id)
        self.hold(base + HELD_PAYLOAD, payload)
        memset(record, 0, sizeof(plugin_message_v2))
        record.struct_size = PLUGIN_MESSAGE_V2_SIZE
        data = PyUnicode_AsUTF8AndSize(type_text, &size)
        record.type_id = type_id_hash(data, <size_t>size)
        record.sequence = sequence
        record.timestamp_ns = timestamp_ns
        clock_gettime(CLOCK_MONOTONIC, &now)
        record.monotonic_ns = now.tv_sec * 1000000000 + now.tv_nsec
        record.correlation.struct_size = PLUGIN_CORRELATION_V2_SIZE
        self.set_text(record, base, 0, message.pipeline_id)
        self.set_text(record, base, 1, message.run_id)
        self.set_text(record, base, 2, message.source_id)
        self.set_text(record, base, 3, message.stream_id)
        if PyLong_CheckExact(<PyObject*>trace_id):
            record.correlation.flags = PLUGIN_CORRELATION_TRACE_ID_NUMERIC
            self.set_text(record, base, 4, str(trace_id))
        else:
            self.set_text(record, base, 4, trace_id)
        self.set_text(record, base, 5, message.span_id)
        pin = self.pins[i]
        if pin == NULL:
            pin = <Pin*>malloc(sizeof(Pin))
            if pin == NULL:
                raise MemoryError()
            self.pins[i] = pin
        pin.refcount = 1
        memset(&pin.view, 0, sizeof(Py_buffer))
        PyObject_GetBuffer(payload, &pin.view, PyBUF_ND)
        record.has_payload = 1
        record.payload.struct_size = PLUGIN_BUFFER_V2_SIZE
        record.payload.data = pin.view.buf
        record.payload.size = <uint64_t>pin.view.len
        record.payload.owner = pin
        record.payload.retain = pin_retain
        record.payload.release = pin_release
        record.payload.memory.struct_size = PLUGIN_MEMORY_V2_SIZE
        record.payload.memory.size = record.payload.size
        record.payload.memory.flags = PLUGIN_MEMORY_FLAGS_HOST_WRITTEN
        record.payload.memory.owner = pin
        record.payload.memory.retain = pin_retain
        record.payload.memory.release = pin_release

    cdef inline object held_object(self, size_t slot):
        return <object>self.held[slot]

    cdef object text_value(self, Pending* out, int t):
        if out.text_input[t] != NO_INPUT:
            return <object>self.held[out.text_input[t] * HELD + HELD_TEXTS + t]
        if out.text_length[t] == 0:
            return ""
        return PyUnicode_DecodeUTF8(self.call.arena + out.text_offset[t], out.text_length[t], "strict")

    cdef object output(self, Pending* out, object metadata, object created_ns):
        cdef PyObject* stack[14]
        cdef PyObject* made
        cdef PyObject* returned
        cdef PluginBuffer adopted
        cdef size_t port = out.port
        cdef size_t base = port * HELD
        cdef bint own_port = port < self.inputs
        if out.release != NULL:
            adopted = PluginBuffer.__new__(PluginBuffer)
            adopted.data = out.data
            adopted.size = <Py_ssize_t>out.size
            adopted.owner = out.owner
            adopted.release = out.release
            out.release = NULL
            payload = adopted
        elif out.copied != NULL:
            payload = PyBytes_FromStringAndSize(out.copied, <Py_ssize_t>out.size)
        else:
            payload = b""
        if (own_port and PyLong_CheckExact(self.held[base + HELD_SEQUENCE])
                and out.sequence == <uint64_t><object>self.held[base + HELD_SEQUENCE]):
            sequence = <object>self.held[base + HELD_SEQUENCE]
        else:
            sequence = PyLong_FromUnsignedLongLong(out.sequence)
        if (own_port and PyLong_CheckExact(self.held[base + HELD_TIMESTAMP])
                and out.timestamp_ns == <int64_t><object>self.held[base + HELD_TIMESTAMP]):
            timestamp_ns = <object>self.held[base + HELD_TIMESTAMP]
        else:
            timestamp_ns = PyLong_FromLongLong(out.timestamp_ns)
        if out.numeric:
            if own_port and out.text_input[4] == <int>port:
                trace_id = <object>self.held[base + HELD_TRACE_ID]
            else:
                trace_id = int(self.text_value(out, 4)) if out.text_length[4] else 0
        else:
            trace_id = self.text_value(out, 4)
        pipeline_id = self.text_value(out, 0)
        run_id = self.text_value(out, 1)
        source_id = self.text_value(out, 2)
        stream_id = self.text_value(out, 3)
        span_id = self.text_value(out, 5)
        type_text = self.output_types[port]
        made = PyType_GenericAlloc(<PyTypeObject*>self.message_class, 0)
        result = <object>made
        Py_DECREF(result)
        stack[0] = NULL
        stack[1] = made
        stack[2] = <PyObject*>type_text
        stack[3] = <PyObject*>payload
        stack[4] = <PyObject*>sequence
        stack[5] = <PyObject*>timestamp_ns
        stack[6] = <PyObject*>trace_id
        stack[7] = <PyObject*>pipeline_id
        stack[8] = <PyObject*>run_id
        stack[9] = <PyObject*>source_id
        stack[10] = <PyObject*>stream_id
        stack[11] = <PyObject*>span_id
        stack[12] = <PyObject*>metadata
        stack[13] = <PyObject*>created_ns
        returned = PyObject_Vectorcall(<PyObject*>self.init, &stack[1], 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       <PyObject*>self.kwnames)
        if returned == NULL:
            raise RuntimeError("Message.__init__ failed")
        Py_XDECREF(returned)
        return result

    def process(self, dict inputs):
        cdef size_t i
        cdef plugin_status status
        cdef PyThreadState* state
        cdef CallState* call = &self.call
        cdef Pin* pin
        cdef PyObject* found
        cdef PyObject* first
        names = self.input_names
        try:
            for i in range(self.inputs):
                found = PyDict_GetItemWithError(inputs, names[i])
                if found == NULL:
                    raise RuntimeError("missing native node input: " + names[i])
                self.fill(i, <object>found)
            call.pending_count = 0
            call.arena_used = 0
            call.failed = 0
            state = PyEval_SaveThread()
            status = self.table.process(self.table.instance, self.records, self.inputs, lean_emit, call)
            PyEval_RestoreThread(state)
            if status != 0 or call.failed:
                raise RuntimeError(f"process failed with status {status}")
            if self.inputs:
                first = self.held[HELD_MESSAGE]
                metadata = (<object>first).metadata
                created_ns = (<object>first).created_ns
            else:
                metadata, created_ns = {}, 0
            result = {}
            out_names = self.output_names
            for i in range(call.pending_count):
                PyDict_SetItem(result, out_names[call.pending[i].port],
                               self.output(&call.pending[i], metadata, created_ns))
            return result
        finally:
            for i in range(call.pending_count):
                if call.pending[i].release != NULL:
                    call.pending[i].release(call.pending[i].owner)
                free(call.pending[i].copied)
            call.pending_count = 0
            for i in range(self.inputs):
                pin = self.pins[i]
                if pin != NULL and self.held[i * HELD + HELD_PAYLOAD] != NULL:
                    if __atomic_sub_fetch(&pin.refcount, 1, 5) == 0:
                        PyBuffer_Release(&pin.view)
                    else:
                        self.pins[i] = NULL  # the plugin keeps it: its last release frees it
            for i in range(self.inputs * HELD):
                Py_XDECREF(self.held[i])
                self.held[i] = NULL
