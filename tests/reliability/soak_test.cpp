// Paced runs through Go and Stop, checked against the board's stream: no word lost, none
// changed, no automatic halt. A short soak always, at a rate every build keeps; a long one at the
// board's top rate on request (README.md).

#include "log_check.h"
#include "run_harness.h"

#include "platform/convert.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace reliability {
namespace {

// 16 channels at 15.625 kHz each: 250 000 words, 1 MB, per second of board time. Every build
// keeps that pace in every format on a loaded machine (the slowest, all-channels CSV under
// ThreadSanitizer, converts some 3 million words/s), so a halt or a lost word here is the
// logger's fault, never the machine's. How fast the logger can go is measured in bench/
// (adlog-throughput at 16 x 250 kHz), not asserted here.
constexpr const char* SoakRate = "15625";
// The long soak's rate unless ADLOG_LONG_SOAK_RATE says otherwise: the board's top rate.
constexpr const char* LongSoakRate = "250000";
constexpr double ShortSoakSeconds = 3;
constexpr double LongSoakSeconds = 300;
// The simulated board's DMA runs on an ordinary thread. On a loaded machine (sanitizers, tests
// in parallel) that thread alone can miss the default FIFO's 8 ms at this rate, which says
// nothing about the logger, so the soaks give the board a quarter second of FIFO: loss then
// still shows a logger that falls behind.
constexpr uint64_t SoakFifoWords = 1 << 20;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct TSoakFormat {
    const char* Name;
    int32_t FormatItem;
    uint8_t LogFormat;
};

void PrintTo(const TSoakFormat& format, std::ostream* stream) {
    *stream << format.Name;
}

class SoakTest : public testsupport::TempDirectoryTest,
                 public testing::WithParamInterface<TSoakFormat> {
protected:
    // Records `seconds` of board time and checks the whole log. A long run is checked while it
    // is written and gives the checked disk space back as it goes.
    void Soak(const std::string& rate, double seconds, bool checkWhileRunning, uint64_t fifoWords) {
        boardsim::SetFifoWords(fifoWords);
        const TRunSetup setup{GetParam().FormatItem, rate, "16"};
        const boardsim::TStreamSettings stream = TRunHarness::StreamOf(setup);
        const auto target =
            static_cast<uint64_t>(seconds * platform::StrToFloat(rate) * stream.Channels);

        ASSERT_TRUE(FHarness.Go(setup));
        std::optional<TLogCheck> check;
        if (checkWhileRunning) {
            ASSERT_TRUE(FHarness.PumpUntil([&] { return LogFileOf(setup).has_value(); }));
            check.emplace(*LogFileOf(setup), GetParam().LogFormat, stream, true);
        }
        // Each buffer brings two depth messages, its push and its pop. Counting those rather than
        // asking the board keeps the test off the board's lock, which the time-critical threads
        // take. A halt or any other end of the run also ends the wait; the checks below tell.
        const std::size_t messages = 2 * ((target + TransferWords - 1) / TransferWords);
        ASSERT_TRUE(FHarness.Window.PumpUntil(
            [&] {
                if (check)
                    check->CheckNew();
                return FHarness.Window.Depths.size() >= messages || !FHarness.Window.StopIsEnabled;
            },
            std::chrono::seconds(static_cast<int64_t>(seconds)) + WaitBound));
        FHarness.Stop();
        FHarness.Window.ProcessMessages(std::chrono::milliseconds(0));

        const auto& window = FHarness.Window;
        EXPECT_EQ(window.MemoCount(HaltLine), 0);
        EXPECT_EQ(window.MemoCount("Worker thread was stopped."), 1)
            << testing::PrintToString(window.Memo);
        EXPECT_EQ(window.MemoCount("Done."), 1);
        const boardsim::TBoardState board = TRunHarness::Board();
        EXPECT_EQ(board.LostWords, 0u) << "the board lost words: the run fell behind it";
        EXPECT_EQ(board.PendingReads, 0u);

        const auto file = LogFileOf(setup);
        ASSERT_TRUE(file);
        if (!check)
            check.emplace(*file, GetParam().LogFormat, stream);
        ASSERT_TRUE(check->Finish()) << check->Error();
        EXPECT_EQ(check->LostWords(), 0u);
        // Every word the board delivered is in the log, and the board kept delivering.
        EXPECT_EQ(check->Words(), board.NextIndex);
        EXPECT_GE(check->Words(), target / 2);
        std::cout << "soak " << GetParam().Name << ": " << check->Words() << " words of " << target
                  << " wanted, " << check->Bytes() << " bytes of log, queue depth up to "
                  << *std::max_element(window.Depths.begin(), window.Depths.end()) << "\n";
    }

    TRunHarness FHarness;
};

TEST_P(SoakTest, ShortPacedRunLogsTheBoardStream) {
    Soak(SoakRate, ShortSoakSeconds, false, SoakFifoWords);
}

TEST_P(SoakTest, LongPacedRunLogsTheBoardStream) {
    if (Environment("ADLOG_LONG_SOAK").empty() || Environment("ADLOG_LONG_SOAK") == "0")
        GTEST_SKIP() << "set ADLOG_LONG_SOAK=1 to run (tests/reliability/README.md)";
    const std::string seconds = Environment("ADLOG_LONG_SOAK_SECONDS");
    const std::string rate = Environment("ADLOG_LONG_SOAK_RATE");
    const std::string fifo = Environment("ADLOG_LONG_SOAK_FIFO_WORDS");
    Soak(rate.empty() ? LongSoakRate : rate,
         seconds.empty() ? LongSoakSeconds : platform::StrToFloat(seconds), true,
         fifo.empty() ? SoakFifoWords : static_cast<uint64_t>(platform::StrToFloat(fifo)));
}

INSTANTIATE_TEST_SUITE_P(Formats, SoakTest,
                         testing::Values(TSoakFormat{"Raw", 0, logging::lfRaw},
                                         TSoakFormat{"AllChannelsCsv", 1, logging::lfAllCsv}),
                         [](const testing::TestParamInfo<TSoakFormat>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
} // namespace reliability
