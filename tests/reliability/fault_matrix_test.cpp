// Every fault a run can meet, through Go and Stop as the window drives them. After each one the
// program must go on working (the next Go records), nothing may hang, and every buffer the board
// completed before the fault must be in the file: a prefix of the board's stream, no gap.

#include "log_check.h"
#include "run_harness.h"

#include "acquisition/data_thread.h"
#include "logging/log_file.h"
#include "logging/log_format.h"
#include "logread/raw_scan.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include <sys/resource.h>
#include <sys/stat.h>

namespace reliability {
namespace {

using testsupport::TFileSizeLimit;

// What the faulted run left for the checks.
struct TFaultRun {
    TRunSetup Setup;
    // The run was handed on to the next Go instead of ending here.
    bool LeftToNextGo = false;
    std::optional<uint64_t> ExactBuffers;  // when only the run itself can tell
    std::filesystem::path Directory = "."; // where its log is
    std::unique_ptr<testsupport::TSmallFileSystem> Disk;
    // Issues of the acquisition thread seen by a fault that holds it at some of them.
    std::shared_ptr<std::atomic<int>> Issues = std::make_shared<std::atomic<int>>(0);
};

// What the board itself says of the faulted run: the words it delivered, and those it dropped
// and marked (one marker pair per gap here), counted by its own code rather than the gap rule
// the writer and the readers share.
struct TBoardCount {
    uint64_t Delivered = 0;
    uint64_t LostWords = 0;
    uint64_t Gaps = 0;
};

enum class TLogOutcome {
    NoFile,       // no log file was made
    Empty,        // a file with nothing in it
    AllDelivered, // every word the board delivered, at least Buffers buffers
    Buffers,      // exactly Buffers buffers of the stream
    WholeBuffers, // a whole number of buffers of the stream, at least Buffers
};

using TProvoke = void (*)(TRunHarness&, TFaultRun&, uint32_t code);

struct TFaultCase {
    const char* Name;
    TRunSetup Setup;
    TProvoke Provoke;
    uint32_t Code;
    // Each matches a memo line of the faulted run (whole line, ECMAScript regex).
    std::vector<std::string> Memo;
    TLogOutcome Log;
    uint64_t Buffers = 0;
    bool Halts = false;
    // The run ends by itself, without Stop, once: then Memo is exactly the memo's lines after
    // Go's own two (the real-time priority line aside), in order, and Stop finds nothing to do.
    bool EndsItself = false;
    bool LosesSamples = false; // the board drops samples, and marks them
};

void PrintTo(const TFaultCase& fault, std::ostream* stream) {
    *stream << fault.Name;
}

// ---- The faults -----------------------------------------------------------------------------

void DeviceHandleFails(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::FailDeviceHandle(code);
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntil([&] { return !harness.Run.HasDataThread(); }));
    boardsim::FailDeviceHandle(0);
}

void CompletionWarns(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::FailCompletionAt(3, code);
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(6));
    harness.Stop();
}

void CompletionFails(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::FailCompletionAt(3, code);
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntil([&] { return !harness.Run.HasDataThread(); }));
}

void IssueRefused(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(3));
    boardsim::ForceResult("PIO_DMAPiongIn", code);
    ASSERT_TRUE(harness.PumpUntilMemo("Worker thread exiting with [0-9]+\\."));
    boardsim::ClearForcedResult("PIO_DMAPiongIn");
    harness.Stop();
}

void RemoveWorkingDirectory(TRunHarness& harness, TFaultRun& run, const std::string& name) {
    const auto home = std::filesystem::current_path();
    std::filesystem::create_directory(name);
    std::filesystem::current_path(name);
    std::filesystem::remove(home / name);
    const bool started = harness.Go(run.Setup);
    const bool ended = harness.PumpUntil([&] { return !harness.Run.HasDataThread(); });
    std::filesystem::current_path(home);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended);
}

void WorkingDirectoryRemoved(TRunHarness& harness, TFaultRun& run, uint32_t) {
    RemoveWorkingDirectory(harness, run, "removed");
}

