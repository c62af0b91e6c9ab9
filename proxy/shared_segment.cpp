// Segment mappings (memfd and mmap) and the registry of mapped segments, under one mutex.
#include "proxy/shared_segment.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    munmap(base_, size_);
    close(fd_);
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
        error = std::strerror(errno);
        return nullptr;
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = std::strerror(errno);
        close(fd);
        return nullptr;
    }
    auto* segment = new Segment(static_cast<unsigned char*>(base), size, fd);
    segment->publish();
    return segment;
}

Segment* Segment::adopt_readonly(int fd, std::uint64_t size, std::string& error) {
    const off_t end = lseek(fd, 0, SEEK_END);
    // A file shorter than it claims would fault on reading; the sender sealed it against shrinking.
    if (size == 0 || end < 0 || static_cast<std::uint64_t>(end) < size) {
        error = "a payload mapping is shorter than its size";
        close(fd);
        return nullptr;
    }
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = std::strerror(errno);
        close(fd);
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
