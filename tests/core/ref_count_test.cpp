// Counted references whose last holder is another thread: exactly one clean-up, never early, and
// it sees every holder's writes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dynamic_library.hpp"
#include "core/payload_block.hpp"
#include "core/intrusive_ref.hpp"
#include "emit_record.hpp"

namespace {

using namespace varnok::host;

constexpr int thread_count = 8;
constexpr int rounds = 200;

// Holds threads until all have arrived, so their drops race.
class StartLine {
public:
    explicit StartLine(int expected) : expected_(expected) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ == expected_) {
            all_.notify_all();
        } else {
            all_.wait(lock, [this] { return arrived_ == expected_; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
    const int expected_;
};

// A counted object that records its clean-up: how often, on which thread, and what it saw of the
// holders' plain (non-atomic) writes made before each dropped its reference.
struct Tracked {
    struct LastRelease {
        void operator()(Tracked* object) const noexcept;
    };
    std::atomic<std::uint32_t> refcount{1};
    int touched[thread_count] = {};
    std::atomic<int>* cleanups;
    int* seen_touches;
    std::thread::id* cleaned_on;
};

void Tracked::LastRelease::operator()(Tracked* object) const noexcept {
    int touches = 0;
    for (int t : object->touched) {
        touches += t;
    }
    *object->seen_touches = touches;
    *object->cleaned_on = std::this_thread::get_id();
    ++*object->cleanups;
    delete object;
}

using TrackedRef = IntrusiveRef<Tracked>;

// Each thread gets its own reference, makes and drops extra copies, writes its slot and drops.
std::vector<std::thread> start_holders(const TrackedRef& source, StartLine& line) {
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([ref = source, &line, i]() mutable {
            line.arrive_and_wait();
            for (int k = 0; k < 50; ++k) {
                TrackedRef copy = ref;
                TrackedRef moved = std::move(copy);
            }
            ref->touched[i] = 1;
            ref.reset();
        });
    }
    return threads;
}

TEST(IntrusiveRef, LastDropOnAnotherThreadCleansUpOnceAfterEveryWrite) {
    // Taken before any holder runs: a finished thread's id may be handed out again (winpthreads
    // does), even to this thread when it first asks for its own.
    const std::thread::id this_thread = std::this_thread::get_id();
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> cleanups{0};
        int seen = -1;
        std::thread::id cleaned_on;
        Tracked* object = new Tracked;
        object->cleanups = &cleanups;
        object->seen_touches = &seen;
        object->cleaned_on = &cleaned_on;
        // This thread is on the start line too: it lets go of its reference before any holder
        // may drop, so the last drop is always a holder's.
        StartLine line(thread_count + 1);
        std::vector<std::thread> threads;
        {
            TrackedRef ref = TrackedRef::adopt(object);
            threads = start_holders(ref, line);
        }
        line.arrive_and_wait();
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(cleanups.load(), 1) << "round " << round;
        ASSERT_EQ(seen, thread_count) << "round " << round;
        ASSERT_NE(cleaned_on, this_thread);
    }
}

TEST(IntrusiveRef, NoCleanUpWhileOneReferenceRemains) {
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> cleanups{0};
        int seen = -1;
        std::thread::id cleaned_on;
        Tracked* object = new Tracked;
        object->cleanups = &cleanups;
        object->seen_touches = &seen;
        object->cleaned_on = &cleaned_on;
        TrackedRef kept = TrackedRef::adopt(object);
        StartLine line(thread_count);
        std::vector<std::thread> threads = start_holders(kept, line);
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(cleanups.load(), 0) << "round " << round;
        ASSERT_EQ(kept->refcount.load(), 1u);
        kept.reset();
        ASSERT_EQ(cleanups.load(), 1);
        ASSERT_EQ(seen, thread_count);
        ASSERT_EQ(cleaned_on, std::this_thread::get_id());
    }
}

TEST(IntrusiveRef, CopyMoveAndAssignKeepTheCount) {
    std::atomic<int> cleanups{0};
    int seen = 0;
    std::thread::id cleaned_on;
    Tracked* object = new Tracked;
    object->cleanups = &cleanups;
    object->seen_touches = &seen;
    object->cleaned_on = &cleaned_on;
    TrackedRef a = TrackedRef::adopt(object);
    TrackedRef b = a;
    EXPECT_EQ(object->refcount.load(), 2u);
    TrackedRef c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(object->refcount.load(), 2u);
    c = a;  // self-sharing assignment: one reference given up, one taken
    EXPECT_EQ(object->refcount.load(), 2u);
    c = TrackedRef();
    EXPECT_EQ(object->refcount.load(), 1u);
    Tracked* raw = a.release();
    EXPECT_FALSE(a);
    EXPECT_EQ(cleanups.load(), 0);
    TrackedRef again = TrackedRef::adopt(raw);
    again.reset();
    again.reset();
    EXPECT_EQ(cleanups.load(), 1);
}

// An adopted payload shared by threads: the plugin's release runs exactly once, after the last
// drop, and the library reference it holds goes with it.
TEST(PayloadBlockRef, AdoptedPayloadReleasedOnceByTheLastThread) {
    LibraryRef library = new_dynamic_library();
    for (int round = 0; round < rounds; ++round) {
        coretest::CountingOwner owner;
        static const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<std::thread> threads;
        StartLine line(thread_count + 1);
        {
            PayloadBlockRef block = PayloadBlockRef::adopt(bytes, sizeof bytes, &owner, coretest::counting_release,
                                                           library);
            ASSERT_EQ(library->refcount.load(), 2u);
            for (int i = 0; i < thread_count; ++i) {
                threads.emplace_back([copy = block, &line]() mutable {
                    line.arrive_and_wait();
                    PayloadBlockRef other = copy;
                    copy.reset();
                    other.reset();
                });
            }
            line.arrive_and_wait();
            ASSERT_EQ(owner.releases.load(), 0);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(owner.releases.load(), 1) << "round " << round;
        ASSERT_EQ(owner.retains.load(), 0);
        ASSERT_EQ(library->refcount.load(), 1u);
    }
}

TEST(PayloadBlockRef, CopiedPayloadSharedByThreadsKeepsItsBytesUntilTheLastDrop) {
    unsigned char source[256];
    for (unsigned i = 0; i < sizeof source; ++i) {
        source[i] = static_cast<unsigned char>(i);
    }
    for (int round = 0; round < 50; ++round) {
        PayloadBlockRef block = PayloadBlockRef::copy_of(source, sizeof source);
        StartLine line(thread_count);
        std::atomic<int> intact{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([copy = block, &line, &source, &intact]() mutable {
                line.arrive_and_wait();
                if (std::memcmp(copy->data, source, sizeof source) == 0) {
                    ++intact;
                }
                copy.reset();
            });
        }
        block.reset();
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(intact.load(), thread_count);
    }
}

}  // namespace
