// Doorbell events on Windows: the process's bindings of doorbells to event handles, under one mutex.
#include "proxy/doorbell_wait.hpp"

#include <windows.h>

#include <mutex>
#include <vector>

namespace varnok::isolation {
namespace {

struct Binding {
    Doorbell* bell;
    HANDLE event;
    HANDLE watch;
};

struct Bindings {
    std::mutex mutex;
    std::vector<Binding> list;
};

// Leaked on purpose, as the segment registry: nodes may end while the process runs its exit handlers.
Bindings& bindings() {
    static Bindings* const instance = new Bindings;
    return *instance;
}

bool find(Doorbell& bell, Binding& found) noexcept {
    Bindings& all = bindings();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (const Binding& binding : all.list) {
        if (binding.bell == &bell) {
            found = binding;
            return true;
        }
    }
    return false;
}

}  // namespace

void bind_doorbell(Doorbell& bell, void* event, void* watch) noexcept {
    Bindings& all = bindings();
    std::lock_guard<std::mutex> lock(all.mutex);
    try {
        all.list.push_back(Binding{&bell, event, watch});
    } catch (...) {
        // Unbound, a doorbell's waiter still wakes on its time slices.
    }
}

void unbind_doorbell(Doorbell& bell) noexcept {
    Bindings& all = bindings();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (auto it = all.list.begin(); it != all.list.end(); ++it) {
        if (it->bell == &bell) {
            all.list.erase(it);
            return;
        }
    }
}

void wake_doorbell(Doorbell& bell) noexcept {
    Binding binding{};
    if (find(bell, binding)) {
        SetEvent(binding.event);
    }
}

bool sleep_on_doorbell(Doorbell& bell, std::int64_t timeout_ns) noexcept {
    Binding binding{};
    if (!find(bell, binding)) {
        Sleep(1);
        return false;
    }
    // Rounded up, so a wait never ends before its time.
    const DWORD limit = timeout_ns < 0 ? INFINITE
                        : timeout_ns >= std::int64_t{INFINITE - 1} * 1000000
                            ? INFINITE - 1
                            : static_cast<DWORD>((timeout_ns + 999999) / 1000000);
    const HANDLE handles[2] = {binding.event, binding.watch};
    const DWORD count = binding.watch != nullptr ? 2 : 1;
    return WaitForMultipleObjects(count, handles, FALSE, limit) == WAIT_OBJECT_0;
}

}  // namespace varnok::isolation
