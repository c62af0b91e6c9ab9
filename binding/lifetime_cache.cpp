// The module's cache of interpreter objects, made afresh in every lifetime of the main interpreter.
#include "binding/lifetime_cache.hpp"

namespace varnok::host {

LifetimeCache detail::lifetime_cache;

LifetimeCache& detail::lifetime_cache_renewed() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    const bool watched = watch_interpreter_lifetime();
    const Lifetime lifetime = current_lifetime();
    if (cache.lifetime != lifetime) {
        // Left from an earlier lifetime (made after its drop): its objects died with it.
        cache = LifetimeCache{};
        cache.lifetime = lifetime;
    }
    cache.watched = watched;
    return cache;
}

void drop_lifetime_cache() noexcept {
    LifetimeCache& cache = detail::lifetime_cache;
    drop_interned_names(cache.names);
    for (PyObject*& tuple : cache.keyword_tuples) {
        Py_CLEAR(tuple);
    }
    const Lifetime lifetime = cache.lifetime;
    cache = LifetimeCache{};
    cache.lifetime = lifetime;
}

}  // namespace varnok::host
