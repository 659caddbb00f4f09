// A producer pushing as fast as it can while the writer drains; run under the thread sanitizer.

#include "log_test_helpers.h"

#include "logging/log_format_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace logtest {
namespace {

TEST_F(LogThreadTest, ProducerPushingThousandsOfBuffersWhileTheWriterDrains) {
    constexpr uint32_t BufferCount = 5000;
    constexpr std::size_t BufferSize = 256;
    std::string expected;
    // Made, fed and destroyed on a thread of its own, as the acquisition thread does.
    std::thread producer([&] {
        auto logThread = MakeLogThread(logging::lfRaw);
        logThread->Resume();
        for (uint32_t seed = 0; seed < BufferCount; ++seed) {
            expected += BytesOf(PatternBuffer(BufferSize, seed));
            // More than the queue holds: a push the full queue refuses (it keeps and posts
            // nothing) is made again once the writer has taken some.
            while (!logThread->PushBuffer(PatternBuffer(BufferSize, seed)))
                std::this_thread::yield();
        }
    });
    producer.join();

    EXPECT_EQ(testsupport::ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin"),
              expected);
    // One depth per push and one per pop, none for the destructor's wake-up.
    const std::vector<int32_t> depths = Window.Depths();
    EXPECT_EQ(depths.size(), 2 * BufferCount);
    ASSERT_TRUE(std::all_of(depths.begin(), depths.end(), [](int32_t depth) {
        return depth >= 0 && depth <= static_cast<int32_t>(BufferCount);
    }));
    // Each push raises the depth to some v and the pop that takes that buffer away leaves v - 1,
    // from empty to empty. Whatever order the two threads' messages arrive in, the count of each
    // depth v is then (pushes up to v) + (pushes up to v + 1): solving from v = 0 up, every
    // count of pushes is whole, none is left above the deepest depth, and they add up to all.
    std::vector<int64_t> seen(BufferCount + 2, 0);
    for (int32_t depth : depths)
        ++seen[static_cast<std::size_t>(depth)];
    int64_t pushesUpToHere = 0; // to depth v, starting with v = 0: none
    int64_t pushes = 0;
    for (std::size_t depth = 0; depth + 1 < seen.size(); ++depth) {
        const int64_t pushesUpToNext = seen[depth] - pushesUpToHere;
        ASSERT_GE(pushesUpToNext, 0) << "depth " << depth;
        pushes += pushesUpToNext;
        pushesUpToHere = pushesUpToNext;
    }
    EXPECT_EQ(pushesUpToHere, 0);
    EXPECT_EQ(pushes, 5000);
    EXPECT_TRUE(Window.StatusLines().empty());
}

} // namespace
} // namespace logtest
