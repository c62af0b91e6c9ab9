// PayloadBlock: one emitted payload shared by atomic count; PayloadBlockRef; the two deleters.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/dynamic_library.hpp"
#include "core/intrusive_ref.hpp"
#include "varnok_plugin_abi.h"

namespace varnok::host {

struct PayloadBlock;
using PayloadDeleter = void (*)(const PayloadBlock& block) noexcept;

// Alone in a 64-byte-aligned block of 64 bytes, which also carries what answers an adopted
// payload's retain, so adopting takes one allocation. Only the count moves after creation.
struct alignas(64) PayloadBlock {
    // [any-thread] Runs the deleter and frees the block; touches no interpreter object.
    struct LastRelease {
        void operator()(PayloadBlock* block) const noexcept;
    };

    std::atomic<std::uint32_t> refcount;
    const void* data;
    std::uint64_t size;  // never 0: an empty payload gets no block
    PayloadDeleter deleter;
    // Adopted memory only: `release(owner)` answers the host's one retain, and the library
    // reference keeps that release loaded (empty when the library stays loaded anyway: it passed
    // the feature check). Null and empty for a copy.
    void* owner;
    plugin_release_fn release;
    LibraryRef library_ref;
};
static_assert(sizeof(PayloadBlock) == 64 && alignof(PayloadBlock) == 64, "a payload block fills one cache line");

// A counted reference to a PayloadBlock: empty or exactly one reference. The holder that drops
// the count to zero runs the deleter and frees the block. [any-thread]
class PayloadBlockRef : public IntrusiveRef<PayloadBlock> {
public:
    PayloadBlockRef() noexcept = default;
    // Bytes copied into a new 64-byte-aligned allocation. Throws HostError "bad allocation" when
    // the bytes cannot be had, std::bad_alloc when the block cannot (host_emit reports both alike).
    static PayloadBlockRef copy_of(const void* data, std::uint64_t size);
    // Plugin memory the host has already retained once; `release(owner)` answers that retain
    // when the last reference goes. If this throws, the caller still owns the retain.
    static PayloadBlockRef adopt(const void* data, std::uint64_t size, void* owner, plugin_release_fn release,
                                 const LibraryRef& library);

private:
    explicit PayloadBlockRef(IntrusiveRef<PayloadBlock> ref) noexcept : IntrusiveRef<PayloadBlock>(std::move(ref)) {}
};

}  // namespace varnok::host