// A folder's name is the system's bytes, here UTF-8: the line passes them on unchanged.
void NonAsciiWorkingDirectoryRemoved(TRunHarness& harness, TFaultRun& run, uint32_t) {
    RemoveWorkingDirectory(harness, run,
                           "Gr\xC3\xBC\xC3\x9F"
                           "e");
}

void LogNameTakenByPipe(TRunHarness& harness, TFaultRun& run, uint32_t) {
    // The name carries the time of the open, so every name the next half minute can give is
    // taken by a FIFO. A taken name is passed over, never opened: the run records into the
    // first free numbered name, and the FIFOs stay as they were.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> fifos;
    for (std::time_t second = now; second < now + 30; ++second) {
        std::tm fields{};
        localtime_r(&second, &fields);
        const platform::TLocalTime time{fields.tm_year + 1900,
                                        fields.tm_mon + 1,
                                        fields.tm_mday,
                                        fields.tm_hour,
                                        fields.tm_min,
                                        fields.tm_sec,
                                        0};
        fifos.push_back(logging::LogTimeStamp(time) + TRunHarness::TitleOf(run.Setup) +
                        std::string(logging::LogFileSuffix(logging::lfRaw)));
        ASSERT_EQ(mkfifo(fifos.back().c_str(), 0644), 0) << fifos.back();
    }
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(3));
    harness.Stop();
    for (const std::string& fifo : fifos)
        EXPECT_TRUE(std::filesystem::is_fifo(fifo)) << fifo;
    const std::string numbered = TRunHarness::TitleOf(run.Setup) + " (2)" + SuffixOf(0);
    const auto files = RegularFiles();
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [&](const std::string& name) {
                                return name.size() == 16 + numbered.size() &&
                                       name.compare(16, numbered.size(), numbered) == 0;
                            }),
              1)
        << testing::PrintToString(files);
}

void HeaderDoesNotFit(TRunHarness& harness, TFaultRun& run, uint32_t) {
    {
        TFileSizeLimit limit(16);
        ASSERT_TRUE(harness.Go(run.Setup));
        ASSERT_TRUE(harness.PumpUntilMemo("Stream write error"));
    }
    harness.Stop();
}

void DiskFillsUp(TRunHarness& harness, TFaultRun& run, uint32_t) {
    // The writer stops at the limit, and the window ends the run right after its line.
    TFileSizeLimit limit(10 * TransferBytes + 1000);
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntil([&] { return !harness.Run.HasDataThread(); }));
}

void DiskReallyFills(TRunHarness& harness, TFaultRun& run, uint32_t) {
    // A disk of a megabyte that the log fills: the write fails with ENOSPC. The record's room
    // was set aside at the start, so the record still tells why the run ended.
    run.Disk = std::make_unique<testsupport::TSmallFileSystem>(1 << 20, "small disk");
    if (!run.Disk->Mounted())
        GTEST_SKIP() << run.Disk->Why();
    const auto home = std::filesystem::current_path();
    std::filesystem::current_path(run.Disk->Path());
    const bool started = harness.Go(run.Setup);
    const bool ended = harness.PumpUntil([&] { return !harness.Run.HasDataThread(); });
    std::filesystem::current_path(home);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended);
    run.Directory = run.Disk->Path();

    const auto log = LogFileOf(run.Setup, run.Directory);
    ASSERT_TRUE(log) << testing::PrintToString(RegularFiles(run.Directory));
    std::ifstream in(log->string() + ".json", std::ios::binary);
    const auto record = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(record.is_object()) << "no readable record beside " << *log;
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["reason"], "Cannot write file " + log->filename().string() +
                                    ": No space left on device. Logging stopped.");
    EXPECT_EQ(record["bytes"], std::filesystem::file_size(*log));
}

void GoStopCommandFails(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::ForceDMACommandResult(0x10, code);
    EXPECT_FALSE(harness.Go(run.Setup));
    EXPECT_FALSE(harness.Run.HasDataThread());
    boardsim::ForceDMACommandResult(0x10, 0, /*stillPerform=*/true);
}

