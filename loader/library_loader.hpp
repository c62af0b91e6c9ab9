// The platform's dynamic loader behind three operations: load by path, look a symbol up, unload.
#pragma once

namespace varnok {

// Opaque module handle of a loaded library; null means "not loaded".
using LibraryHandle = void*;

// Loads the library at `path` exactly as given (the loader's own search rules apply to relative
// paths and bare names). Returns null on failure.
LibraryHandle load_library(const char* path) noexcept;

// Address of the exported symbol `name`, or null when the library does not export it.
void* find_symbol(LibraryHandle handle, const char* name) noexcept;

// Unloads a library returned by load_library.
void unload_library(LibraryHandle handle) noexcept;

}  // namespace varnok
