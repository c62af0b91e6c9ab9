// Making the interned names once.
#include "exchange/interned_names.hpp"

#include "host/host_error.hpp"

namespace varnok {

const InternedNames& interned_names() {
    // Slots start null and outlive a failed call. If making "payload" fails, the three names
    // before it are kept and the next call resumes there.
    static InternedNames names{};
    static bool ready = false;  // guarded by the interpreter lock
    if (ready) {
        return names;
    }
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&names.sequence, "sequence"},       {&names.timestamp_ns, "timestamp_ns"},
        {&names.trace_id, "trace_id"},       {&names.payload, "payload"},
        {&names.type, "type"},               {&names.pipeline_id, "pipeline_id"},
        {&names.run_id, "run_id"},           {&names.source_id, "source_id"},
        {&names.stream_id, "stream_id"},     {&names.span_id, "span_id"},
        {&names.metadata, "metadata"},       {&names.created_ns, "created_ns"},
        {&names.message_class, "Message"},
    };
    for (const Entry& entry : entries) {
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            // The interpreter's error is already set here, so the exception carries no text of its
            // own.
            if (*entry.slot == nullptr) {
                throw PythonErrorAlreadySet{};
            }
        }
    }
    // Set only after the whole loop succeeds, so the early return above never hands out a null
    // name.
    ready = true;
    return names;
}

}  // namespace varnok