void StopCommandFails(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(3));
    boardsim::ForceDMACommandResult(0x10, code);
    harness.Stop();
    ASSERT_TRUE(harness.Run.HasDataThread());

    // The stop words halted the sample clock: the reads it filled complete, the next waits for
    // good. Those must all reach the file before a Go resets the board under the run.
    const uint64_t buffersMade = TRunHarness::Board().ProducedWords / TransferWords;
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(buffersMade));
    run.ExactBuffers = buffersMade;

    // A Go whose own stop command fails leaves the run to the Go after it.
    EXPECT_FALSE(harness.Go(run.Setup));
    EXPECT_TRUE(harness.Run.HasDataThread());
    boardsim::ForceDMACommandResult(0x10, 0, /*stillPerform=*/true);
    run.LeftToNextGo = true;
}

void ClockNeverRuns(TRunHarness& harness, TFaultRun& run, uint32_t) {
    ASSERT_TRUE(harness.Go(run.Setup));
    // Four reads wait for a clock that never ticks; only Stop can complete them.
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, WaitBound));
    harness.Stop();
}

void StartCommandFails(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::ForceDMACommandResult(0x11, code);
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, WaitBound));
    boardsim::ForceDMACommandResult(0x11, 0, /*stillPerform=*/true);
    // With the DMA engine never started, the stop command answers 1229 ("nothing was
    // running"), which Stop reports as a failure: the run is left to the next Go.
    harness.Stop();
    EXPECT_TRUE(harness.Run.HasDataThread());
    run.LeftToNextGo = true;
}

void WindowClosedMidRun(TRunHarness& harness, TFaultRun& run, uint32_t) {
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(3));
    EXPECT_TRUE(harness.Run.CloseQuery());
    const boardsim::TBoardState board = TRunHarness::Board();
    EXPECT_FALSE(board.EngineRunning);
    EXPECT_FALSE(board.ClockRunning);
}

// The acquisition thread falls behind twice: held at two of its issues until the board's clock
// has made more than its FIFO holds beyond what its reads take, so that the board drops samples
// and marks the gap in the read issued then.
void FallsBehind(TRunHarness& harness, TFaultRun& run, uint32_t) {
    constexpr uint64_t Fifo = 8192;
    boardsim::SetFifoWords(Fifo);
    boardsim::OnIssue([issues = run.Issues](int64_t board) {
        const int issue = ++*issues;
        if (issue == 8 || issue == 14)
            boardsim::WaitUntilProduced(board, boardsim::BoardState(board).NextIndex + Fifo + 20000,
                                        WaitBound);
    });
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(18));
    harness.Stop();
    boardsim::OnIssue(nullptr);
    boardsim::SetFifoWords(1 << 20);
}

void WriterStalls(TRunHarness& harness, TFaultRun& run, uint32_t) {
    harness.Window.StallWriterUntilStop();
    ASSERT_TRUE(harness.Go(run.Setup));
    ASSERT_TRUE(harness.PumpUntilMemo("Done\\."));
}

// A board that delivers as fast as the loop reads fills the queue far quicker than the window
// drains its messages: the halt must still come before the queue is full.
void WriterStallsBehindAnUnthrottledBoard(TRunHarness& harness, TFaultRun& run, uint32_t code) {
    boardsim::SetUnthrottled(true);
    WriterStalls(harness, run, code);
    boardsim::SetUnthrottled(false);
}

// ---- The matrix ------------------------------------------------------------------------------

const TRunSetup Raw{0, "62500", "16"};
const TRunSetup AllCsv{1, "62500", "16"};
const TRunSetup RawFast{0, "250000", "16"};
const TRunSetup RawRateZero{0, "0", "16"};
// The run after the fault has a log name of its own.
const TRunSetup NextRun{0, "50000", "16"};

const std::string Stopped = "Worker thread was stopped\\.";
const std::string Done = "Done\\.";
const std::string Stamp = "[0-9]{8}_[0-9]{6} ";

