// What a run tells the user when it does not simply record: Stop never hangs, lost samples and a
// silent board are reported, a run that can no longer record ends, a log is never replaced and
// a missing real-time priority is said. Through run control, on the simulated board, with the
// fake window handling the worker threads' messages as the real one does.

#include "acquisition/data_thread.h"
#include "acquisition/run_control.h"
#include "board/bremlo.h"
#include "boardsim/boardsim_control.h"
#include "fake_window.h"
#include "logging/log_file.h"
#include "platform/thread.h"
#include "tests/support/board_stream_log.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/no_raised_priority.h"
#include "tests/support/taken_log_names.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <thread>

#include <sys/resource.h>

using testing::ElementsAreArray;

namespace {

using namespace std::chrono_literals;

constexpr uint32_t TransferBytes = 30720;
constexpr uint32_t TransferWords = TransferBytes / 4;
// Only a hung test reaches it: the runs here report within a few seconds.
constexpr auto HungBound = 20s;

const std::string PriorityLine = testsupport::NoRealtimePriorityLine();

// Holds the acquisition thread at its next PIO_DMAPiongIn until released: the board's clock
// runs on meanwhile, and no read waits for its words. The state is shared with the board's
// callback, which may still be leaving it (or be called once more) when the hold is destroyed.
class TIssueHold {
public:
    TIssueHold() : FState(std::make_shared<TState>()) {
        boardsim::OnIssue([state = FState](int64_t) {
            std::unique_lock lock(state->Mutex);
            if (state->Released)
                return;
            state->Held = true;
            state->Changed.notify_all();
            state->Changed.wait(lock, [&] { return state->Released; });
        });
    }
    ~TIssueHold() {
        Release();
        boardsim::OnIssue(nullptr);
    }
    bool WaitUntilHeld() {
        std::unique_lock lock(FState->Mutex);
        return FState->Changed.wait_for(lock, HungBound, [&] { return FState->Held; });
    }
    void Release() {
        std::lock_guard lock(FState->Mutex);
        FState->Released = true;
        FState->Changed.notify_all();
    }

private:
    struct TState {
        std::mutex Mutex;
        std::condition_variable Changed;
        bool Held = false;
        bool Released = false;
    };
    std::shared_ptr<TState> FState;
};

class RunReportsTest : public testsupport::TempDirectoryTest {
protected:
    void SetUp() override {
        boardsim::Reset();
        // A quarter second of FIFO: on a loaded machine (sanitizers, parallel tests) the
        // simulated DMA's own scheduling would otherwise lose samples, and add lines, in runs
        // that are about something else.
        boardsim::SetFifoWords(1 << 20);
        FWindow.Messages.RunControl = &FControl;
    }
    void TearDown() override {
        if (FControl.HasDataThread() && FWindow.StopIsEnabled)
            FControl.StopButtonClick();
        boardsim::Reset();
    }

    bool PumpUntilMemo(const std::string& line) {
        return FWindow.PumpUntil([&] { return FWindow.MemoHas(line); });
    }
    bool PumpUntilMemoMatches(const std::string& pattern) {
        const std::regex expression(pattern);
        return FWindow.PumpUntil([&] {
            return std::any_of(FWindow.Memo.begin(), FWindow.Memo.end(), [&](const auto& line) {
                return std::regex_match(line, expression);
            });
        });
    }
    long Count(const std::string& line) const {
        return std::count(FWindow.Memo.begin(), FWindow.Memo.end(), line);
    }
    std::ptrdiff_t IndexOf(const std::string& line) const {
        return std::find(FWindow.Memo.begin(), FWindow.Memo.end(), line) - FWindow.Memo.begin();
    }
    // The memo after Go's own two lines, without the line a machine without real-time rights
    // adds to every run.
    std::vector<std::string> RunLines() const {
        std::vector<std::string> lines;
        for (std::size_t i = 2; i < FWindow.Memo.size(); ++i)
            if (FWindow.Memo[i] != PriorityLine)
                lines.push_back(FWindow.Memo[i]);
        return lines;
    }
    // The logs, without the run records beside them (checked by the run record tests).
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> logs;
        for (const std::string& name : testsupport::ListDirectory())
            if (!name.ends_with(".json"))
                logs.push_back(name);
        return logs;
    }

    TFakeWindow FWindow;
    acquisition::TRunControl FControl{FWindow};
};

// Checks a raw log against the board's stream: in order, nothing lost unless `gaps` says so,
// whole buffers but for a last one a stop ended (in the board's 8-byte units).
void ExpectRawLog(const std::string& name, uint64_t gaps = 0) {
    testsupport::ExpectLogIsBoardStream(name, {.Gaps = gaps});
}

