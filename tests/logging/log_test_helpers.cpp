/*
 * Produces numbered test data, its expected file content and a log thread ready to be fed. Tests
 * push PatternBuffer's buffers and compare the file with BytesOf.
 */
#include "log_test_helpers.h"

#include <gtest/gtest.h>

namespace logtest {

// The seed alone decides the bytes, so building a buffer again gives the same content.
platform::TDMABuffer PatternBuffer(std::size_t size, uint32_t seed) {
    platform::TDMABuffer buffer = platform::TDMABuffer::Allocate(size);
    uint32_t value = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        buffer.data()[i] = static_cast<uint8_t>(value >> 16);
    }
    // Sample words, none marked invalid (bit 31): lost samples would add their own lines.
    for (std::size_t i = 3; i < size; i += 4)
        buffer.data()[i] &= 0x7F;
    return buffer;
}

std::string BytesOf(const platform::TDMABuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// The window is set before the log is opened. If OpenLog throws, the unique_ptr destroys the
// thread.
std::unique_ptr<logging::TLogThread>
LogThreadTest::MakeLogThread(uint8_t logFormat, const std::string& title,
                             std::chrono::nanoseconds pollPeriod) {
    logging::TWriterSettings settings;
    settings.LogFormat = logFormat;
    settings.PollPeriod = pollPeriod;
    auto thread = std::make_unique<logging::TLogThread>(settings, [] { return FixedTime; });
    thread->FWindow = Window.Handle();
    thread->OpenLog(title);
    return thread;
}

} // namespace logtest
