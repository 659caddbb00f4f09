#pragma once
// Helpers shared by the log thread tests.

#include "logging/log_thread.h"
#include "platform/dma_buffer.h"
#include "platform/local_time.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/recording_target.h"
#include "tests/support/temp_directory.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/resource.h>

namespace logtest {

// 9:05:07 on 1 January 2025: every field short of its width, so lost zeros would show.
constexpr platform::TLocalTime FixedTime{2025, 1, 1, 9, 5, 7, 0};
constexpr const char* FixedStamp = "20250101_090507 ";

// A buffer whose bytes differ from those of every other seed, so a lost, repeated or reordered
// buffer shows in the file.
platform::TDMABuffer PatternBuffer(std::size_t size, uint32_t seed);
std::string BytesOf(const platform::TDMABuffer& buffer);

using testsupport::TFileSizeLimit;

// Each test in its own working directory, with a recording window.
class LogThreadTest : public testsupport::TempDirectoryTest {
protected:
    // A log thread as the acquisition thread makes it: window set, log opened, still suspended.
    // The writer looks for work every `pollPeriod`.
    std::unique_ptr<logging::TLogThread>
    MakeLogThread(uint8_t logFormat, const std::string& title = "62500 Hz @ 1",
                  std::chrono::nanoseconds pollPeriod = std::chrono::milliseconds(10));

    testsupport::TRecordingTarget Window;
};

} // namespace logtest