// ---- Stop never hangs --------------------------------------------------------------------------

TEST_F(RunReportsTest, StopEndsARunWhoseThreadIssuedAReadAfterTheStopCommand) {
    FWindow.Format = 0;
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 3; }));

    // The interleaving: the thread holds only completed reads when the stop command comes,
    // and issues its next reads after it, to an engine that will not start again; Stop asks
    // for the end only once the thread waits on one of them.
    TIssueHold hold;
    ASSERT_TRUE(hold.WaitUntilHeld());
    ASSERT_TRUE(FWindow.PumpUntil([] { return boardsim::PendingReads(0) == 0; }));
    bool interleaved = false;
    boardsim::OnDMACommand([&](int64_t, uint8_t command) {
        if (command != 0x10)
            return;
        hold.Release();
        interleaved = boardsim::WaitUntilPending(0, 4, HungBound);
    });
    // A hung Stop fails the test instead of hanging it: a board reset completes the reads.
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopReturned = false;
    bool rescued = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!stopped.wait_for(lock, HungBound, [&] { return stopReturned; })) {
            rescued = true;
            BRD_Reset(0);
        }
    });
    const std::size_t abandonedBefore = acquisition::AbandonedTransferCount();

    FControl.StopButtonClick();
    {
        std::lock_guard lock(mutex);
        stopReturned = true;
    }
    stopped.notify_all();
    watchdog.join();
    boardsim::OnDMACommand(nullptr);

    EXPECT_TRUE(interleaved);
    EXPECT_FALSE(rescued) << "Stop waited for a read that nothing would complete";
    EXPECT_EQ(Count("Worker thread was stopped."), 1);
    EXPECT_EQ(FWindow.Memo.back(), "Done.");
    EXPECT_EQ(FWindow.IdleCount, 1);
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_EQ(boardsim::PendingReads(0), 0u);
    EXPECT_EQ(acquisition::AbandonedTransferCount(), abandonedBefore);
    ASSERT_EQ(LogFiles().size(), 1u);
    ExpectRawLog(LogFiles().front());
}

// ---- Lost samples ------------------------------------------------------------------------------

std::string Seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

TEST_F(RunReportsTest, GapsAreReportedFirstAsTheyAreWrittenThenInTotal) {
    // The thread held twice for long enough that the board's FIFO overflows.
    constexpr uint64_t FifoWords = 65536;
    boardsim::SetFifoWords(FifoWords);
    FWindow.Format = 0;
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 3; }));
    for (int gap = 0; gap < 2; ++gap) {
        TIssueHold hold;
        ASSERT_TRUE(hold.WaitUntilHeld());
        // The reads in flight fill, then more words than the FIFO holds find no read waiting.
        const uint64_t produced = boardsim::BoardState(0).ProducedWords;
        ASSERT_TRUE(
            boardsim::WaitUntilProduced(0, produced + 5 * TransferWords + FifoWords, HungBound));
        hold.Release();
        if (gap == 0) {
            // Said as soon as it is written, while the run goes on.
            ASSERT_TRUE(PumpUntilMemoMatches("Samples lost: [0-9]+ words in a gap at [0-9.]+ s "
                                             "into the run\\."));
            EXPECT_TRUE(FWindow.StopIsEnabled);
        }
    }
    const std::size_t depths = FWindow.Depths.size();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= depths + 6; }));
    FControl.StopButtonClick();

    // The log: the board's stream with two marked gaps. The first gap's place and size, as the
    // board marked them, give the line.
    ASSERT_EQ(LogFiles().size(), 1u);
    const std::string bytes = testsupport::ReadFileBytes(LogFiles().front());
    boardsim::TStreamVerifier verifier(boardsim::TStreamSettings{});
    verifier.Feed(bytes.data(), bytes.size());
    ExpectRawLog(LogFiles().front(), verifier.Gaps());
    const auto* words = reinterpret_cast<const uint32_t*>(bytes.data());
    std::size_t first = 0;
    while (first < bytes.size() / 4 && (words[first] & 0x80000000u) == 0)
        ++first;
    ASSERT_LT(first, bytes.size() / 4);
    const uint64_t firstLost = words[first] & 0x7FFFFFFFu;
    const std::string firstLine = "Samples lost: " + std::to_string(firstLost) +
                                  " words in a gap at " + Seconds(first / 1e6) + " s into the run.";
    // The board decides what it marks; the log says how many gaps and words.
    ASSERT_GE(verifier.Gaps(), 1u);
    const std::string totals = "Samples lost in this run: " + std::to_string(verifier.LostWords()) +
                               " words in " + std::to_string(verifier.Gaps()) +
                               (verifier.Gaps() == 1 ? " gap." : " gaps.");

    EXPECT_EQ(Count(firstLine), 1) << testing::PrintToString(FWindow.Memo);
    EXPECT_EQ(Count(totals), 1) << testing::PrintToString(FWindow.Memo);
    EXPECT_LT(IndexOf(firstLine), IndexOf(totals));
    EXPECT_LT(IndexOf(totals), IndexOf("Worker thread was stopped."));
    EXPECT_EQ(FWindow.Memo.back(), "Done.");

    const logging::TRunCounters* counters = FControl.Counters();
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->Gaps.load(), verifier.Gaps());
    EXPECT_EQ(counters->InvalidWords.load(), 2 * verifier.Gaps()); // one marker pair each
    EXPECT_EQ(counters->Words.load(), bytes.size() / 4);
    // Whole buffers, and a last one the stop may have ended in part.
    EXPECT_EQ(counters->Buffers.load(), (bytes.size() + TransferBytes - 1) / TransferBytes);
    EXPECT_EQ(counters->BytesWritten.load(), bytes.size());
    EXPECT_FALSE(counters->WriteFailed.load());

    // Losses as samples, in the record too: what the board itself counts as lost, not the
    // marker words.
    const uint64_t boardLost = boardsim::BoardState(0).LostWords;
    EXPECT_EQ(verifier.LostWords(), boardLost);
    ASSERT_TRUE(FControl.LastRunRecord());
    const logging::TRunRecord& record = *FControl.LastRunRecord();
    EXPECT_EQ(record.LostWords, boardLost);
    EXPECT_FALSE(record.LostWordsLowerBound);
    EXPECT_EQ(record.InvalidWords, 2 * verifier.Gaps());
    ASSERT_TRUE(record.FirstGapWord);
    EXPECT_EQ(*record.FirstGapWord, first);
    ASSERT_TRUE(FControl.LastRun());
    EXPECT_EQ(FControl.LastRun()->LostWords, boardLost);
}

