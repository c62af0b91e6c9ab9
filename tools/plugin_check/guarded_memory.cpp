// Guarded regions: mmap/mprotect and a SIGSEGV/SIGBUS handler on POSIX, VirtualAlloc/VirtualProtect and a vectored exception handler on Windows.
#include "tools/plugin_check/guarded_memory.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tools/plugin_check/checker.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace plugin_check {
namespace {

// Every region made, for the fault handler: published by a release store of the count after the
// entry is written, read with acquire; entries never change or go away.
constexpr std::size_t capacity = 1 << 16;
// A fixed array of atomics lets the fault handler scan it without a lock or an allocation while
// another region is being added. It holds 65536 regions; once it is full, new_region returns null.
std::atomic<GuardedRegion*> regions[capacity];
std::atomic<std::size_t> region_count{0};

enum class Protection { read_write, read_only, none };
// `unknown` is for a platform that does not tell reads from writes; report_fault then decides by
// whether the call had returned.
enum class Access { read, write, unknown };

constexpr std::size_t alignment = 16;

#if defined(_WIN32)

std::size_t system_page_size() noexcept {
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

// Reserving and committing in one step makes the pages usable at once. Null on failure, which
// new_region hands on to its caller.
void* map_pages(std::size_t length) noexcept {
    return VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void protect(std::uintptr_t begin, std::size_t length, Protection protection) noexcept {
    // A region of size 0 has no data pages, only its guard page, so protect_data arrives here with
    // length 0.
    if (length == 0) {
        return;
    }
    const DWORD flags = protection == Protection::read_write  ? PAGE_READWRITE
                        : protection == Protection::read_only ? PAGE_READONLY
                                                              : PAGE_NOACCESS;
    // VirtualProtect fails without a place to store the old protection, even though nobody reads
    // it here.
    DWORD old = 0;
    VirtualProtect(reinterpret_cast<void*>(begin), length, flags, &old);
}

#else

std::size_t system_page_size() noexcept {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void* map_pages(std::size_t length) noexcept {
    void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null; turning it into null lets
    // new_region use one test on both platforms.
    return pages == MAP_FAILED ? nullptr : pages;
}

void protect(std::uintptr_t begin, std::size_t length, Protection protection) noexcept {
    if (length == 0) {
        return;
    }
    const int flags = protection == Protection::read_write  ? PROT_READ | PROT_WRITE
                      : protection == Protection::read_only ? PROT_READ
                                                            : PROT_NONE;
    mprotect(reinterpret_cast<void*>(begin), length, flags);
}

#endif

// The data pages, without the trailing guard page.
void protect_data(GuardedRegion& region, Protection protection) noexcept {
    // Once a fault has opened a region it stays open. Closing it again would only cause further
    // faults that handle_fault no longer records.
    if (region.opened.load()) {
        return;
    }
    // With 4096-byte pages and a region of 100 bytes the mapping is 8192 bytes long, so this
    // covers the first 4096 and leaves the guard page as it is.
    protect(region.map_begin, region.map_end - system_page_size() - region.map_begin, protection);
}

// Runs inside the fault handler, so it takes no lock. The range tested is the whole mapping, so an
// address in the guard page finds the region that was overrun. The relaxed load of the entry is
// enough because the acquire load of the count already makes the entries below it visible.
GuardedRegion* find_region(std::uintptr_t address) noexcept {
    const std::size_t count = region_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        GuardedRegion* region = regions[i].load(std::memory_order_relaxed);
        if (region != nullptr && address >= region->map_begin && address < region->map_end) {
            return region;
        }
    }
    return nullptr;
}

const char* kind_name(RegionKind kind) {
    return kind == RegionKind::payload ? "payload" : kind == RegionKind::records ? "record" : "text";
}

// What the access does under the host, and what to change.
void consequence(RegionKind kind, bool write, bool past_end, std::string& why, std::string& fix) {
    // Past the end comes first because reads and writes there get the same explanation. The
    // switches below then deal with a write inside the data and, last, a read inside it.
    if (past_end) {
        why = "under the host this touches whatever memory follows the Python object's bytes";
        fix = kind == RegionKind::payload ? "read no more than payload.size bytes of an input payload"
                                          : "read no more than length bytes of a text";
        return;
    }
    if (write) {
        switch (kind) {
            case RegionKind::payload:
                why = "the payload is the Python object's own memory, so under the host this changes immutable "
                      "Python objects (a bytes object, a code constant) for the whole process";
                fix = "treat input payloads as read-only: copy the bytes before changing them";
                return;
            case RegionKind::records:
                why = "the records are the host's own, handed over as const for reading only";
                fix = "treat input records as read-only: copy a record before changing it";
                return;
            case RegionKind::text:
                why = "the texts are the UTF-8 bytes of the message's Python strings, so under the host this "
                      "changes immutable str objects";
                fix = "treat input texts as read-only: copy a text before changing it";
                return;
        }
    }
    // What remains is a read inside the data. The data are readable while the call runs, so this
    // is explained as a read after the return.
    switch (kind) {
        case RegionKind::payload:
            why = "under the host the buffer goes back to Python when the call returns (or at its last release), "
                  "so this reads freed or reused memory";
            fix = "retain(owner) an input payload during the call that received it, read it only until you "
                  "release it (the C++ layer: inputs.retain(i), or an owning message)";
            return;
        case RegionKind::records:
            why = "under the host the records are freed when the call returns";
            fix = "copy from a record during the call what you need later";
            return;
        case RegionKind::text:
            why = "under the host the texts are dropped when the call returns, whether or not the payload is "
                  "retained";
            fix = "copy a text you need after the call (the C++ layer's owning message copies them)";
            return;
    }
}

// A fault as the handler saw it, reported later by report_faults: the handler itself only does
// what is safe in a signal handler (atomics and mprotect), so a plugin that faults while it holds
// a lock of the C library (stdio, malloc) cannot deadlock the report.
struct Fault {
    // Stored last, with release order. The handler claims an entry by raising fault_count before
    // it fills the entry in, so the count alone does not show that the other fields can be read.
    std::atomic<bool> ready{false};
    GuardedRegion* region = nullptr;
    std::uintptr_t address = 0;
    Access access = Access::unknown;
    // This and `released` are copied from the region at the moment of the fault, because the
    // region's own flags may change before the fault is reported.
    bool returned = false;
    bool released = false;
};
// Fixed, so that the handler never allocates. A fault beyond this number still opens its region
// but leaves no record.
constexpr std::size_t fault_capacity = 1024;
Fault faults[fault_capacity];
// Can grow beyond fault_capacity, since the handler raises it before checking the limit;
// report_faults cuts it back to the capacity.
std::atomic<std::size_t> fault_count{0};

// Turns one recorded fault into a finding. It runs outside the handler, so it may build strings
// and call the checker.
void report_fault(const Fault& fault) {
    const GuardedRegion& region = *fault.region;
    const std::uintptr_t address = fault.address;
    const std::uintptr_t data = reinterpret_cast<std::uintptr_t>(region.data);
    const bool returned = fault.returned;
    // A fault during the call on a readable region is a write, whatever the platform can tell.
    const bool write = fault.access == Access::write || (fault.access == Access::unknown && !returned);
    // Measured from the requested size, not from the guard page. For 100 bytes padded to 112, an
    // access at offset 100 to 111 after the return therefore also counts as past the end.
    const bool past_end = address >= data + region.size;
    // An address in the unused front part of the first page lies below the data; it is reported as
    // offset 0 instead of wrapping around to a huge number.
    const std::size_t offset = address >= data ? static_cast<std::size_t>(address - data) : 0;
    const std::string& label = region.label_at(offset);
    // In a record array, the offset within the record of the port named.
    const std::size_t within = region.element_size == 0 ? offset : offset % region.element_size;
    // If a record had 200 bytes, a fault at offset 450 of the array would be reported as offset 50
    // of the third record's 200 bytes.
    const std::size_t whole = region.element_size == 0 ? region.size : region.element_size;
    const std::string when = returned ? " after " + region.call + " returned" : " during " + region.call;

    std::string what;
    std::string event;
    if (past_end) {
        what = (write ? "wrote past the end of " : "read past the end of ") + label + when;
        event = "past-end";
    } else if (write) {
        what = "wrote into " + label + when;
        event = returned ? "write-after" : "write";
    } else {
        what = "read " + label + when;
        // `released` is set only by a last release that came after the call. Without it, the
        // plugin held no reference when the call returned.
        if (region.kind == RegionKind::payload) {
            what += fault.released ? ", after its last release" : ", without a retain";
        }
        event = "read-after";
    }
    what += " (offset " + std::to_string(within) + " of its " + std::to_string(whole) + " bytes)";
    std::string why;
    std::string fix;
    consequence(region.kind, write, past_end, why, fix);
    // The second argument joins kind, event and label but neither the call nor the offset, so the
    // same mistake on the same port gives the same text in every process call, for example
    // "memory:payload:write:" and the label.
    Checker::current().fail(CheckId::input_memory,
                            std::string("memory:") + kind_name(region.kind) + ":" + event + ":" + label,
                            what + ": " + why, fix);
}

// [signal handler] Records a fault on a region and opens the region, so the access succeeds when
// it is retried. False when the address is none of the regions'.
bool handle_fault(std::uintptr_t address, Access access) noexcept {
    GuardedRegion* region = find_region(address);
    if (region == nullptr) {
        return false;
    }
    // Several threads can fault on one region at once. The exchange lets exactly one of them
    // record the fault; the others only go on to open the pages.
    if (!region->opened.exchange(true)) {
        // Claiming the index atomically gives threads that fault on different regions an entry
        // each.
        const std::size_t index = fault_count.fetch_add(1);
        if (index < fault_capacity) {
            Fault& fault = faults[index];
            fault.region = region;
            fault.address = address;
            fault.access = access;
            fault.returned = region->returned.load();
            fault.released = region->released.load();
            fault.ready.store(true, std::memory_order_release);
        }
    }
    // Outside the `if` on purpose: a thread that lost the exchange may get here before the winner
    // has opened the pages, so it opens them itself before retrying. The guard page is included,
    // or an access past the end would fault again without end.
    protect(region->map_begin, region->map_end - region->map_begin, Protection::read_write);
    return true;
}

#if defined(_WIN32)

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // For an access violation the first parameter is 0 for a read and 1 for a write, and the
    // second is the address. Other values, such as 8 for an attempt to execute the address, become
    // `unknown`.
    const Access access = record->ExceptionInformation[0] == 1   ? Access::write
                          : record->ExceptionInformation[0] == 0 ? Access::read
                                                                 : Access::unknown;
    // Continuing runs the faulting instruction again, which now succeeds because handle_fault
    // opened the pages; searching passes the exception to the next handler.
    return handle_fault(static_cast<std::uintptr_t>(record->ExceptionInformation[1]), access)
               ? EXCEPTION_CONTINUE_EXECUTION
               : EXCEPTION_CONTINUE_SEARCH;
}

#else

// Filled by install_fault_handler and put back by on_fault when a fault belongs to no region.
struct sigaction previous_segv;
struct sigaction previous_bus;

void on_fault(int signal, siginfo_t* info, void* context) {
    Access access = Access::unknown;
#if defined(__x86_64__) && defined(REG_ERR)
    // The page-fault error code: bit 1 set for a write.
    access = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? Access::write : Access::read;
#else
    (void)context;
#endif
    // Returning from the handler runs the faulting instruction again, this time on open pages.
    if (handle_fault(reinterpret_cast<std::uintptr_t>(info->si_addr), access)) {
        return;
    }
    // Not ours: the handler before this one, or the default action, gets the fault when the
    // instruction runs again.
    sigaction(signal, signal == SIGBUS ? &previous_bus : &previous_segv, nullptr);
}

#endif

}  // namespace

std::size_t page_size() noexcept { return system_page_size(); }

void report_faults() {
    static std::mutex mutex;
    // Index of the next fault to report, kept between calls so that each is reported once. The
    // mutex guards it because more than one of the checker's threads may call this.
    static std::size_t reported = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t count = std::min(fault_count.load(), fault_capacity);
    // Stops at the first entry still being filled in by a handler on another thread. That entry
    // and those behind it wait for the next call, which keeps the findings in order.
    while (reported < count && faults[reported].ready.load(std::memory_order_acquire)) {
        report_fault(faults[reported++]);
    }
}

const std::string& GuardedRegion::label_at(std::size_t offset) const {
    // An offset past the end can give an index beyond the last label: with three records, the
    // first byte after the array gives element 3, and labels[2] is used. There is at least one
    // label because new_region refuses an empty list.
    const std::size_t element = element_size == 0 ? 0 : offset / element_size;
    return labels[element < labels.size() ? element : labels.size() - 1];
}

GuardedRegion* new_region(RegionKind kind, std::size_t size, std::string call, std::vector<std::string> labels,
                          std::size_t element_size) {
    const std::size_t page = system_page_size();
    // The bytes are pushed against the guard page at the end. With 4096-byte pages, size 100 is
    // padded to 112 and needs one data page; the data start at 4096 - 112 = 3984, a multiple of
    // 16, and end 12 bytes before the guard page. Size 0 needs no data page, and its data pointer
    // is the start of the guard page.
    const std::size_t padded = (size + alignment - 1) / alignment * alignment;
    const std::size_t data_pages = (padded + page - 1) / page * page;
    const std::size_t index = region_count.load();
    // Both refusals come before the mapping is made, so there is nothing to undo. Without a label,
    // label_at would have nothing to return.
    if (index >= capacity || labels.empty()) {
        return nullptr;
    }
    void* pages = map_pages(data_pages + page);
    if (pages == nullptr) {
        return nullptr;
    }
    // Kept for the life of the process: the table holds the pointer, and find_region may follow it
    // at any later fault.
    GuardedRegion* region = new GuardedRegion();
    region->kind = kind;
    region->map_begin = reinterpret_cast<std::uintptr_t>(pages);
    region->map_end = region->map_begin + data_pages + page;
    region->data = static_cast<unsigned char*>(pages) + (data_pages - padded);
    region->size = size;
    region->labels = std::move(labels);
    region->element_size = element_size;
    region->call = std::move(call);
    protect(region->map_end - page, page, Protection::none);
    // Regions are made by one thread at a time (the checker's calling thread).
    regions[index].store(region, std::memory_order_relaxed);
    region_count.store(index + 1, std::memory_order_release);
    return region;
}

// The contents must be complete before this. A later write by the checker itself would fault and
// be recorded like one by the plugin.
void protect_for_call(GuardedRegion& region) noexcept { protect_data(region, Protection::read_only); }

void call_returned(GuardedRegion& region, bool retained) noexcept {
    // The flags are stored before the protection changes, so a fault caused by the new protection
    // sees `returned` set and is not taken for one during the call.
    region.retained.store(retained);
    region.returned.store(true);
    protect_data(region, retained ? Protection::read_only : Protection::none);
}

void last_release(GuardedRegion& region) noexcept {
    // Stored before the pages are closed, so a read that faults on them is described as coming
    // after the last release.
    region.released.store(true);
    region.retained.store(false);
    protect_data(region, Protection::none);
}

void install_fault_handler() noexcept {
#if defined(_WIN32)
    // A first argument of 1 puts this handler ahead of the vectored handlers already registered.
    AddVectoredExceptionHandler(1, on_exception);
#else
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    // SA_SIGINFO passes on_fault the faulting address. SA_NODEFER keeps the signal unblocked while
    // the handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
#endif
}

#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
void scribble_stack() noexcept {
    // `volatile` keeps the writes although nothing reads the array, and the function is not
    // inlined, so the array gets a frame of its own below the caller's.
    volatile unsigned char area[64 * 1024];
    for (std::size_t i = 0; i < sizeof area; ++i) {
        area[i] = 0xA5;
    }
}

bool on_this_threads_stack(const void* address) noexcept {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
#if defined(_WIN32)
    // StackLimit is the low end of the stack and StackBase lies just past its high end, hence the
    // inclusive and the exclusive comparison.
    const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    return at >= reinterpret_cast<std::uintptr_t>(tib->StackLimit) &&
           at < reinterpret_cast<std::uintptr_t>(tib->StackBase);
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return false;
    }
    void* low = nullptr;
    std::size_t size = 0;
    // The result is kept in a variable so that the attributes are destroyed whether or not the
    // stack's bounds could be read.
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(low);
    return known && at >= begin && at < begin + size;
#else
    (void)at;
    // On other systems the bounds are not looked up, so false here means "not known to be on the
    // stack".
    return false;
#endif
}

}  // namespace plugin_check
