// DynamicLibrary, the shared owner of one loaded plugin library, and LibraryRef, a counted reference to it.
#pragma once

#include <atomic>
#include <cstdint>

#include "loader/library_loader.hpp"

namespace varnok {

// One loaded plugin library. Unloaded when the last reference goes, unless it has passed the
// feature check: from then on it stays loaded until the process ends, so plugin code stays
// callable for payloads that outlive their node.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // Throws HostError "LoadLibrary failed".
    void load(const char* path);
    // Throws HostError "Missing Plugin C ABI 2.0 symbol: <name>".
    void* require_symbol(const char* name) const;
    void keep_loaded() noexcept { keep_loaded_ = true; }

    LibraryHandle handle() const noexcept { return handle_; }

private:
    friend class LibraryRef;

    // Updated from whichever thread drops an emit context, payload view or host object.
    std::atomic<std::uint64_t> refcount_{1};
    LibraryHandle handle_ = nullptr;
    // Written only while one reference exists (during the handshake); the release ordering of
    // the count publishes it to the thread that destroys the object.
    bool keep_loaded_ = false;
};

// A shared reference to a DynamicLibrary: empty, or exactly one counted reference.
class LibraryRef {
public:
    LibraryRef() noexcept = default;
    // A new, unloaded DynamicLibrary owned by this one reference.
    static LibraryRef create();

    LibraryRef(const LibraryRef& other) noexcept;
    LibraryRef(LibraryRef&& other) noexcept : library_(other.library_) { other.library_ = nullptr; }
    LibraryRef& operator=(LibraryRef other) noexcept {
        std::swap(library_, other.library_);
        return *this;
    }
    ~LibraryRef() { reset(); }

    void reset() noexcept;
    DynamicLibrary* get() const noexcept { return library_; }
    DynamicLibrary* operator->() const noexcept { return library_; }
    explicit operator bool() const noexcept { return library_ != nullptr; }

private:
    explicit LibraryRef(DynamicLibrary* library) noexcept : library_(library) {}
    DynamicLibrary* library_ = nullptr;
};

}  // namespace varnok
