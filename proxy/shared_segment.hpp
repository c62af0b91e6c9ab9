// Segment: one mapping of a shared-memory file, counted, and the process-wide list that finds one by address.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace varnok::isolation {

// A node's segment, or a payload's own mapping. Counted: the node holds one reference, and so
// does every payload the framework still holds in it, so its bytes outlive the node's process
// and the node itself. While it is mapped, Segment::find answers for its addresses, so a
// payload already in shared memory travels to another isolated node by reference.
class Segment {
public:
    // A new file of `size` bytes, mapped for reading and writing. Null with `error` set.
    static Segment* create(std::uint64_t size, const char* name, std::string& error);
    // Maps `fd` (taken over) of `size` bytes, read-only. Null with `error` set (fd closed).
    static Segment* adopt_readonly(int fd, std::uint64_t size, std::string& error);
    // The mapped segment holding [data, data + size), with a new reference; null if none.
    static Segment* find(const void* data, std::uint64_t size) noexcept;

    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // [any-thread] Relaxed increment: a reference is only copied from one already held.
    void retain() noexcept { refcount_.fetch_add(1, std::memory_order_relaxed); }
    // [any-thread] The last release unmaps; acq_rel orders every use before it.
    void release() noexcept;

    unsigned char* base() const noexcept { return base_; }
    std::uint64_t size() const noexcept { return size_; }
    // The shared-memory object: a descriptor, or a handle's value on Windows.
    int fd() const noexcept { return fd_; }
    std::uint64_t id() const noexcept { return id_; }

private:
    Segment(unsigned char* base, std::uint64_t size, int fd) noexcept;
    ~Segment();
    static Segment* map_and_publish(int fd, std::uint64_t size, bool writable, std::string& error);
    void publish();

    std::atomic<std::uint32_t> refcount_{1};
    unsigned char* base_;
    std::uint64_t size_;
    int fd_;
    std::uint64_t id_;
};

}  // namespace varnok::isolation
