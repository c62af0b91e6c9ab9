// Making the interned names once.
#include "binding/interned_names.hpp"

#include "binding/error_translation.hpp"

namespace varnok::host {

// Fills one static table of interned name strings, marking it ready only once every entry in its
// list is made, so that later calls return it after a single flag test.
const InternedNames& interned_names() {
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
        {&names.type, "type"},
        {&names.metadata, "metadata"},       {&names.created_ns, "created_ns"},
        {&names.message_class, "Message"},
        {&names.messages_module, "varnok.messages"}, {&names.builtins_key, "__builtins__"},
        {&names.import_key, "__import__"},
        {&names.correlation[0], correlation_fields[0].name}, {&names.correlation[1], correlation_fields[1].name},
        {&names.correlation[2], correlation_fields[2].name}, {&names.correlation[3], correlation_fields[3].name},
        {&names.correlation[4], correlation_fields[4].name}, {&names.correlation[5], correlation_fields[5].name},
    };
    for (const Entry& entry : entries) {
        // A slot filled by an earlier call that threw is kept: if the sixth string fails, the next
        // call skips the first five and resumes there, and no held reference is overwritten.
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                throw PythonErrorAlreadySet{};
            }
        }
    }
    // Reached only when no entry threw; until then each call walks the list again.
    ready = true;
    return names;
}

}  // namespace varnok::host
