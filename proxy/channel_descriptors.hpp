// The channel between a proxy and its runner, and the shared-memory objects that travel on it.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// A descriptor on Linux, a handle's value on Windows (a kernel handle has 32 significant bits,
// so it fits an int both ways); -1 is none. The channel is a sequenced-packet socket carrying
// descriptors on Linux, a pair of anonymous pipes on Windows, where the proxy moves handles
// with DuplicateHandle (it holds the runner's process handle) and the values travel in the
// message's `handle` field.

// Sends `message` with `fd` attached (-1: none); the sender keeps its own `fd`. Returns false
// when the other side is gone.
bool send_channel_message(int channel, const ChannelMessage& message, int fd) noexcept;

// Receives one message and the descriptor attached to it (-1 when none; close-on-exec set, not
// inheritable). Returns false at end of file or on an error; EINTR is retried.
bool receive_channel_message(int channel, ChannelMessage& message, int& fd) noexcept;

// A new anonymous shared-memory object of `size` bytes that no other process can open by name:
// close-on-exec, sealed against shrinking (a Linux memfd; an unnamed file mapping on Windows,
// whose size is fixed), so a mapping of it never faults for a truncated file. Returns -1 on
// failure with the error kept for system_error_text.
int new_shared_memory(std::uint64_t size, const char* name) noexcept;

// Maps `size` bytes of the shared-memory object `fd` (which stays open), for reading and
// writing or only reading. Null when it fails or the object is shorter than `size`.
void* map_shared(int fd, std::uint64_t size, bool writable) noexcept;
void unmap_shared(void* base, std::uint64_t size) noexcept;
void close_descriptor(int fd) noexcept;

// The text of the last failure of a call above (errno's text; a Windows error code and text).
std::string system_error_text();

#if defined(_WIN32)
// A channel over two pipe handles, taken over; `peer_process` is the runner's process handle on
// the proxy's side (not taken over), null on the runner's. Returns the channel's number.
int open_channel(void* read_end, void* write_end, void* peer_process) noexcept;
// Closes both pipe handles: the other side reads end of file.
void close_channel(int channel) noexcept;
#endif

}  // namespace varnok::isolation