const TFaultCase FaultCases[] = {
    {"DeviceHandle",
     Raw,
     DeviceHandleFails,
     6,
     {"Error 6 getting device handle\\.", Done},
     TLogOutcome::NoFile,
     0,
     false,
     /*EndsItself=*/true},
    {"CompletionCode18", Raw, CompletionWarns, 18, {Stopped, Done}, TLogOutcome::AllDelivered, 6},
    {"CompletionCode757", Raw, CompletionWarns, 757, {Stopped, Done}, TLogOutcome::AllDelivered, 6},
    {"CompletionCode5",
     Raw,
     CompletionFails,
     5,
     {"Worker thread exiting with 5\\.", Done},
     TLogOutcome::Buffers,
     2,
     false,
     /*EndsItself=*/true},
    {"CompletionWithoutCode",
     Raw,
     CompletionFails,
     0,
     {"Worker thread exiting with 31\\.", Done},
     TLogOutcome::Buffers,
     2,
     false,
     /*EndsItself=*/true},
    {"RefusedIssue",
     Raw,
     IssueRefused,
     87,
     {"Worker thread exiting with 87\\.", Done},
     TLogOutcome::AllDelivered,
     3},
    {"LogCreate",
     Raw,
     WorkingDirectoryRemoved,
     0,
     {"Cannot create file " + Stamp + "62500 Hz @ 1 Raw\\.bin",
      "No such file or directory \\(directory .*/removed \\(deleted\\)\\)\\.", Done},
     TLogOutcome::NoFile,
     0,
     false,
     /*EndsItself=*/true},
    {"LogCreateNonAscii",
     Raw,
     NonAsciiWorkingDirectoryRemoved,
     0,
     {"Cannot create file " + Stamp + "62500 Hz @ 1 Raw\\.bin",
      "No such file or directory \\(directory .*/Gr\xC3\xBC\xC3\x9F"
      "e \\(deleted\\)\\)\\.",
      Done},
     TLogOutcome::NoFile,
     0,
     false,
     /*EndsItself=*/true},
    {"LogNameTaken", Raw, LogNameTakenByPipe, 0, {Stopped, Done}, TLogOutcome::NoFile},
    {"LogHeader", AllCsv, HeaderDoesNotFit, 0, {"Stream write error", Done}, TLogOutcome::Empty},
    {"DiskFull",
     RawFast,
     DiskFillsUp,
     0,
     {"Cannot write file " + Stamp +
          "250000 Hz @ 1 Raw\\.bin: File too large\\. Logging stopped\\.",
      Stopped, Done},
     TLogOutcome::Buffers,
     10,
     false,
     /*EndsItself=*/true},
    {"DiskReallyFull",
     Raw,
     DiskReallyFills,
     0,
     {"Cannot write file " + Stamp +
          "62500 Hz @ 1 Raw\\.bin: No space left on device\\. Logging stopped\\.",
      Stopped, Done},
     TLogOutcome::WholeBuffers,
     1,
     false,
     /*EndsItself=*/true},
    {"GoStopCommand", Raw, GoStopCommandFails, 5, {"Error 5 stopping\\."}, TLogOutcome::NoFile},
    {"StopStopCommand", Raw, StopCommandFails, 31, {"Error 31 stopping\\."}, TLogOutcome::Buffers},
    {"StartCommand",
     Raw,
     StartCommandFails,
     31,
     {"Error 31 starting\\.", "Error 1229 stopping\\."},
     TLogOutcome::Empty},
    {"RateZero", RawRateZero, ClockNeverRuns, 0, {Stopped, Done}, TLogOutcome::Empty},
    {"CloseDuringRun", Raw, WindowClosedMidRun, 0, {Stopped, Done}, TLogOutcome::AllDelivered, 3},
    {"SlowWriterHalt",
     RawFast,
     WriterStalls,
     0,
     {"Logging too backed up, risk of memory overflow\\. Halting\\.", Stopped, Done},
     TLogOutcome::AllDelivered,
     256,
     /*Halts=*/true},
    {"UnthrottledSlowWriterHalt",
     Raw,
     WriterStallsBehindAnUnthrottledBoard,
     0,
     {"Logging too backed up, risk of memory overflow\\. Halting\\.", Stopped, Done},
     TLogOutcome::AllDelivered,
     256,
     /*Halts=*/true},
    {"FallsBehind",
     Raw,
     FallsBehind,
     0,
     {"Samples lost: [0-9]+ words in a gap at [0-9.]+ s into the run\\.",
      "Samples lost in this run: [0-9]+ words in [0-9]+ gaps\\.", Stopped, Done},
     TLogOutcome::AllDelivered,
     16,
     false,
     false,
     /*LosesSamples=*/true},
};

