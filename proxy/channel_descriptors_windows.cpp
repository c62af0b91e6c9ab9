// The channel on Windows: fixed-size messages over a pair of anonymous pipes, handles moved with DuplicateHandle, unnamed file mappings.
#include "proxy/channel_descriptors.hpp"

#include <windows.h>

#include <mutex>
#include <unordered_map>

namespace varnok::isolation {
namespace {

struct Channel {
    HANDLE read_end;
    HANDLE write_end;
    HANDLE peer;  // the proxy's side: the runner's process; null on the runner's side
};

struct Channels {
    std::mutex mutex;
    std::unordered_map<int, Channel> open;
};

// Leaked on purpose: channels may close while the process runs its exit handlers.
Channels& channels() {
    static Channels* const instance = new Channels;
    return *instance;
}

bool find(int number, Channel& found) noexcept {
    Channels& all = channels();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto it = all.open.find(number);
    if (it == all.open.end()) {
        return false;
    }
    found = it->second;
    return true;
}

// A handle's value as it travels, and back (sign-extended, as Windows defines the conversion).
std::uint32_t value_of(HANDLE handle) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}
HANDLE handle_of(std::uint32_t value) noexcept {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}
HANDLE handle_of(int fd) noexcept { return handle_of(static_cast<std::uint32_t>(fd)); }

bool transfer(HANDLE pipe, void* bytes, DWORD size, bool writing) noexcept {
    auto* at = static_cast<char*>(bytes);
    while (size != 0) {
        DWORD done = 0;
        const BOOL ok = writing ? WriteFile(pipe, at, size, &done, nullptr) : ReadFile(pipe, at, size, &done, nullptr);
        if (!ok || done == 0) {
            return false;
        }
        at += done;
        size -= done;
    }
    return true;
}

}  // namespace

int open_channel(void* read_end, void* write_end, void* peer_process) noexcept {
    const int number = static_cast<int>(value_of(read_end));
    Channels& all = channels();
    std::lock_guard<std::mutex> lock(all.mutex);
    try {
        all.open[number] = Channel{read_end, write_end, peer_process};
    } catch (...) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        return -1;
    }
    return number;
}

void close_channel(int channel) noexcept {
    Channel found{};
    {
        Channels& all = channels();
        std::lock_guard<std::mutex> lock(all.mutex);
        const auto it = all.open.find(channel);
        if (it == all.open.end()) {
            return;
        }
        found = it->second;
        all.open.erase(it);
    }
    CloseHandle(found.write_end);
    CloseHandle(found.read_end);
}

bool send_channel_message(int channel, const ChannelMessage& message, int fd) noexcept {
    Channel found{};
    if (!find(channel, found)) {
        return false;
    }
    ChannelMessage out = message;
    out.handle = 0;
    HANDLE moved = nullptr;
    if (fd >= 0) {
        // The proxy puts a copy into the runner's process; the runner makes a copy of its own,
        // which the proxy pulls out (closing it there) when it receives the message.
        const HANDLE target = found.peer != nullptr ? found.peer : GetCurrentProcess();
        if (!DuplicateHandle(GetCurrentProcess(), handle_of(fd), target, &moved, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return false;
        }
        out.handle = value_of(moved);
    }
    if (transfer(found.write_end, &out, sizeof out, true)) {
        return true;
    }
    if (moved != nullptr) {
        // Never received: the copy is closed where it was put.
        if (found.peer != nullptr) {
            DuplicateHandle(found.peer, moved, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
        } else {
            CloseHandle(moved);
        }
    }
    return false;
}

bool receive_channel_message(int channel, ChannelMessage& message, int& fd) noexcept {
    fd = -1;
    Channel found{};
    if (!find(channel, found) || !transfer(found.read_end, &message, sizeof message, false)) {
        return false;
    }
    if (message.handle == 0) {
        return true;
    }
    if (found.peer == nullptr) {
        // The runner's side: the proxy already put the handle into this process.
        fd = static_cast<int>(message.handle);
        return true;
    }
    HANDLE local = nullptr;
    if (!DuplicateHandle(found.peer, handle_of(message.handle), GetCurrentProcess(), &local, 0, FALSE,
                         DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
        return false;
    }
    fd = static_cast<int>(value_of(local));
    return true;
}

int new_shared_memory(std::uint64_t size, const char*) noexcept {
    // No name: nothing else can open it, only a handle given by DuplicateHandle reaches it.
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                              static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    return mapping == nullptr ? -1 : static_cast<int>(value_of(mapping));
}

void* map_shared(int fd, std::uint64_t size, bool writable) noexcept {
    if (size == 0 || size > SIZE_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A view longer than its section is refused by the system.
    return MapViewOfFile(handle_of(fd), writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                         static_cast<SIZE_T>(size));
}

void unmap_shared(void* base, std::uint64_t) noexcept { UnmapViewOfFile(base); }

void close_descriptor(int fd) noexcept { CloseHandle(handle_of(fd)); }

std::string system_error_text() { return "Windows error " + std::to_string(GetLastError()); }

}  // namespace varnok::isolation
