// Memory the checker hands to a plugin call in mappings of its own, protected by what the plugin may do with it, and the fault handler that names a forbidden access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugin_check {

enum class RegionKind : std::uint8_t { payload, records, text };

// One mapping: the bytes end as close to a trailing inaccessible page as 16-byte alignment allows,
// so a read past the end faults as well. Made once, never unmapped: a late access must still find it.
struct GuardedRegion {
    RegionKind kind = RegionKind::payload;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    // Per element (one per record of a record array, else one): "input payload of port 'in'".
    std::vector<std::string> labels;
    std::size_t element_size = 0;  // records: the size of one record, else 0
    std::string call;  // "process call 3"
    // Written by the checker's calling thread, read by the fault handler on any thread.
    std::atomic<bool> returned{false};  // the call has returned
    std::atomic<bool> retained{false};  // readable after the call (a payload the plugin retained)
    std::atomic<bool> released{false};  // its last release came after the call
    std::atomic<bool> opened{false};  // a fault on it was reported: accessible from then on
    // The whole mapping (data pages and the trailing guard page).
    std::uintptr_t map_begin = 0;
    std::uintptr_t map_end = 0;

    const std::string& label_at(std::size_t offset) const;
};

std::size_t page_size() noexcept;

// A region of `size` bytes (0 too), writable until `protect_for_call`. Null when no mapping can be
// had; the caller then uses ordinary memory, unguarded.
GuardedRegion* new_region(RegionKind kind, std::size_t size, std::string call, std::vector<std::string> labels,
                          std::size_t element_size = 0);

// Read-only while the call runs.
void protect_for_call(GuardedRegion& region) noexcept;
// The call returned: readable only while `retained`, otherwise inaccessible.
void call_returned(GuardedRegion& region, bool retained) noexcept;
// The last release of a retained payload after its call: inaccessible from now on.
void last_release(GuardedRegion& region) noexcept;

// Installs the fault handler of this process (SIGSEGV and SIGBUS; a vectored exception handler on
// Windows). A fault on a region is recorded and the region opened, so the plugin continues; any
// other fault goes on to the handler before it, or crashes.
void install_fault_handler() noexcept;

// Reports the faults recorded since the last time as findings of the input_memory check. Called
// by the checker's threads after every plugin call and before the child ends.
void report_faults();

// Overwrites the stack below the caller's frame: what a call kept on its stack is gone after it
// returns, as under the host, where the interpreter runs on that stack next.
void scribble_stack() noexcept;

// Whether `address` lies in the stack of the calling thread.
bool on_this_threads_stack(const void* address) noexcept;

}  // namespace plugin_check
