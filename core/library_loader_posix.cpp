// POSIX dynamic loader: dlopen, dlsym and dlclose.
#include "core/library_loader.hpp"

#include <dlfcn.h>

namespace varnok::host {

LibraryHandle load_library(const char* path, std::string& reason) noexcept {
    // Bind every symbol now so a broken plugin fails here rather than in the middle of a call,
    // and keep its symbols out of the global namespace of other plugins.
    LibraryHandle handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        try {
            reason = text != nullptr ? text : "dlopen failed";
        } catch (...) {
            reason.clear();
        }
    }
    return handle;
}

void* find_symbol(LibraryHandle handle, const char* name) noexcept { return dlsym(handle, name); }

void unload_library(LibraryHandle handle) noexcept { dlclose(handle); }

}  // namespace varnok::host
