/*
 * Tests that a TDMABuffer is the sole owner of a zero-filled block: moves pass the block on, also
 * to another thread, and a zero size or a refused allocation gives an empty buffer instead of an
 * exception. TCountingAllocator supplies the refusals through RefuseAfter. Two smaller parts
 * follow: the last error code, which each thread keeps for itself, and the local time, checked
 * against the system clock in several zones.
 */
#include "platform/dma_buffer.h"
#include "platform/last_error.h"
#include "platform/local_time.h"
#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

using platform::TDMABuffer;

// Checked at compile time: a copy would give one block two owners, each of which would free it.
static_assert(!std::is_copy_constructible_v<TDMABuffer>);
static_assert(!std::is_copy_assignable_v<TDMABuffer>);
// A move that cannot throw cannot leave a hand-over half done.
static_assert(std::is_nothrow_move_constructible_v<TDMABuffer>);
static_assert(std::is_nothrow_move_assignable_v<TDMABuffer>);

class DMABuffer : public ::testing::Test {};

TEST_F(DMABuffer, DefaultIsEmpty) {
    TDMABuffer buffer;
    EXPECT_FALSE(buffer);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(DMABuffer, AllocationIsZeroFilled) {
    for (std::size_t size :
         {std::size_t{8}, std::size_t{2048}, std::size_t{65536}, std::size_t{1} << 20}) {
        TDMABuffer buffer = TDMABuffer::Allocate(size);
        ASSERT_TRUE(buffer);
        // The size is the one asked for, not one rounded up to a page.
        ASSERT_EQ(buffer.size(), size);
        EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size,
                                [](uint8_t byte) { return byte == 0; }));
        buffer.data()[size - 1] = 0xAB; // the whole block is usable
    }
}

TEST_F(DMABuffer, ZeroSizeGivesAnEmptyBuffer) {
    TDMABuffer buffer = TDMABuffer::Allocate(0);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(DMABuffer, MoveHandsTheBlockOver) {
    TDMABuffer first = TDMABuffer::Allocate(64);
    first.data()[0] = 0x5A;
    uint8_t* block = first.data();

    TDMABuffer second(std::move(first));
    EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move): the hand-over is what is tested
    // The same address shows that the block itself moved and was not copied.
    EXPECT_EQ(second.data(), block);
    EXPECT_EQ(second.size(), 64u);

    TDMABuffer third;
    third = std::move(second);
    EXPECT_FALSE(second); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(third.data(), block);
    EXPECT_EQ(third.data()[0], 0x5A);

    // Assigning over a buffer frees the old block (the sanitizer build sees any leak).
    third = TDMABuffer::Allocate(32);
    EXPECT_EQ(third.size(), 32u);
    third.reset();
    EXPECT_FALSE(third);
    EXPECT_EQ(third.size(), 0u);
}

TEST_F(DMABuffer, HandOverToAnotherThreadWhichFreesIt) {
    TDMABuffer buffer = TDMABuffer::Allocate(4096);
    buffer.data()[100] = 7;
    int seen = 0;
    // The move happens while the lambda is built, on this thread, so buffer is already empty when
    // the writer starts. The lambda is mutable because reset changes the captured buffer.
    std::thread writer([owned = std::move(buffer), &seen]() mutable {
        seen = owned.data()[100];
        owned.reset();
    });
    // The join also makes the plain int seen readable here without a lock.
    writer.join();
    EXPECT_FALSE(buffer); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(seen, 7);
}

TEST_F(DMABuffer, RefusedAllocationGivesAnEmptyBuffer) {
    testsupport::TCountingAllocator allocator;
    // The first two allocations succeed and the later ones are refused, so a and b hold blocks
    // while c and d are empty.
    allocator.RefuseAfter(2);
    TDMABuffer a = TDMABuffer::Allocate(16, allocator);
    TDMABuffer b = TDMABuffer::Allocate(16, allocator);
    TDMABuffer c = TDMABuffer::Allocate(16, allocator);
    TDMABuffer d = TDMABuffer::Allocate(16, allocator);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_FALSE(d);

    testsupport::TCountingAllocator refusing;
    refusing.RefuseAfter(0);
    EXPECT_FALSE(TDMABuffer::Allocate(16, refusing));

    testsupport::TCountingAllocator unlimited;
    EXPECT_TRUE(TDMABuffer::Allocate(16, unlimited));
    EXPECT_TRUE(TDMABuffer::Allocate(16, unlimited));
}