TEST_F(RunReportsTest, RunWithoutGapsAddsNoLine) {
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 6; }));
    FControl.StopButtonClick();

    EXPECT_THAT(RunLines(), ElementsAreArray({"Worker thread was stopped.", "Done."}));
    ASSERT_NE(FControl.Counters(), nullptr);
    EXPECT_EQ(FControl.Counters()->Gaps.load(), 0u);
    EXPECT_GT(FControl.Counters()->Words.load(), 0u);
}

// ---- A board that delivers nothing -------------------------------------------------------------

TEST_F(RunReportsTest, SilentBoardIsReportedOncePerSilence) {
    const std::string line = "No data has arrived from the board for 3 s.";
    // The silence goes on past its line for several of the thread's 100 ms wait slices, as
    // the board's own clock measures them: at 10 sweeps a second it makes 160 words in that
    // half second, far from filling a read, and no line more comes.
    const auto silenceGoesOn = [&](long lines) {
        ASSERT_NE(FControl.Counters(), nullptr);
        ADC_SetRate(0, 0, 10);
        const uint64_t produced = boardsim::BoardState(0).ProducedWords;
        ASSERT_TRUE(boardsim::WaitUntilProduced(0, produced + 80, HungBound));
        ADC_SetRate(0, 0, 0);
        FWindow.ProcessMessages(0ms);
        EXPECT_EQ(FControl.Counters()->NoDataReports.load(), static_cast<uint64_t>(lines));
        EXPECT_EQ(Count(line), lines);
    };
    FWindow.Format = 0;
    FWindow.Rate = "0";
    FControl.GoButtonClick();
    ASSERT_TRUE(PumpUntilMemo(line));
    ASSERT_NO_FATAL_FAILURE(silenceGoesOn(1));
    // The run goes on; the user decides.
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_TRUE(FControl.HasDataThread());

    // Data flows for a while, then stops again: one more line.
    ADC_SetRate(0, 0, 62500);
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 6; }));
    EXPECT_EQ(Count(line), 1);
    ADC_SetRate(0, 0, 0);
    ASSERT_TRUE(FWindow.PumpUntil([&] { return Count(line) == 2; }));
    ASSERT_NO_FATAL_FAILURE(silenceGoesOn(2));
    FControl.StopButtonClick();

    EXPECT_EQ(Count(line), 2);
    EXPECT_EQ(FControl.Counters()->NoDataReports.load(), 2u);
    EXPECT_EQ(FWindow.Memo.back(), "Done.");
}

