// varnok-node-runner on Windows: the child process that serves one isolated node over its pipes and segment.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "proxy/channel_descriptors.hpp"
#include "proxy/channel_layout.hpp"
#include "proxy/doorbell_wait.hpp"
#include "proxy/runner/runner_session.hpp"

namespace {

using namespace varnok::isolation;

int channel = -1;

// [reader thread] Queues what the proxy sends; the channel's end means the proxy's process is
// gone (or has given the node up), and the runner ends at once, whatever the plugin is doing.
void read_channel(Inbox* inbox) {
    for (;;) {
        ChannelMessage message{};
        int fd = -1;
        if (!receive_channel_message(channel, message, fd)) {
            TerminateProcess(GetCurrentProcess(), 0);
        }
        inbox->push(Inbox::Item{message, fd});
    }
}

// A pipe handle the proxy let this process inherit, from its decimal value.
HANDLE inherited_pipe(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    if (end == text || *end != '\0' || GetFileType(handle) != FILE_TYPE_PIPE) {
        return nullptr;
    }
    return handle;
}

}  // namespace

int main(int argc, char** argv) {
    // A crash ends the process with its exception code, with no dialog and no debugger.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    HANDLE read_end = argc == 4 ? inherited_pipe(argv[2]) : nullptr;
    HANDLE write_end = argc == 4 ? inherited_pipe(argv[3]) : nullptr;
    if (read_end == nullptr || write_end == nullptr) {
        std::fprintf(stderr, "varnok-node-runner is started by the isolated node's proxy library only\n");
        return 2;
    }
    channel = open_channel(read_end, write_end, nullptr);

    ChannelMessage hello{};
    int segment = -1;
    if (!receive_channel_message(channel, hello, segment) || segment < 0 ||
        hello.tag != static_cast<std::uint32_t>(ChannelTag::segment) || std::to_string(hello.parent) != argv[1]) {
        return 3;
    }
    void* base = map_shared(segment, hello.size, true);
    close_descriptor(segment);
    if (base == nullptr) {
        return 4;
    }
    SegmentLayout layout;
    std::memcpy(&layout, base, sizeof layout);
    if (layout.magic != segment_magic || layout.version != protocol_version || layout.size != hello.size) {
        return 5;
    }
    // The doorbells' events follow the segment, in order: request, reply, ack.
    auto* header = static_cast<SegmentHeader*>(base);
    Doorbell* bells[3] = {&header->request, &header->reply, &header->ack};
    for (std::uint64_t i = 0; i < 3; ++i) {
        ChannelMessage message{};
        int event = -1;
        if (!receive_channel_message(channel, message, event) || event < 0 ||
            message.tag != static_cast<std::uint32_t>(ChannelTag::doorbell) || message.size != i) {
            return 6;
        }
        // No process to watch: the proxy's end is seen by the reader thread.
        bind_doorbell(*bells[i], reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(event)), nullptr);
    }
    static Inbox inbox;
    std::thread(read_channel, &inbox).detach();
    RunnerSession session(static_cast<unsigned char*>(base), layout, hello.segment_id, channel, inbox);
    session.serve();
    // After destroy: the plugin's threads may still run; nothing of them is waited for.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}
