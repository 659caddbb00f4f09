/*
 * Records the same simulated stream through the log writer, once raw and once in each text format,
 * then runs the converter tool on the raw file and requires its output to equal the logged text
 * byte for byte. The fixed clock and title give every run of LogSimulatedRun the same file name up
 * to its suffix, so each expected file can be named in advance. The buffer size must be the same
 * for the writer and the tool.
 */
#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using namespace logging;
using testsupport::ReadFileBytes;

constexpr uint32_t BufferSize = 2048;
constexpr uint64_t BufferWords = BufferSize / 4;
constexpr int BufferCount = 40;

// Logs the simulated board's stream as one run would, with a gap the board marked in buffer 7.
void LogSimulatedRun(uint8_t format, const std::string& title) {
    TWriterSettings settings;
    settings.LogFormat = format;
    TLogThread writer(settings, [] { return platform::TLocalTime{2025, 1, 1, 9, 5, 7, 0}; });
    writer.OpenLog(title);
    writer.Resume();
    boardsim::TStreamSettings stream;
    for (int buffer = 0; buffer < BufferCount; ++buffer) {
        platform::TDMABuffer data = platform::TDMABuffer::Allocate(BufferSize);
        auto* words = reinterpret_cast<uint32_t*>(data.data());
        // The stream continues across buffers: buffer 7 starts at word 7 * 512 = 3584.
        boardsim::GenerateStream(stream, buffer * BufferWords, words, BufferWords);
        if (buffer == 7) {
            // Overwrites an even-odd pair of words, 3684 and 3685 of the stream.
            words[100] = words[101] = boardsim::INVALID_WORD_FLAG | 1234;
        }
        writer.PushBuffer(std::move(data));
    }
}

using ConvertedSimulatedRunTest = testsupport::TempDirectoryTest;

TEST_F(ConvertedSimulatedRunTest, RawLogConvertsToTheTextLogOfTheSameRun) {
    LogSimulatedRun(lfRaw, "sim");
    const std::string raw = "20250101_090507 sim Raw.bin";
    struct TCase {
        const char* Name;
        uint8_t Format;
    };
    for (TCase test :
         {TCase{"single", lfSingleCsv}, TCase{"all", lfAllCsv}, TCase{"clear", lfClearAllText}}) {
        SCOPED_TRACE(test.Name);
        LogSimulatedRun(test.Format, "sim");
        tooltest::TToolRun run = tooltest::RunTool(
            {"--buffer-size", std::to_string(BufferSize), test.Name, raw, "converted"});
        ASSERT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_TRUE(ReadFileBytes("converted") ==
                    ReadFileBytes("20250101_090507 sim" + std::string(LogFileSuffix(test.Format))));
        // The tool runs without --force, so a leftover file would make the next case fail.
        std::remove("converted");
    }
}

} // namespace
