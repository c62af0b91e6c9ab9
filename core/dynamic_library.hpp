// DynamicLibrary, the shared owner of one loaded plugin library, and LibraryRef, a counted reference to it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/library_loader.hpp"
#include "core/intrusive_ref.hpp"

namespace varnok::host {

// One loaded plugin library. Unloaded when the last reference goes, unless it has passed the
// feature check: from then on it stays loaded until the process ends, so plugin code stays
// callable for payloads that outlive their node.
class DynamicLibrary {
public:
    struct LastRelease {
        void operator()(DynamicLibrary* library) const noexcept { delete library; }
    };

    DynamicLibrary() = default;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // Throws HostError "LoadLibrary failed", with the loader's reason and the path as its detail.
    void load(const char* path);
    // Throws HostError "Missing Plugin C ABI 2.0 symbol: <name>".
    void* require_symbol(const char* name) const;
    void keep_loaded() noexcept { keep_loaded_ = true; }
    // Whether the library stays loaded until the process ends (it passed the feature check): then
    // what needs only its code to stay callable needs no reference of its own. [any-thread] once
    // the handshake is done.
    bool stays_loaded() const noexcept { return keep_loaded_; }

    LibraryHandle handle() const noexcept { return handle_; }

    // Updated from whichever thread drops an emit context, payload view or host object.
    std::atomic<std::uint32_t> refcount{1};

private:
    LibraryHandle handle_ = nullptr;
    // Written only while one reference exists (during the handshake); the count's release
    // ordering publishes it to the thread that destroys the object.
    bool keep_loaded_ = false;
};

using LibraryRef = IntrusiveRef<DynamicLibrary>;

// A new, unloaded DynamicLibrary owned by the one reference returned.
LibraryRef new_dynamic_library();

}  // namespace varnok::host