struct TNoDataCase {
    uint32_t DMADataSize;
    double WordsPerSecond;
    int64_t Seconds;
};

// Test names show the case, not the struct's bytes (its padding would change them per build).
void PrintTo(const TNoDataCase& c, std::ostream* out) {
    *out << c.DMADataSize << " bytes at " << c.WordsPerSecond << " words per s";
}

class NoDataTimeoutTest : public testing::TestWithParam<TNoDataCase> {};

TEST_P(NoDataTimeoutTest, SeveralBufferTimesAndNeverBelowThreeSeconds) {
    EXPECT_EQ(
        acquisition::TDataThread::NoDataTimeout(GetParam().DMADataSize, GetParam().WordsPerSecond)
            .count(),
        GetParam().Seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, NoDataTimeoutTest,
    testing::Values(TNoDataCase{30720, 1e6, 3},         // 7.68 ms a buffer
                    TNoDataCase{30720, 1000, 31},       // 7.68 s a buffer, four of them
                    TNoDataCase{30720, 0, 3},           // never fills one
                    TNoDataCase{30720, -80, 3},         // -5 Hz on 16 channels
                    TNoDataCase{30720, 0.016, 1920000}, // 0.001 Hz: 5.5 days a buffer
                    TNoDataCase{30720, std::numeric_limits<double>::quiet_NaN(), 3}));

// ---- No log is ever replaced -------------------------------------------------------------------

TEST_F(RunReportsTest, TwoRunsInOneSecondKeepBothLogs) {
    FWindow.Format = 0;
    const auto newFile = [&](const std::vector<std::string>& before) {
        std::vector<std::string> added;
        for (const auto& name : LogFiles())
            if (std::find(before.begin(), before.end(), name) == before.end())
                added.push_back(name);
        EXPECT_EQ(added.size(), 1u) << testing::PrintToString(added);
        return added.empty() ? std::string() : added.front();
    };
    auto before = LogFiles();
    FControl.GoButtonClick();
    // A buffer pushed: a depth above 0 (the run also posts its empty queue first).
    ASSERT_TRUE(FWindow.PumpUntil([&] {
        return std::any_of(FWindow.Depths.begin(), FWindow.Depths.end(),
                           [](int32_t depth) { return depth > 0; });
    }));
    FControl.StopButtonClick();
    const std::string first = newFile(before);
    const std::string firstBytes = testsupport::ReadFileBytes(first);
    // Whatever second the next Go falls in, a run of that second has its log there already.
    const std::vector<std::string> taken =
        testsupport::TakeLogNamesAhead("62500 Hz @ 1 Raw.bin", firstBytes);

    before = LogFiles();
    FControl.GoButtonClick();
    FControl.StopButtonClick();
    const std::string second = newFile(before);
    EXPECT_THAT(second, testing::EndsWith(" 62500 Hz @ 1 (2) Raw.bin"));
    EXPECT_EQ(testsupport::ReadFileBytes(first), firstBytes) << first;
    ExpectRawLog(first);
    for (const std::string& name : taken)
        EXPECT_EQ(testsupport::ReadFileBytes(name), firstBytes) << name;
    // Go then Stop at once: what little the board delivered, in its 8-byte units.
    EXPECT_EQ(testsupport::ReadFileBytes(second).size() % 8, 0u);
}

// ---- No real-time priority ---------------------------------------------------------------------

TEST_F(RunReportsTest, RunWithoutRealTimePrioritySaysSoOnce) {
    const testsupport::TNoRaisedPriority noRight;
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 3; }));
    FControl.StopButtonClick();

    EXPECT_EQ(Count(PriorityLine), 1);
    EXPECT_LT(IndexOf(PriorityLine), IndexOf("Worker thread was stopped."));
    ASSERT_NE(FControl.Counters(), nullptr);
    EXPECT_FALSE(FControl.Counters()->Realtime.load());
}

TEST_F(RunReportsTest, RunWithRealTimePriorityAddsNoLine) {
    if (!testsupport::MachineGrantsRealTime())
        GTEST_SKIP() << "this machine lets no thread of this process run under SCHED_FIFO";
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.PumpUntil([&] { return FWindow.Depths.size() >= 3; }));
    FControl.StopButtonClick();

    ASSERT_NE(FControl.Counters(), nullptr);
    EXPECT_TRUE(FControl.Counters()->Realtime.load());
    EXPECT_EQ(Count(PriorityLine), 0);
}

} // namespace