class FaultMatrixTest : public testsupport::TempDirectoryTest,
                        public testing::WithParamInterface<TFaultCase> {
protected:
    // Loss is not what these cases are about: a FIFO of a quarter second at the fastest rate
    // here keeps a loaded machine's scheduling of the simulated DMA out of the checks.
    void SetUp() override { boardsim::SetFifoWords(1 << 20); }

    // Checks the log of a run that has ended against the words the board delivered to it, and,
    // where the board's count of what it dropped is known, the writer's figures in the run
    // record and a reader's figures against that count.
    void ExpectLog(const TRunSetup& setup, TLogOutcome outcome, uint64_t buffers,
                   const TBoardCount& board, bool losesSamples = false, bool boardCounted = true,
                   const std::filesystem::path& directory = ".") {
        const uint64_t delivered = board.Delivered;
        const auto file = LogFileOf(setup, directory);
        if (outcome == TLogOutcome::NoFile) {
            EXPECT_EQ(file, std::nullopt);
            return;
        }
        ASSERT_TRUE(file) << testing::PrintToString(RegularFiles());
        if (outcome == TLogOutcome::Empty) {
            EXPECT_EQ(std::filesystem::file_size(*file), 0u);
            return;
        }
        TLogCheck check(*file, logging::lfRaw, TRunHarness::StreamOf(setup));
        ASSERT_TRUE(check.Finish()) << check.Error();
        if (!losesSamples) {
            EXPECT_EQ(check.LostWords(), 0u);
        }
        if (boardCounted) {
            EXPECT_EQ(board.LostWords > 0, losesSamples) << board.LostWords;
            EXPECT_EQ(check.LostWords(), board.LostWords);
            ExpectFiguresOfBoard(*file, board);
        }
        if (outcome == TLogOutcome::Buffers) {
            EXPECT_EQ(check.Words(), buffers * TransferWords);
        } else if (outcome == TLogOutcome::WholeBuffers) {
            EXPECT_EQ(std::filesystem::file_size(*file) % TransferBytes, 0u);
            EXPECT_GE(check.Words(), buffers * TransferWords);
        } else {
            EXPECT_EQ(check.Words(), delivered);
            EXPECT_GE(check.Words(), buffers * TransferWords);
        }
    }

    // The writer's figures (the run record) and adlog-info's raw scan against the board's count.
    static void ExpectFiguresOfBoard(const std::filesystem::path& log, const TBoardCount& board) {
        std::ifstream in(log.string() + ".json", std::ios::binary);
        nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(record.is_object()) << "no readable record beside " << log;
        EXPECT_EQ(record["lost_words"], board.LostWords) << "the writer's figure";
        EXPECT_EQ(record["gaps"], board.Gaps) << "the writer's figure";
        EXPECT_EQ(record["invalid_words"], 2 * board.Gaps) << "the writer's figure";

        logread::TRawScanner scanner(16);
        std::vector<logread::TRawGap> gaps;
        const std::string bytes = testsupport::ReadFileBytes(log);
        scanner.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, gaps);
        scanner.Finish(gaps);
        EXPECT_EQ(scanner.Totals().LostWords, board.LostWords) << "the reader's figure";
        EXPECT_EQ(scanner.Totals().Gaps, board.Gaps) << "the reader's figure";
        EXPECT_EQ(scanner.Totals().InvalidWords, 2 * board.Gaps) << "the reader's figure";
        EXPECT_EQ(gaps.size(), board.Gaps) << "the reader's gaps";
    }

    TRunHarness FHarness;
};

