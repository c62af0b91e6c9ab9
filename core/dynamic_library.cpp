// Loading and symbol lookup of DynamicLibrary.
#include "core/dynamic_library.hpp"

#include <string>

#include "core/error.hpp"

namespace varnok::host {

// Turns a path into a loaded library and its entry points: load must succeed before require_symbol
// is called, and the destructor unloads whatever handle is held unless keep_loaded was called
// first.
DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr && !keep_loaded_) {
        unload_library(handle_);
    }
}

void DynamicLibrary::load(const char* path) {
    std::string reason;
    handle_ = load_library(path, reason);
    // The handle is null here, so destroying the object unloads nothing.
    if (handle_ == nullptr) {
        throw HostError(ErrorId::load_failed, reason + " (library: " + path + ")");
    }
}

void* DynamicLibrary::require_symbol(const char* name) const {
    void* address = find_symbol(handle_, name);
    if (address == nullptr) {
        throw HostError::with_value(ErrorId::missing_symbol, name);
    }
    return address;
}

LibraryRef new_dynamic_library() { return LibraryRef::adopt(new DynamicLibrary()); }

}  // namespace varnok::host
