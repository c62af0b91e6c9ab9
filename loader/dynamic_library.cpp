// Loading, symbol lookup and the shared count of DynamicLibrary.
#include "loader/dynamic_library.hpp"

#include <memory>
#include <string>

#include "host/error_texts.hpp"
#include "host/host_error.hpp"

namespace varnok {

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr && !keep_loaded_) {
        unload_library(handle_);
        handle_ = nullptr;
    }
}

void DynamicLibrary::load(const char* path) {
    handle_ = load_library(path);
    if (handle_ == nullptr) {
        throw HostError(texts::load_failed);
    }
}

void* DynamicLibrary::require_symbol(const char* name) const {
    void* address = find_symbol(handle_, name);
    if (address == nullptr) {
        throw HostError(std::string(texts::missing_symbol) + name);
    }
    return address;
}

LibraryRef LibraryRef::create() {
    // The count inside the object owns it from here on; the last reset() deletes it.
    return LibraryRef(std::make_unique<DynamicLibrary>().release());
}

LibraryRef::LibraryRef(const LibraryRef& other) noexcept : library_(other.library_) {
    if (library_ != nullptr) {
        // A new reference only needs the object to exist, which the source's reference ensures.
        library_->refcount_.fetch_add(1, std::memory_order_relaxed);
    }
}

void LibraryRef::reset() noexcept {
    DynamicLibrary* library = library_;
    library_ = nullptr;
    // acq_rel: the last dropper must see every write made by other holders before deleting.
    if (library != nullptr && library->refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::unique_ptr<DynamicLibrary> last(library);
    }
}

}  // namespace varnok
