// varnok-node-runner: the child process that serves one isolated node over its channel and segment.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "proxy/channel_descriptors.hpp"
#include "proxy/channel_layout.hpp"
#include "proxy/runner/runner_session.hpp"

namespace {

using namespace varnok::isolation;

constexpr int channel_fd = 3;

// [reader thread] Queues what the proxy sends; the channel's end means the proxy's process is
// gone (or has given the node up), and the runner ends at once, whatever the plugin is doing.
void read_channel(Inbox* inbox) {
    for (;;) {
        ChannelMessage message{};
        int fd = -1;
        if (!receive_channel_message(channel_fd, message, fd)) {
            _exit(0);
        }
        inbox->push(Inbox::Item{message, fd});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The framework's process dying kills the runner, even when it is inside a plugin call
    // that never returns; a parent that died before this line is caught by the check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 || std::to_string(getppid()) != argv[1]) {
        std::fprintf(stderr, "varnok-node-runner is started by the isolated node's proxy library only\n");
        return 2;
    }
    // Only the channel is inherited; close anything else a spawn may have let through.
    syscall(SYS_close_range, channel_fd + 1, ~0u, 0);

    ChannelMessage hello{};
    int segment_fd = -1;
    if (!receive_channel_message(channel_fd, hello, segment_fd) || segment_fd < 0 ||
        hello.tag != static_cast<std::uint32_t>(ChannelTag::segment)) {
        return 3;
    }
    void* base = mmap(nullptr, hello.size, PROT_READ | PROT_WRITE, MAP_SHARED, segment_fd, 0);
    close(segment_fd);
    if (base == MAP_FAILED) {
        return 4;
    }
    SegmentLayout layout;
    std::memcpy(&layout, base, sizeof layout);
    if (layout.magic != segment_magic || layout.version != protocol_version || layout.size != hello.size) {
        return 5;
    }
    static Inbox inbox;
    std::thread(read_channel, &inbox).detach();
    RunnerSession session(static_cast<unsigned char*>(base), layout, hello.segment_id, channel_fd, inbox);
    session.serve();
    // After destroy: the plugin's threads may still run; nothing of them is waited for.
    _exit(0);
}
