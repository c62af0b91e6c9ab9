// The module's state: the shape of the Message it reads and makes, the cache of one interpreter lifetime, the exit gate's and hand-over queue's state, each member with its guard and lifetime.
#pragma once

// The layers of binding/, bottom to top. A unit (a .hpp and its .cpp) includes only units of its
// own layer or below, and no two units include each other, directly or through others; this list
// is the one the include graph's test reads:
//   1 state: module_state py_ref
//   2 interpreter mirrors: lifetime_cache error_translation handover_queue builtin_atexit
//     shutdown_gate fast_paths message_class_cache
//   3 marshalling and conversion: port_views payload_pin buffer_view input_marshalling
//     output_conversion
//   4 node methods and types: node_host node_host_type node_methods
// This header is the first layer's: it includes nothing of binding/.
//
// How binding code fails, in every layer: it throws. A failure of the host's own is a HostError
// (its fixed text; an interpreter error pending then is kept as its cause); an interpreter error
// that must reach the caller as it was raised is PythonErrorAlreadySet, with the error left set
// (PyRef::checked throws it for a failed call's null result). Only the interpreter's own boundary
// returns null, false or -1 with the error set: the types' slots and methods, whose bodies run
// inside guarded_entry (error_translation.hpp), and the interpreter mirrors that stand for one
// interpreter call (fast_paths.hpp), which return what that call returns so that their callers
// treat them as the call itself. Nothing a plugin calls into throws.

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/correlation_fields.hpp"

namespace varnok::host {

// One lifetime of the main interpreter: from the module's first use after an initialisation to
// that interpreter's finalisation. An embedding program may run several in one process; pins and
// cached objects belong to the lifetime they were made in.
using Lifetime = std::uint32_t;

// --- The Message's shape ---------------------------------------------------------------------

// The Message attributes the host reads, in input-marshalling order, then the two the outputs share.
enum class MessageAttribute : std::size_t {
    sequence,
    timestamp_ns,
    payload,
    type,
    correlation,  // + CorrelationText
    metadata = static_cast<std::size_t>(correlation) + correlation_text_count,
    created_ns,
};
inline constexpr std::size_t message_attribute_count = static_cast<std::size_t>(MessageAttribute::created_ns) + 1;

constexpr std::size_t index_of(MessageAttribute attribute) noexcept { return static_cast<std::size_t>(attribute); }

// The arguments of the Message call: the type and the payload view by position, then by keyword
// the sequence, the timestamp and the six correlation texts, then the template's metadata and
// created_ns when they are passed.
constexpr std::size_t positional_count = 2;
constexpr std::size_t fixed_keyword_count = 8;
constexpr std::size_t shared_keyword_count = 2;
constexpr std::size_t max_keyword_count = fixed_keyword_count + shared_keyword_count;
constexpr std::size_t max_argument_count = positional_count + max_keyword_count;
static_assert(fixed_keyword_count == 2 + correlation_text_count, "sequence, timestamp_ns and the correlation texts");
// Each of the shared keywords passed or not: one keyword-name tuple per combination.
constexpr std::size_t keyword_combination_count = std::size_t{1} << shared_keyword_count;

// --- The cache of one lifetime (lifetime_cache.hpp) --------------------------------------------

struct InternedNames {
    // Message attributes, in the order input marshalling reads them.
    PyObject* sequence;
    PyObject* timestamp_ns;
    PyObject* trace_id;
    PyObject* payload;
    PyObject* type;
    PyObject* correlation[correlation_text_count];  // indexed by CorrelationText
    PyObject* metadata;
    PyObject* created_ns;
    // The framework class, looked up on the messages module.
    PyObject* message_class;
    // The messages module's name, and the names the import reads from the caller's globals.
    PyObject* messages_module;
    PyObject* builtins_key;
    PyObject* import_key;
    // What else the import's initialised check reads (message_class_cache.cpp).
    PyObject* package_module;
    PyObject* module_spec;
    PyObject* initializing;
    // The method names the host calls: a class's __init__, an exception's add_note.
    PyObject* init;
    PyObject* add_note;
};

// The offsets of the Message attributes that are plain __slots__ members of one class, 0 where an
// attribute is not one (fast_paths.cpp). One entry, for the class last seen, keyed by
// interpreter id, class and version tag: a type object at a reused address has a new tag, and
// tags are only unique within one interpreter.
struct SlotOffsets {
    std::int64_t interpreter = -1;
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Py_ssize_t offset[message_attribute_count];
};

// One module the Message import reads (varnok or varnok.messages): its dict, its `__spec__` object
// and that object's dict and class, all borrowed (message_class_cache.cpp).
struct WatchedModule {
    PyObject* module = nullptr;
    PyObject* dict = nullptr;
    PyObject* module_spec = nullptr;
    PyObject* module_spec_dict = nullptr;
    PyTypeObject* module_spec_type = nullptr;
    unsigned int module_spec_version = 0;
};

// The Message class the last full import found and what that import read, all borrowed: the
// watched dicts hold them, and a change to any of those dicts forgets them all
// (message_class_cache.cpp). The watcher belongs to the main interpreter of this lifetime.
struct MessageClassCache {
    int watcher = -1;  // the dict watcher id, -1 before one is added
    bool watcher_failed = false;  // no watcher to be had in this lifetime: never cache
    PyObject* cls = nullptr;  // null while nothing is cached
    PyObject* builtins = nullptr;  // the builtins dict __import__ was read from
    PyObject* modules = nullptr;  // the interpreter's sys.modules dict
    WatchedModule package;
    WatchedModule messages;
};

// The module's process-wide cache. Every member is guarded by the interpreter lock (the main
// interpreter's, which every interpreter that imports the module shares) and belongs to one
// lifetime of the main interpreter: its finalisation drops the references and zeroes the rest,
// and the next lifetime makes them afresh on first use. A value made while finalisation is under
// way, after the drop, is forgotten (never dropped) when the next lifetime begins.
struct LifetimeCache {
    Lifetime lifetime = 0;  // the lifetime the members below were made in
    // The end-of-lifetime callback was armed for `lifetime` (watch_interpreter_lifetime): from then
    // on a use needs only to see that the lifetime is still the same one.
    bool watched = false;

