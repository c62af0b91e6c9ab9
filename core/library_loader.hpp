// The platform's dynamic loader behind three operations: load by path, look a symbol up, unload.
#pragma once

#include <string>

namespace varnok::host {

// Opaque module handle of a loaded library; null means "not loaded".
using LibraryHandle = void*;

// Loads the library at `path` (UTF-8; the loader's own search rules apply to relative paths and
// bare names). Returns null on failure and puts the loader's own reason into `reason`.
LibraryHandle load_library(const char* path, std::string& reason) noexcept;

// Address of the exported symbol `name`, or null when the library does not export it.
void* find_symbol(LibraryHandle handle, const char* name) noexcept;

// Unloads a library returned by load_library.
void unload_library(LibraryHandle handle) noexcept;

}  // namespace varnok::host
