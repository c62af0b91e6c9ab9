// Creating and freeing payload blocks, copied or adopted.
#include "core/payload_block.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "core/compiler_hints.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"

namespace varnok::host {
namespace {

// Builds and frees the blocks through which emitted payloads are shared. A payload is either
// copied into 64-byte-aligned memory of the host or adopted from the plugin, and the deleter
// stored in the block remembers which. Both ways start with a count of one, and the last holder's
// drop runs that deleter and then frees the block.
constexpr std::align_val_t payload_alignment{64};

// Owner of a 64-byte-aligned byte allocation until a block takes it over.
struct AlignedBytesFree {
    void operator()(void* bytes) const noexcept { ::operator delete[](bytes, payload_alignment); }
};
using AlignedBytes = std::unique_ptr<void, AlignedBytesFree>;

AlignedBytes allocate_aligned(std::uint64_t size) {
    // Keeps the cast to std::size_t below lossless, also where std::size_t has 32 bits.
    if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        throw HostError(ErrorId::bad_allocation);
    }
    // The nothrow form returns null, so that exhausted memory is reported as a HostError instead
    // of std::bad_alloc.
    void* bytes = ::operator new[](static_cast<std::size_t>(size), payload_alignment, std::nothrow);
    if (bytes == nullptr) {
        throw HostError(ErrorId::bad_allocation);
    }
    return AlignedBytes(bytes);
}

// [any-thread] Frees the host's copy.
void free_copied_payload(const PayloadBlock& block) noexcept { AlignedBytes owned(const_cast<void*>(block.data)); }

// [any-thread] Answers the host's retain with the plugin's release; the library reference goes
// with the block, after it.
void release_adopted_payload(const PayloadBlock& block) noexcept {
    if (block.release != nullptr) {
        block.release(block.owner);
    }
}

PayloadBlock* new_block(const void* data, std::uint64_t size, PayloadDeleter deleter) {
    PayloadBlock* block = new PayloadBlock;
    // Relaxed is enough, as no other thread can know the block yet.
    block->refcount.store(1, std::memory_order_relaxed);
    block->data = data;
    block->size = size;
    block->deleter = deleter;
    block->owner = nullptr;
    block->release = nullptr;
    return block;
}

}  // namespace

VARNOK_HOT void PayloadBlock::LastRelease::operator()(PayloadBlock* block) const noexcept {
    std::unique_ptr<PayloadBlock> owned(block);
    block->deleter(*block);
}

PayloadBlockRef PayloadBlockRef::copy_of(const void* data, std::uint64_t size) {
    AlignedBytes bytes = allocate_aligned(size);
    std::memcpy(bytes.get(), data, static_cast<std::size_t>(size));
    PayloadBlock* block = new_block(bytes.get(), size, free_copied_payload);
    // Gives up ownership only after new_block succeeded; if that throws, `bytes` still frees the
    // copy.
    bytes.release();
    return PayloadBlockRef(IntrusiveRef<PayloadBlock>::adopt(block));
}

VARNOK_HOT PayloadBlockRef PayloadBlockRef::adopt(const void* data, std::uint64_t size, void* owner,
                                                  plugin_release_fn release, const LibraryRef& library) {
    PayloadBlock* block = new_block(data, size, release_adopted_payload);
    block->owner = owner;
    block->release = release;
    // The reference keeps the release loaded; a library that stays loaded anyway needs none.
    if (!library || !library->stays_loaded()) {
        block->library_ref = library;
    }
    return PayloadBlockRef(IntrusiveRef<PayloadBlock>::adopt(block));
}

}  // namespace varnok::host
