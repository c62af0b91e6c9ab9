// Creating, sharing and freeing payload blocks, copied or adopted.
#include "exchange/payload_block.hpp"

#include <cstring>
#include <new>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {
namespace {

constexpr std::align_val_t payload_alignment{64};

// Owner of a 64-byte-aligned byte allocation until a block takes it over.
struct AlignedBytesFree {
    void operator()(void* bytes) const noexcept { ::operator delete[](bytes, payload_alignment); }
};
using AlignedBytes = std::unique_ptr<void, AlignedBytesFree>;

AlignedBytes allocate_aligned(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        throw HostError(texts::bad_allocation);
    }
    void* bytes = ::operator new[](static_cast<std::size_t>(size), payload_alignment, std::nothrow);
    if (bytes == nullptr) {
        throw HostError(texts::bad_allocation);
    }
    return AlignedBytes(bytes);
}

// [any-thread] Frees the host's copy.
void free_copied_payload(const void* data, std::uint64_t, void*) {
    AlignedBytes owned(const_cast<void*>(data));
}

// [any-thread] Answers the host's retain with the plugin's release, then drops the library reference.
void release_adopted_payload(const void*, std::uint64_t, void* context) {
    if (context == nullptr) {
        return;
    }
    std::unique_ptr<ForeignRelease> foreign(static_cast<ForeignRelease*>(context));
    if (foreign->release != nullptr) {
        foreign->release(foreign->owner);
    }
    foreign->library_ref.reset();
}

}  // namespace

PayloadBlockRef PayloadBlockRef::copy_of(const void* data, std::uint64_t size) {
    AlignedBytes bytes = allocate_aligned(size);
    auto block = std::make_unique<PayloadBlock>();
    std::memcpy(bytes.get(), data, static_cast<std::size_t>(size));
    block->refcount.store(1, std::memory_order_relaxed);
    block->data = bytes.release();
    block->size = size;
    block->deleter = free_copied_payload;
    block->context = nullptr;
    return PayloadBlockRef(block.release());
}

PayloadBlockRef PayloadBlockRef::adopt(const void* data, std::uint64_t size, void* owner, plugin_release_fn release,
                                       const LibraryRef& library) {
    auto foreign = std::make_unique<ForeignRelease>(ForeignRelease{owner, release, library});
    auto block = std::make_unique<PayloadBlock>();
    block->refcount.store(1, std::memory_order_relaxed);
    block->data = data;
    block->size = size;
    block->deleter = release_adopted_payload;
    block->context = foreign.release();
    return PayloadBlockRef(block.release());
}

PayloadBlockRef::PayloadBlockRef(const PayloadBlockRef& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) {
        block_->refcount.fetch_add(1);
    }
}

void PayloadBlockRef::reset() noexcept {
    PayloadBlock* block = block_;
    block_ = nullptr;
    // Fully ordered: exactly one dropper sees the count fall from 1, after every other holder's use.
    if (block != nullptr && block->refcount.fetch_sub(1) == 1) {
        std::unique_ptr<PayloadBlock> owned(block);
        block->deleter(block->data, block->size, block->context);
    }
}

}  // namespace varnok
