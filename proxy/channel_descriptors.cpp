// Descriptor passing over a Unix socket (SCM_RIGHTS), sealed memfd files and their mappings.
#include "proxy/channel_descriptors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnok::isolation {

bool send_channel_message(int channel, const ChannelMessage& message, int fd) noexcept {
    iovec part{const_cast<ChannelMessage*>(&message), sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    }
    for (;;) {
        // MSG_NOSIGNAL: a runner that is gone must not raise SIGPIPE in the framework's process.
        const ssize_t sent = sendmsg(channel, &header, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof message)) {
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool receive_channel_message(int channel, ChannelMessage& message, int& fd) noexcept {
    fd = -1;
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* rights = got > 0 ? CMSG_FIRSTHDR(&header) : nullptr; rights != nullptr;
         rights = CMSG_NXTHDR(&header, rights)) {
        if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
            rights->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
        }
    }
    if (got != static_cast<ssize_t>(sizeof message)) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        return false;
    }
    return true;
}

int new_shared_memory(std::uint64_t size, const char* name) noexcept {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void* map_shared(int fd, std::uint64_t size, bool writable) noexcept {
    struct stat status{};
    if (fstat(fd, &status) != 0) {
        return nullptr;
    }
    // A file shorter than it claims would fault on reading; the sender sealed it against shrinking.
    if (size == 0 || static_cast<std::uint64_t>(status.st_size) < size) {
        errno = EINVAL;
        return nullptr;
    }
    void* base = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void unmap_shared(void* base, std::uint64_t size) noexcept { munmap(base, size); }

void close_descriptor(int fd) noexcept { close(fd); }

std::string system_error_text() { return std::strerror(errno); }

}  // namespace varnok::isolation
