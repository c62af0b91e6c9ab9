// NativeBufferView: the read-only Python view of one emitted payload.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/payload_block.hpp"

namespace varnok::host {

struct NativeBufferViewObject {
    PyObject_HEAD
    // Made in place by new_buffer_view right after the allocation, dropped by the deallocation slot.
    PayloadBlockRef buffer_ref;
    std::int32_t readonly;
};

extern PyTypeObject NativeBufferViewType;

// Fills in the type object; called once by module initialisation before PyType_Ready.
void prepare_native_buffer_view_type();

// True for a NativeBufferView that exposes no buffer (its payload was empty). Interpreter lock held.
inline bool is_empty_buffer_view(PyObject* object) noexcept {
    return Py_IS_TYPE(object, &NativeBufferViewType) &&
           reinterpret_cast<NativeBufferViewObject*>(object)->buffer_ref.get() == nullptr;
}

// A new view taking over `payload` (left empty), or an empty view for an empty reference.
// Returns null with the interpreter's error set, `payload` unchanged. Interpreter lock held.
PyObject* new_buffer_view(PayloadBlockRef&& payload);

}  // namespace varnok::host
