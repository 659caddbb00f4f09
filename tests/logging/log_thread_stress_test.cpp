// A producer pushing as fast as it can while the writer drains; run under the thread sanitizer.

#include "log_test_helpers.h"

#include "logging/log_format_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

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
            platform::TDMABuffer buffer = PatternBuffer(BufferSize, seed);
            expected += BytesOf(buffer);
            logThread->PushBuffer(std::move(buffer));
        }
    });
    producer.join();

    EXPECT_EQ(testsupport::ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin"),
              expected);
    // One depth per push and one per pop, none for the destructor's wake-up.
    const std::vector<int32_t> depths = Window.Depths();
    EXPECT_EQ(depths.size(), 2 * BufferCount);
    EXPECT_TRUE(std::all_of(depths.begin(), depths.end(), [](int32_t depth) {
        return depth >= 0 && depth <= static_cast<int32_t>(BufferCount);
    }));
    EXPECT_TRUE(Window.StatusLines().empty());
}

} // namespace
} // namespace logtest
