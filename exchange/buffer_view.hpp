// NativeBufferView: the read-only Python view of one emitted payload.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "exchange/payload_block.hpp"

namespace varnok {

struct NativeBufferViewObject {
    PyObject_HEAD
    std::unique_ptr<PayloadBlockRef> buffer_ref;  // holder cell; null or holding an empty reference = empty view
    std::int32_t readonly;
};

extern PyTypeObject NativeBufferViewType;

// Fills in the type object; called once by module initialisation before PyType_Ready.
void prepare_native_buffer_view_type();

// A new view sharing `payload` (one more reference), or an empty view for an empty reference.
// Returns null with the interpreter's error set. Interpreter lock held.
PyObject* new_buffer_view(const PayloadBlockRef& payload);

}  // namespace varnok