    // Interned names (lifetime_cache.cpp), made together on first use.
    bool names_ready = false;
    InternedNames names{};
    // Keyword-name tuples of the Message call, one per combination of the shared metadata and
    // created_ns (output_conversion.cpp).
    PyObject* keyword_tuples[keyword_combination_count] = {};
    // The tp_init of classes with a Python __init__, read once from a probe class; null when the
    // probe failed (fast_paths.cpp).
    bool init_probed = false;
    initproc python_init = nullptr;
    // The C function behind the built-in __import__ (message_class_cache.cpp); a function, not a reference.
    PyCFunction builtin_import = nullptr;
    // Slot offsets of the Message class last seen (fast_paths.cpp).
    SlotOffsets slot_offsets{};
    // The Message class reused while nothing its import reads has changed (message_class_cache.cpp).
    MessageClassCache message_class{};
};

// --- The exit gate (shutdown_gate.cpp) ---------------------------------------------------------

// The gate's state word, read as a value: whether the lifetime has ended, whether its exit has
// begun, which lifetime is open, and how many threads are between their count-in and their
// decision (a hand-over made while counted in included).
class GateState {
public:
    static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t exit_begun_bit = std::uint64_t{1} << 62;
    static constexpr Lifetime lifetime_mask = (Lifetime{1} << 30) - 1;

    explicit constexpr GateState(std::uint64_t word) noexcept : word_(word) {}
    static constexpr GateState opened_for(Lifetime lifetime, std::uint32_t checking) noexcept {
        return GateState((static_cast<std::uint64_t>(lifetime & lifetime_mask) << lifetime_shift) | checking);
    }

    // The lifetime has ended (closed until the first one is armed).
    constexpr bool closed() const noexcept { return (word_ & closed_bit) != 0; }
    // The exit functions have run in this lifetime: threads without the lock hand their work over.
    constexpr bool exit_begun() const noexcept { return (word_ & exit_begun_bit) != 0; }
    constexpr Lifetime lifetime() const noexcept {
        return static_cast<Lifetime>(word_ >> lifetime_shift) & lifetime_mask;
    }
    constexpr std::uint32_t checking() const noexcept { return static_cast<std::uint32_t>(word_); }
    // Open, and for the lifetime `made_in`.
    constexpr bool admits(Lifetime made_in) const noexcept {
        return !closed() && lifetime() == (made_in & lifetime_mask);
    }
    constexpr GateState counted_in() const noexcept { return GateState(word_ + 1); }
    constexpr std::uint64_t word() const noexcept { return word_; }

private:
    static constexpr int lifetime_shift = 32;
    std::uint64_t word_;
};

// The gate's process-wide state; one instance, in shutdown_gate.cpp. Each calling thread's own
// count of its entries (a depth: entries nest) is a thread_local there.
struct ExitGateState {
    // Every access is seq_cst: a thread either counted itself in before a bit was set, and is
    // waited for, or sees the bit. Kept across lifetimes (the lifetime it opens is in it).
    std::atomic<std::uint64_t> word{GateState::closed_bit};
    // Threads let in until they leave: inside the interpreter, or on their way into its lock.
    // seq_cst; set to the ending thread's own entries when a lifetime ends.
    std::atomic<std::uint64_t> inside{0};

    // Guarded by the interpreter lock; the two armed flags are cleared when a lifetime ends.
    bool exit_callback_armed = false;  // the C-level exit callback of this lifetime is registered
    bool drain_armed = false;  // the drain is in the interpreter's list of exit functions
    bool drain_unavailable = false;  // the built-in atexit module's register was not found
    bool adding_drain = false;  // a registration is under way: what it drops is not the armed one
    Lifetime lifetime = 0;  // the lifetime under way; counts up for the process's life
    // What the end of a lifetime drops last (the lifetime cache's drop), set by every run of the
    // module's initialisation, the first before any lifetime is armed; kept for the process's
    // life. Atomic (seq_cst), as an isolated subinterpreter, with a lock of its own, runs that
    // initialisation too before it refuses the module.
    std::atomic<void (*)() noexcept> drop_at_end{nullptr};
};

// --- The hand-over queue (handover_queue.cpp) ----------------------------------------------------

struct HandedOver;

// The queue's process-wide state; one instance, in handover_queue.cpp. Every access is seq_cst: a
// producer whose node the consumer's exchange missed sees the consumer's cleared flag (cleared
// before that exchange) and schedules a call of its own.
struct HandoverQueueState {
    std::atomic<HandedOver*> newest{nullptr};  // the stack's top, pushed by any thread
    std::atomic<bool> call_scheduled{false};  // a pending call to empty it is scheduled
};

// --- The module's types (module/module.cpp) ------------------------------------------------------

// The lifetime of the main interpreter the two types were readied in, 0 before the first. Guarded
// by the interpreter lock; kept for the process's life, defined beside the module's entry point.
extern Lifetime types_lifetime;

}  // namespace varnok::host
