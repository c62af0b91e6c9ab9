// Segment mappings (through the channel's shared-memory calls) and the registry of mapped segments, under one mutex.
#include "proxy/shared_segment.hpp"

#include <mutex>
#include <vector>

#include "proxy/channel_descriptors.hpp"

namespace varnok::isolation {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Segment*> mapped;
    std::uint64_t next_id = 1;
};

// Leaked on purpose: payloads may be released while the process runs its exit handlers.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

Segment::Segment(unsigned char* base, std::uint64_t size, int fd) noexcept
    : base_(base), size_(size), fd_(fd), id_(0) {}

Segment::~Segment() {
    {
        Registry& list = registry();
        std::lock_guard<std::mutex> lock(list.mutex);
        for (auto it = list.mapped.begin(); it != list.mapped.end(); ++it) {
            if (*it == this) {
                list.mapped.erase(it);
                break;
            }
        }
    }
    unmap_shared(base_, size_);
    close_descriptor(fd_);
}

void Segment::publish() {
    Registry& list = registry();
    std::lock_guard<std::mutex> lock(list.mutex);
    id_ = list.next_id++;
    list.mapped.push_back(this);
}

void Segment::release() noexcept {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

Segment* Segment::create(std::uint64_t size, const char* name, std::string& error) {
    const int fd = new_shared_memory(size, name);
    if (fd < 0) {
        error = system_error_text();
        return nullptr;
    }
    return map_and_publish(fd, size, true, error);
}

Segment* Segment::adopt_readonly(int fd, std::uint64_t size, std::string& error) {
    // A mapping shorter than it claims is refused: reading it would fault.
    return map_and_publish(fd, size, false, error);
}

// Maps `fd` (taken over: closed on failure) and registers the segment; null with `error` set.
Segment* Segment::map_and_publish(int fd, std::uint64_t size, bool writable, std::string& error) {
    void* base = map_shared(fd, size, writable);
    if (base == nullptr) {
        error = system_error_text();
        close_descriptor(fd);
        return nullptr;
    }
    auto* segment = new Segment(static_cast<unsigned char*>(base), size, fd);
    segment->publish();
    return segment;
}

Segment* Segment::find(const void* data, std::uint64_t size) noexcept {
    auto* byte = static_cast<const unsigned char*>(data);
    Registry& list = registry();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (Segment* segment : list.mapped) {
        if (byte >= segment->base_ && size <= segment->size_ &&
            static_cast<std::uint64_t>(byte - segment->base_) <= segment->size_ - size) {
            // A segment whose count already reached 0 is being unmapped: not found.
            std::uint32_t count = segment->refcount_.load(std::memory_order_relaxed);
            while (count != 0) {
                if (segment->refcount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) {
                    return segment;
                }
            }
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace varnok::isolation
