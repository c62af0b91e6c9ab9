// Windows dynamic loader: LoadLibraryA, GetProcAddress and FreeLibrary.
#include "core/library_loader.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace varnok {

LibraryHandle load_library(const char* path, std::string& reason) noexcept {
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        const DWORD code = GetLastError();
        try {
            reason = "error " + std::to_string(code);
        } catch (...) {
            reason.clear();
        }
    }
    return reinterpret_cast<LibraryHandle>(module);
}

void* find_symbol(LibraryHandle handle, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void unload_library(LibraryHandle handle) noexcept {
    FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace varnok
