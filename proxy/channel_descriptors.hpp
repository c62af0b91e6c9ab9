// The channel between a proxy and its runner: a sequenced-packet socket that carries descriptors.
#pragma once

#include <cstdint>

#include "proxy/channel_layout.hpp"

namespace varnok::isolation {

// Sends `message` with `fd` attached (-1: none). Returns false when the other side is gone.
bool send_channel_message(int channel, const ChannelMessage& message, int fd) noexcept;

// Receives one message and the descriptor attached to it (-1 when none; close-on-exec set).
// Returns false at end of file or on an error; EINTR is retried.
bool receive_channel_message(int channel, ChannelMessage& message, int& fd) noexcept;

// A new anonymous shared-memory file of `size` bytes that no other process can open by name:
// close-on-exec, sealed against shrinking, so a mapping of it never faults for a truncated
// file. Returns -1 on failure with errno set.
int new_shared_memory(std::uint64_t size, const char* name) noexcept;

}  // namespace varnok::isolation
