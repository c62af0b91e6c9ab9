// NativeBufferView: buffer export, nbytes, creation by the host and destruction.
#include "binding/buffer_view.hpp"

#include <new>
#include <utility>

#include "binding/error_translation.hpp"
#include "core/compiler_hints.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"

namespace varnok::host {

// Only the object header is given here; the slots are filled in before PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject NativeBufferViewType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

NativeBufferViewObject* as_view(PyObject* self) { return reinterpret_cast<NativeBufferViewObject*>(self); }

const PayloadBlock* exposed_block(PyObject* self) { return as_view(self)->buffer_ref.get(); }

int view_getbuffer(PyObject* self, Py_buffer* buffer, int flags) {
    const PayloadBlock* block = exposed_block(self);
    if (block == nullptr) {
        buffer->obj = nullptr;
        return guarded_entry(-1, []() -> int { throw HostError(ErrorId::buffer_empty); });
    }
    // The export references this view, which keeps the block, so the bytes outlive the export.
    return PyBuffer_FillInfo(buffer, self, const_cast<void*>(block->data), static_cast<Py_ssize_t>(block->size),
                             as_view(self)->readonly, flags);
}

void view_releasebuffer(PyObject*, Py_buffer*) {
    // Nothing to do: the bytes never change and the view's own lifetime keeps them valid.
}

VARNOK_HOT void view_dealloc(PyObject* self) {
    NativeBufferViewObject* view = as_view(self);
    // May run the deleter, and for adopted memory the plugin's release.
    view->buffer_ref.~PayloadBlockRef();
    Py_TYPE(self)->tp_free(self);
}

PyObject* view_nbytes(PyObject* self, void*) {
    const PayloadBlock* block = exposed_block(self);
    return PyLong_FromSize_t(block == nullptr ? 0 : static_cast<std::size_t>(block->size));
}

// <varnok._native_plugin.NativeBufferView 16 bytes>, or "empty" for a view that exposes no buffer.
PyObject* view_repr(PyObject* self) {
    const PayloadBlock* block = exposed_block(self);
    if (block == nullptr) {
        return PyUnicode_FromFormat("<%s empty>", Py_TYPE(self)->tp_name);
    }
    return PyUnicode_FromFormat("<%s %llu bytes>", Py_TYPE(self)->tp_name,
                                static_cast<unsigned long long>(block->size));
}

PyBufferProcs view_buffer_procs = {view_getbuffer, view_releasebuffer};

PyGetSetDef view_properties[] = {
    {"nbytes", view_nbytes, nullptr, PyDoc_STR("Buffer size in bytes."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

VARNOK_HOT PyObject* new_buffer_view(PayloadBlockRef&& payload) {
    // The type cannot be subclassed and is not tracked by the collector: the plain object
    // allocation, every member set right after it.
    NativeBufferViewObject* view = PyObject_New(NativeBufferViewObject, &NativeBufferViewType);
    if (view == nullptr) {
        return nullptr;
    }
    new (&view->buffer_ref) PayloadBlockRef(std::move(payload));
    view->readonly = 1;
    return reinterpret_cast<PyObject*>(view);
}

void prepare_native_buffer_view_type() {
    PyTypeObject& type = NativeBufferViewType;
    type.tp_name = "varnok._native_plugin.NativeBufferView";
    type.tp_basicsize = sizeof(NativeBufferViewObject);
    type.tp_itemsize = 0;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    // The line before "--" becomes __text_signature__ and is left out of __doc__. It is no parameter
    // list, so inspect.signature raises ValueError, as for any object that has no call signature,
    // instead of showing object's "()": the type cannot be called.
    type.tp_doc = PyDoc_STR("NativeBufferView(<made only by NativeNodeHost.process and flush>)\n--\n\n"
                            "Zero-copy view of a Plugin C ABI 2.0 buffer.");
    type.tp_dealloc = view_dealloc;
    type.tp_repr = view_repr;
    type.tp_getset = view_properties;
    type.tp_as_buffer = &view_buffer_procs;
}

}  // namespace varnok::host