TEST_F(DMABuffer, AllocatorSeesEveryThreadsAllocations) {
    testsupport::TCountingAllocator allocator;
    allocator.RefuseAfter(100);
    std::atomic<int> succeeded{0};
    // Each buffer is a temporary, gone before the next attempt. The limit therefore counts
    // allocations made, not blocks held: 2 x 80 = 160 attempts give exactly 100 successes.
    auto allocateMany = [&] {
        for (int i = 0; i < 80; ++i)
            if (TDMABuffer::Allocate(8, allocator))
                ++succeeded;
    };
    std::thread first(allocateMany), second(allocateMany);
    first.join();
    second.join();
    EXPECT_EQ(succeeded.load(), 100);
}

TEST(LastError, IsPerThread) {
    platform::SetLastErrorCode(995);
    // Starts at 1 so that the 0 expected later must have been read by the thread.
    uint32_t seenElsewhere = 1;
    std::thread other([&] {
        seenElsewhere = platform::GetLastErrorCode();
        platform::SetLastErrorCode(31);
    });
    other.join();
    EXPECT_EQ(seenElsewhere, 0u);
    EXPECT_EQ(platform::GetLastErrorCode(), 995u);
    // Clears the code so that 995 does not stay behind on this thread.
    platform::SetLastErrorCode(0);
    EXPECT_EQ(platform::GetLastErrorCode(), 0u);
}

// The clock the code reads, read before and after it: the local time it gives names an instant
// between the two, to the millisecond, with the offset from UTC of that instant; in the
// machine's own zone and in zones east and west of UTC by odd amounts.
TEST(LocalTime, MatchesTheSystemsLocalTime) {
    using std::chrono::system_clock;
    // Cuts to whole milliseconds. Both bounds are cut the same way, so a time cut to its
    // millisecond falls between them.
    const auto milliseconds = [](system_clock::time_point time) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch())
            .count();
    };
    const char* const machineZone = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate what getenv returned. Afterwards
    // machineZone serves only to tell whether TZ was set.
    const std::string machine = machineZone ? machineZone : "";
    struct TZone {
        const char* Name; // nullptr: the machine's own
        int Offset;       // seconds east of UTC, where known
    };
    // The machine's zone comes first, before TZ is overwritten. POSIX counts offsets west of UTC
    // as positive, hence the opposite signs: -5:45 is 20700 seconds east, 3:30 is -12600.
    for (const TZone zone : {TZone{nullptr, 0}, TZone{"<+0545>-5:45", 5 * 3600 + 45 * 60},
                             TZone{"<-0330>3:30", -(3 * 3600 + 30 * 60)}}) {
        SCOPED_TRACE(zone.Name ? zone.Name : "the machine's zone");
        if (zone.Name)
            setenv("TZ", zone.Name, 1);
        // Makes the C library take up the changed TZ, which localtime_r need not do by itself.
        tzset();
        const long long before = milliseconds(system_clock::now());
        const platform::TLocalTime now = platform::GetLocalTime();
        const long long after = milliseconds(system_clock::now());

        EXPECT_GE(now.Milliseconds, 0);
        EXPECT_LE(now.Milliseconds, 999);
        std::tm fields{};
        fields.tm_year = now.Year - 1900;
        fields.tm_mon = now.Month - 1;
        fields.tm_mday = now.Day;
        fields.tm_hour = now.Hour;
        fields.tm_min = now.Minute;
        fields.tm_sec = now.Second;
        // timegm reads the fields as if they were UTC, so the offset is taken off: 12:00:00 at
        // 20700 seconds east is 06:15:00 UTC.
        const long long named =
            (static_cast<long long>(timegm(&fields)) - now.UtcOffsetSeconds) * 1000 +
            now.Milliseconds;
        EXPECT_GE(named, before);
        EXPECT_LE(named, after);
        if (zone.Name) {
            EXPECT_EQ(now.UtcOffsetSeconds, zone.Offset);
        } else {
            // Asks for the offset at the named instant itself, so summer time is judged for that
            // moment.
            const std::time_t second = static_cast<std::time_t>(named / 1000);
            std::tm local{};
            localtime_r(&second, &local);
            EXPECT_EQ(now.UtcOffsetSeconds, local.tm_gmtoff);
        }
    }
    // An empty TZ is not the same as none, so a variable that was unset is removed again. The loop
    // uses only EXPECT, as an ASSERT would return before this point and leave the zone changed for
    // later tests.
    if (machineZone)
        setenv("TZ", machine.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
