// The one LifetimeCache (module_state.hpp): every interpreter object and lookup result the module keeps between calls, its interned names among them.
#pragma once

#include "binding/module_state.hpp"
#include "binding/shutdown_gate.hpp"
#include "core/compiler_hints.hpp"

namespace varnok::host {

namespace detail {
extern LifetimeCache lifetime_cache;  // guarded by the interpreter lock
VARNOK_COLD LifetimeCache& lifetime_cache_renewed() noexcept;
}  // namespace detail

// This lifetime's cache. Its first use in a lifetime arms the end-of-lifetime callback
// (watch_interpreter_lifetime); every later use only compares the lifetime, inline, since the
// callback stays armed until it ends the lifetime and drops the cache. Interpreter lock held.
inline LifetimeCache& lifetime_cache() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    if (cache.watched && cache.lifetime == current_lifetime()) {
        return cache;
    }
    return detail::lifetime_cache_renewed();
}

// Drops every reference the cache holds and zeroes it: the main interpreter is finalising.
// Interpreter lock held.
void drop_lifetime_cache() noexcept;

// Interned attribute and keyword names, made once per lifetime: interned names hit the type
// attribute cache.
// The names, made on first use in each lifetime of the main interpreter and kept until it
// finalises (LifetimeCache). Throws PythonErrorAlreadySet if they cannot be made. Interpreter
// lock held.
const InternedNames& interned_names();

// Drops the references `names` holds and empties it. Interpreter lock held.
void drop_interned_names(InternedNames& names) noexcept;

}  // namespace varnok::host
