// RingAllocator: payload blocks of one ring, allocated by one side and given up by both.
#pragma once

#include <cstdint>
#include <deque>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// Blocks are placed one after the other and reclaimed from the oldest while the owner's policy
// says the oldest is free, so a block held long keeps the ones after it. What the ring knows of
// its blocks is kept here, never read back from shared memory: only each block's `other_done`
// flag is, which the other process writes. Used on one thread (the side's call thread).
class RingAllocator {
public:
    static constexpr std::uint64_t no_room = UINT64_MAX;

    struct Block {
        std::uint64_t offset;
        std::uint64_t size;
        bool skip;
        void* tag;  // the owner's record of the block
    };

    RingAllocator(unsigned char* base, std::uint64_t size) noexcept : base_(base), size_(size) {}

    BlockHeader* header(std::uint64_t offset) const noexcept { return reinterpret_cast<BlockHeader*>(base_ + offset); }
    unsigned char* data(std::uint64_t offset) const noexcept { return base_ + offset + sizeof(BlockHeader); }
    bool contains(const void* pointer) const noexcept {
        auto* byte = static_cast<const unsigned char*>(pointer);
        return byte >= base_ && byte < base_ + size_;
    }
    std::uint64_t size() const noexcept { return size_; }
    const std::deque<Block>& blocks() const noexcept { return blocks_; }

    // Reclaims from the oldest block while `free(block)` says it may go (calling `gone(block)`
    // for each), then places a block of `data_size` bytes. Returns the header's offset, or
    // no_room.
    template <typename Free, typename Gone>
    std::uint64_t allocate(std::uint64_t data_size, void* tag, Free&& free, Gone&& gone) {
        reclaim(free, gone);
        const std::uint64_t need = sizeof(BlockHeader) + align_up(data_size);
        if (need > size_ || data_size > size_) {
            return no_room;
        }
        if (blocks_.empty()) {
            head_ = tail_ = 0;
        }
        if (blocks_.empty() || head_ > tail_) {
            if (size_ - head_ >= need) {
                return place(head_, need, data_size, tag);
            }
            if (tail_ >= need) {
                if (head_ != size_) {
                    blocks_.push_back(Block{head_, size_ - head_, true, nullptr});
                }
                head_ = 0;
                return place(0, need, data_size, tag);
            }
            return no_room;
        }
        // head_ <= tail_ with blocks: the free space is [head_, tail_).
        if (tail_ - head_ >= need) {
            return place(head_, need, data_size, tag);
        }
        return no_room;
    }

    template <typename Free, typename Gone>
    void reclaim(Free&& free, Gone&& gone) {
        while (!blocks_.empty()) {
            const Block& oldest = blocks_.front();
            if (!oldest.skip && !free(oldest)) {
                break;
            }
            if (!oldest.skip) {
                gone(oldest);
            }
            blocks_.pop_front();
            tail_ = blocks_.empty() ? head_ : blocks_.front().offset;
        }
    }

private:
    std::uint64_t place(std::uint64_t at, std::uint64_t need, std::uint64_t data_size, void* tag) {
        blocks_.push_back(Block{at, need, false, tag});
        BlockHeader* block = header(at);
        block->size = need;
        block->skip = 0;
        block->data_size = data_size;
        block->other_done.store(0, std::memory_order_relaxed);
        if (blocks_.size() == 1) {
            tail_ = at;
        }
        head_ = at + need;
        return at;
    }

    unsigned char* base_;
    std::uint64_t size_;
    std::uint64_t head_ = 0;  // where the next block goes
    std::uint64_t tail_ = 0;  // the oldest block
    std::deque<Block> blocks_;
};

}  // namespace varnok::isolation
