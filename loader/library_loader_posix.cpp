// POSIX dynamic loader: dlopen, dlsym and dlclose.
#include "loader/library_loader.hpp"

#include <dlfcn.h>

namespace varnok {

LibraryHandle load_library(const char* path) noexcept {
    // Bind every symbol now so a broken plugin fails here rather than in the middle of a call,
    // and keep its symbols out of the global namespace of other plugins.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(LibraryHandle handle, const char* name) noexcept {
    return dlsym(handle, name);
}

void unload_library(LibraryHandle handle) noexcept {
    dlclose(handle);
}

}  // namespace varnok
