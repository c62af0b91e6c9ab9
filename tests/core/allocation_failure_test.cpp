// Host memory running out at each allocation of an emission in turn: "bad allocation", no output,
// and every retain answered by one release.
#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/emit.hpp"
#include "core/error.hpp"
#include "core/error_texts.hpp"
#include "emit_record.hpp"
#include "failing_allocator.hpp"

namespace {

using coretest::EmitRecord;
using coretest::FailingAllocation;
using namespace varnok::host;

// Upper bound on the allocations of one emission; the sweep stops at the first that needs none.
constexpr long most_allocations = 64;

struct Exhaustion {
    const char* name;
    bool adopted;
    bool and_later;  // memory stays exhausted after the first failure
};
void PrintTo(const Exhaustion& row, std::ostream* out) { *out << row.name; }

class EmitOutOfMemory : public ::testing::TestWithParam<Exhaustion> {};

TEST_P(EmitOutOfMemory, EachAllocationFailureLeavesNothingBehind) {
    const bool adopted = GetParam().adopted;
    LibraryRef library = new_dynamic_library();
    long failures = 0;
    for (long n = 1; n <= most_allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EmitRecord record;
        if (!adopted) {
            record.copied();
        }
        EmitRecord later;
        bool failed = false;
        {
            EmitContext context(2, library);
            {
                FailingAllocation failing(n, GetParam().and_later);
                host_emit(&context, 1, &record.message);
                failed = coretest::allocation_failed();
                if (failed) {
                    // The context stays failed: a later record is not looked at, memory or not.
                    host_emit(&context, 0, &later.message);
                }
            }
            if (!failed) {
                // Every allocation was passed: the emission went through.
                ASSERT_FALSE(context.failed());
                ASSERT_EQ(context.pending.size(), 1u);
                EXPECT_EQ(record.owner.retains.load(), adopted ? 1 : 0);
                EXPECT_GT(failures, 0);
                break;
            }
            ++failures;
            ASSERT_TRUE(context.failed());
            EXPECT_EQ(context.error_text(), texts::bad_allocation);
            // The detail, when it could be stored, names the emission and nothing after it.
            const std::string& detail = context.error_detail();
            EXPECT_TRUE(detail.empty() || detail == "emit 1 of the call") << detail;
            EXPECT_TRUE(context.pending.empty());
            // A payload taken before the failure was released again inside host_emit.
            EXPECT_EQ(record.owner.releases.load(), record.owner.retains.load());
            EXPECT_LE(record.owner.retains.load(), adopted ? 1 : 0);
            EXPECT_EQ(later.owner.retains.load(), 0);
            EXPECT_EQ(context.emit_count, 1u);
        }
        EXPECT_EQ(record.owner.releases.load(), record.owner.retains.load());
        EXPECT_EQ(library->refcount.load(), 1u);
        ASSERT_LT(n, most_allocations) << "the emission never got through";
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, EmitOutOfMemory,
                         ::testing::Values(Exhaustion{"adopted", true, false}, Exhaustion{"copied", false, false},
                                           Exhaustion{"adopted_and_later", true, true},
                                           Exhaustion{"copied_and_later", false, true}),
                         [](const ::testing::TestParamInfo<Exhaustion>& info) { return info.param.name; });

// A rejected record while memory runs out: the call still fails, with the record's own text or
// "bad allocation" when building or storing that text failed, and nothing is retained.
TEST(EmitRejectionOutOfMemory, StillFailsTheCall) {
    const struct {
        const char* name;
        void (*mutate)(EmitRecord&);
        std::uint32_t port;
        const char* text;
    } rows[] = {
        {"port", nullptr, 5, texts::emit_invalid_port},
        {"null_span", [](EmitRecord& r) { r.message.correlation.span_id.data = nullptr; }, 0,
         "plugin emitted a null correlation field: span_id"},
        {"device_only",
         [](EmitRecord& r) {
             r.message.payload.data = nullptr;
             r.message.payload.memory.flags = 0;
         },
         0, texts::emit_device_only},
    };
    for (const auto& row : rows) {
        for (bool and_later : {false, true}) {
            bool reached_the_check = false;
            for (long n = 1; n <= most_allocations && !reached_the_check; ++n) {
                SCOPED_TRACE(std::string(row.name) + (and_later ? " and later" : "") + ", allocation " +
                             std::to_string(n));
                EmitRecord record;
                if (row.mutate != nullptr) {
                    row.mutate(record);
                }
                EmitContext context(2, new_dynamic_library());
                {
                    FailingAllocation failing(n, and_later);
                    host_emit(&context, row.port, &record.message);
                    reached_the_check = !coretest::allocation_failed();
                }
                ASSERT_TRUE(context.failed());
                if (reached_the_check) {
                    EXPECT_EQ(context.error_text(), row.text);
                } else if (n == 1 || and_later) {
                    EXPECT_EQ(context.error_text(), texts::bad_allocation);
                } else {
                    EXPECT_TRUE(context.error_text() == row.text || context.error_text() == texts::bad_allocation)
                        << context.error_text();
                }
                EXPECT_TRUE(context.pending.empty());
                EXPECT_EQ(record.owner.retains.load(), 0);
            }
            EXPECT_TRUE(reached_the_check);
        }
    }
}

TEST(PayloadBlockRefOutOfMemory, CopyThrowsBadAllocation) {
    const unsigned char bytes[4] = {1, 2, 3, 4};
    for (long n = 1; n <= 2; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        try {
            FailingAllocation failing(n);
            PayloadBlockRef::copy_of(bytes, sizeof bytes);
            FAIL() << "no failure";
        } catch (const HostError& error) {
            EXPECT_EQ(error.text(), texts::bad_allocation);
        } catch (const std::bad_alloc&) {
            // The block's own record, after the bytes: a plain allocation failure.
            EXPECT_EQ(n, 2);
        }
    }
}

TEST(PayloadBlockRefOutOfMemory, SizesNoPointerCanSpanAreRefusedBeforeAllocating) {
    const unsigned char byte = 0;
    for (std::uint64_t size : {static_cast<std::uint64_t>(PTRDIFF_MAX) + 1, UINT64_MAX}) {
        try {
            PayloadBlockRef::copy_of(&byte, size);
            FAIL() << "size " << size << " was accepted";
        } catch (const HostError& error) {
            EXPECT_EQ(error.text(), texts::bad_allocation);
        }
    }
}

TEST(PayloadBlockRefOutOfMemory, AdoptFailureLeavesTheRetainToTheCaller) {
    static const unsigned char bytes[4] = {1, 2, 3, 4};
    coretest::CountingOwner owner;
    LibraryRef library = new_dynamic_library();
    {
        FailingAllocation failing(1);
        EXPECT_THROW(PayloadBlockRef::adopt(bytes, sizeof bytes, &owner, coretest::counting_release, library),
                     std::bad_alloc);
        EXPECT_EQ(owner.releases.load(), 0);
        EXPECT_EQ(library->refcount.load(), 1u);
    }
    // The block is the one allocation: it carries the release and the library reference itself.
    {
        FailingAllocation failing(2);
        PayloadBlockRef block = PayloadBlockRef::adopt(bytes, sizeof bytes, &owner, coretest::counting_release,
                                                       library);
        EXPECT_FALSE(coretest::allocation_failed());
        EXPECT_EQ(library->refcount.load(), 2u);
    }
    EXPECT_EQ(owner.releases.load(), 1);
    EXPECT_EQ(library->refcount.load(), 1u);
}

}  // namespace