TEST_P(FaultMatrixTest, ProgramKeepsWorkingAndKeepsEveryCompletedBuffer) {
    const TFaultCase& fault = GetParam();
    const std::size_t abandonedBefore = acquisition::AbandonedTransferCount();
    TFaultRun run;
    run.Setup = fault.Setup;
    fault.Provoke(FHarness, run, fault.Code);
    if (HasFatalFailure() || IsSkipped())
        return;

    // The faulted run is over, or left to the next Go, and the window is idle.
    FHarness.Window.ProcessMessages(std::chrono::milliseconds(0));
    const std::vector<std::string> faultMemo = FHarness.Window.Memo;
    if (fault.EndsItself) {
        // The window ended the run after the thread's lines, once.
        std::vector<std::string> lines;
        for (std::size_t i = 2; i < faultMemo.size(); ++i)
            if (faultMemo[i] != PriorityLine)
                lines.push_back(faultMemo[i]);
        ASSERT_EQ(lines.size(), fault.Memo.size()) << testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(fault.Memo[i])))
                << "line " << i << ": " << lines[i] << " is not " << fault.Memo[i];
        EXPECT_EQ(FHarness.Window.IdleCount, 1);
        EXPECT_FALSE(TRunHarness::Board().EngineRunning);

        // Stop pressed now finds nothing to stop: no line, no board call.
        boardsim::EnableJournal(true);
        FHarness.Stop();
        FHarness.Window.ProcessMessages(std::chrono::milliseconds(0));
        EXPECT_EQ(FHarness.Window.Memo, faultMemo);
        EXPECT_TRUE(boardsim::Journal().empty()) << testing::PrintToString(boardsim::Journal());
        boardsim::EnableJournal(false);
        EXPECT_EQ(FHarness.Window.IdleCount, 1);
    }
    TBoardCount board;
    EXPECT_TRUE(FHarness.Window.SettingsEnabled);
    EXPECT_FALSE(FHarness.Window.StopIsEnabled);
    if (!run.LeftToNextGo) {
        EXPECT_FALSE(FHarness.Run.HasDataThread());
        EXPECT_EQ(boardsim::PendingReads(0), 0u);
        board.Delivered = TRunHarness::Board().NextIndex;
        board.LostWords = TRunHarness::Board().LostWords;
        board.Gaps = boardsim::Gaps(0).size();
    }

    // The next Go records.
    ASSERT_TRUE(FHarness.Go(NextRun)) << testing::PrintToString(FHarness.Window.Memo);
    const uint64_t completedAtGo = boardsim::ReadsCompleted();
    ASSERT_TRUE(FHarness.PumpUntilReadsCompleted(completedAtGo + 3));
    FHarness.Stop();
    FHarness.Window.ProcessMessages(std::chrono::milliseconds(0));
    EXPECT_FALSE(FHarness.Run.HasDataThread());
    EXPECT_EQ(boardsim::PendingReads(0), 0u);
    ExpectLog(
        NextRun, TLogOutcome::AllDelivered, 3,
        {TRunHarness::Board().NextIndex, TRunHarness::Board().LostWords, boardsim::Gaps(0).size()});

    // What the faulted run told and left behind.
    for (const std::string& pattern : fault.Memo) {
        const std::regex expression(pattern);
        EXPECT_TRUE(std::any_of(
            faultMemo.begin(), faultMemo.end(),
            [&](const std::string& line) { return std::regex_match(line, expression); }))
            << pattern << " not in " << testing::PrintToString(faultMemo);
    }
    EXPECT_EQ(FHarness.Window.MemoCount(HaltLine), fault.Halts ? 1 : 0);
    ExpectLog(fault.Setup, fault.Log, run.ExactBuffers.value_or(fault.Buffers), board,
              fault.LosesSamples, !run.LeftToNextGo, run.Directory);
    // No transfer was left with the driver.
    EXPECT_EQ(acquisition::AbandonedTransferCount(), abandonedBefore);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest, testing::ValuesIn(FaultCases),
                         [](const testing::TestParamInfo<TFaultCase>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
} // namespace reliability
