// SharedBytes handed between threads as the host holds them, run under ThreadSanitizer: the last release must see every holder's reads.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "varnok_plugin.hpp"

namespace {

constexpr int rounds = 64;
constexpr int readers = 4;

// Each reader holds a reference of its own (the host's retain of an adopted payload), reads
// every byte, drops its reference and only then says so through a relaxed flag, which orders
// nothing. The main thread waits for every flag and drops the last reference, which frees the
// bytes: only the count's own ordering (acquire on the last release) puts those reads before
// the free, so without it ThreadSanitizer reports a race between a read and the free.
int one_round(int round) {
    varnok::SharedBytes bytes = varnok::SharedBytes::allocate(256);
    std::memset(bytes.data(), round, bytes.size());
    void* owner = bytes.owner();
    const unsigned char* data = bytes.data();
    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        varnok::SharedBytes::retain(owner);
        threads.emplace_back([owner, data, &done, &wrong, round] {
            unsigned sum = 0;
            for (std::size_t at = 0; at < 256; ++at) {
                sum += data[at];
            }
            if (sum != 256u * static_cast<unsigned>(round)) {
                wrong.fetch_add(1, std::memory_order_relaxed);
            }
            varnok::SharedBytes::release(owner);
            done.fetch_add(1, std::memory_order_relaxed);
        });
    }
    while (done.load(std::memory_order_relaxed) != readers) {
        std::this_thread::yield();
    }
    bytes = varnok::SharedBytes();  // the last reference: frees the bytes here
    for (std::thread& thread : threads) {
        thread.join();
    }
    return wrong.load(std::memory_order_relaxed);
}

}  // namespace

int main() {
    int failures = 0;
    for (int round = 1; round <= rounds; ++round) {
        failures += one_round(round);
    }
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
