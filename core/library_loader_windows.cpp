// Windows dynamic loader: LoadLibraryExW on the UTF-16 form of the path, GetProcAddress, FreeLibrary.
#include "core/library_loader.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "core/utf16_windows.hpp"

namespace varnok::host {
namespace {

// "error <code>: <system text>", the system text without its trailing line break.
std::string describe_error(DWORD code) {
    std::string reason = "error " + std::to_string(code);
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
        DWORD end = length;
        while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n' || text[end - 1] == L' ')) {
            --end;
        }
        if (end > 0) {
            reason += ": " + to_utf8(text, static_cast<int>(end));
        }
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    return reason;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path that names its drive or share: "C:\x", "C:/x", "\\server\share\x", "\\?\C:\x". A
// drive-relative "C:x" or a root-relative "\x" still depends on the current directory.
bool is_absolute(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) {
        return true;
    }
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

}  // namespace

LibraryHandle load_library(const char* path, std::string& reason) noexcept {
    try {
        std::wstring wide;
        if (!to_utf16(path, wide)) {
            reason = describe_error(GetLastError());
            return nullptr;
        }
        // For an absolute path the altered search order looks for the plugin's own dependencies in
        // its folder first; it wants backslashes to find that folder. Anything else keeps the
        // default order, so the application folder, the system folders and PATH still count.
        DWORD flags = 0;
        if (is_absolute(wide)) {
            for (wchar_t& c : wide) {
                if (c == L'/') {
                    c = L'\\';
                }
            }
            flags = LOAD_WITH_ALTERED_SEARCH_PATH;
        }
        HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, flags);
        if (module == nullptr) {
            reason = describe_error(GetLastError());
        }
        return reinterpret_cast<LibraryHandle>(module);
    } catch (...) {
        reason.clear();
        return nullptr;
    }
}

void* find_symbol(LibraryHandle handle, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void unload_library(LibraryHandle handle) noexcept { FreeLibrary(static_cast<HMODULE>(handle)); }

}  // namespace varnok::host
