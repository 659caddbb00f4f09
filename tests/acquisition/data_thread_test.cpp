#include "acquisition/data_thread.h"

#include "board/bremlo.h"
#include "board/dma_command.h"
#include "board/registers.h"
#include "boardsim/boardsim_control.h"
#include "platform/convert.h"
#include "platform/dma_buffer.h"
#include "tests/support/board_stream_log.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/recording_target.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using acquisition::TDataThread;
using testing::ElementsAre;
using testsupport::DepthMessage;
using testsupport::StatusMessage;

namespace {

constexpr uint32_t TransferBytes = 30720;

class DataThreadTest : public testsupport::TempDirectoryTest {
protected:
    void SetUp() override { boardsim::Reset(); }
    void TearDown() override { boardsim::Reset(); }

    // Programs board 0 the way Go does, up to the start command.
    void PrepareBoard(double rate, uint32_t channels = 16) {
        BRD_Reset(0);
        PIO_Out32(0, board::REG_TRANSFER_SIZE, TransferBytes >> board::TRANSFER_SIZE_SHIFT);
        ADC_SetRange1(0, 0, -1, 1);
        ADC_SetRange1(0, 1, -1, 1);
        ADC_SetRate(0, 0, rate);
        board::SendDMACommand(board::DMA_COMMAND_START, 0);
        FControlWord = board::EncodeControlWord({channels, false});
        FStream.Channels = channels;
    }
    // The start words: the sample clock runs from here.
    void StartClock() {
        PIO_Out32(0, board::REG_ENABLE, board::ENABLE_CLOCK);
        PIO_Out32(0, board::REG_CONTROL_START, FControlWord | board::CONTROL_ARM);
        PIO_Out32(0, board::REG_CONTROL, FControlWord | board::CONTROL_START);
    }
    // As Go starts it: once the thread's four reads wait for data, so that a slow thread start
    // on a busy machine costs no samples.
    void StartClockOnceReadsWait() {
        ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, std::chrono::seconds(30)));
        StartClock();
    }
    // Stop's board side: stop words, then the stop command, which completes the reads.
    void StopBoard() {
        PIO_Out32(0, board::REG_ENABLE, 0);
        PIO_Out32(0, board::REG_CONTROL, board::STOP_CONTROL_WORD);
        board::SendDMACommand(board::DMA_COMMAND_STOP, 0);
    }

    std::unique_ptr<TDataThread> MakeThread(uint8_t format = logging::lfRaw,
                                            std::string title = "62500 Hz @ 1",
                                            std::size_t poolBuffers = 0) {
        acquisition::TRunSettings settings;
        settings.BoardIndex = 0;
        settings.DMADataSize = TransferBytes;
        settings.LogFormat = format;
        auto thread = std::make_unique<TDataThread>(settings, FAllocator, poolBuffers);
        thread->FWindow = FTarget.Handle();
        thread->FLogTitle = std::move(title);
        return thread;
    }

    // The one log file of the test, as bytes.
    std::string LogBytes() {
        const auto names = testsupport::ListDirectory();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : testsupport::ReadFileBytes(names.front());
    }

    // Checks that the log holds exactly the board's stream from its start: whole buffers, and
    // at most the part of one that a stop ended (the board moves 8-byte units).
    void ExpectLogIsBoardStream(uint64_t minimumBuffers) {
        testsupport::ExpectBytesAreBoardStream(LogBytes(), {FStream, minimumBuffers});
    }

    testsupport::TCountingAllocator FAllocator; // declared first: outlives the runs' buffers
    testsupport::TRecordingTarget FTarget;
    boardsim::TStreamSettings FStream;
    uint32_t FControlWord = 0;
};

TEST_F(DataThreadTest, DeviceHandleFailureReportsOnlyThatLineAndMakesNoFile) {
    boardsim::FailDeviceHandle(6);
    auto thread = MakeThread();
    thread->Resume();
    thread->WaitFor();

    EXPECT_TRUE(thread->IsDone());
    EXPECT_EQ(thread->ExitCode(), 6);
    EXPECT_THAT(FTarget.Messages(), ElementsAre(StatusMessage("Error 6 getting device handle.")));
    EXPECT_TRUE(testsupport::ListDirectory().empty());
}

TEST_F(DataThreadTest, TerminationBeforeTheFirstCheckIssuesOneTransferAndStops) {
    boardsim::EnableJournal(true);
    PrepareBoard(62500);
    auto thread = MakeThread();
    thread->Terminate();
    thread->Resume();
    thread->WaitFor();

    EXPECT_TRUE(thread->IsDone());
    EXPECT_EQ(thread->ExitCode(), 995);
    EXPECT_EQ(boardsim::ReadsIssued(), 1u);
    // The empty queue as the loop starts (it starts the window's drain clock), and as the
    // thread ends.
    EXPECT_THAT(FTarget.Messages(), ElementsAre(DepthMessage(0), DepthMessage(0),
                                                StatusMessage("Worker thread was stopped.")));
    EXPECT_EQ(LogBytes(), "");
}

struct TStoppedRun {
    const char* Name;
    const char* Rate;     // per channel, 16 channels
    std::size_t Messages; // handled before Stop
    uint64_t MinimumBuffers;
};

class StoppedRunTest : public DataThreadTest, public testing::WithParamInterface<TStoppedRun> {};

// Reads that completed before the stop all reach the file, in issue order, and the thread ends
// with the empty queue's depth, then its line.
TEST_P(StoppedRunTest, LogsExactlyTheBoardStreamAndEndsWithDepthThenStatus) {
    const TStoppedRun run = GetParam();
    // A FIFO of seconds: what is checked is that the program keeps every completed buffer, not
    // that this machine never stalls the thread longer than a board's FIFO holds.
    boardsim::SetFifoWords(uint64_t{1} << 24);
    PrepareBoard(platform::StrToFloat(run.Rate));
    auto thread = MakeThread();
    thread->Resume();
    StartClockOnceReadsWait();
    ASSERT_TRUE(
        FTarget.WaitFor([&](const auto& messages) { return messages.size() >= run.Messages; }));
    StopBoard();
    thread->Terminate();
    thread->WaitFor();

    EXPECT_TRUE(thread->IsDone());
    EXPECT_EQ(thread->ExitCode(), 995);
    const auto messages = FTarget.Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], DepthMessage(0));
    EXPECT_EQ(messages.back(), StatusMessage("Worker thread was stopped."));
    EXPECT_EQ(FTarget.StatusLines().size(), 1u);
    ExpectLogIsBoardStream(run.MinimumBuffers);
    EXPECT_EQ(thread->FCounters->TransferRecords.load(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Rates, StoppedRunTest,
                         // The board's top rate, 16 x 250 kHz: an unthrottled board would outrun
                         // any writer and end the run at the full queue.
                         testing::Values(TStoppedRun{"Paced", "62500", 20, 1},
                                         TStoppedRun{"TopRate", "250000", 200, 50}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DataThreadTest, TerminationDuringAWaitEndsTheWaitAndCancelsTheTransfers) {
    // 2 channels at 100 Hz: a 30720-byte transfer takes 38 s, so the thread is surely waiting
    // on the first one when termination is requested, however busy the machine. The wait ends
    // on the request, not on a completion that might never come; clean-up then takes the reads
    // back.
    PrepareBoard(100, 2);
    boardsim::SetFifoWords(1 << 20);
    auto thread = MakeThread();
    thread->Resume();
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, std::chrono::seconds(30)));
    StartClock();
    thread->Terminate();
    thread->WaitFor();

    EXPECT_EQ(thread->ExitCode(), 995);
    EXPECT_EQ(FTarget.StatusLines().back(), "Worker thread was stopped.");
    EXPECT_EQ(boardsim::PendingReads(0), 0u);
    // The thread did not wait for the first read to fill: the log holds what the board had put
    // into it when clean-up took it back, the board's stream and less than a transfer.
    const std::string bytes = LogBytes();
    EXPECT_LT(bytes.size(), TransferBytes);
    EXPECT_EQ(bytes.size(), boardsim::BoardState(0).NextIndex * 4);
    FStream.Channels = 2;
    boardsim::TStreamVerifier verifier(FStream);
    verifier.Feed(bytes.data(), bytes.size());
    EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
}

struct TCompletionFailure {
    uint32_t Code;
    bool RunGoesOn;
    const char* FinalLine;
    std::size_t LoggedBuffers = 2; // of a run that ends: the two before the fault
    // A fault that leaves no gap: every byte the board delivered is logged, at least
    // LoggedBuffers whole buffers (the reads after the fault may or may not have been
    // delivered before clean-up took them back; a cancelled read that held nothing ends it).
    bool KeepsAllDelivered = false;
};

class CompletionFailureTest : public DataThreadTest,
                              public testing::WithParamInterface<TCompletionFailure> {};

TEST_P(CompletionFailureTest, EndsWithItsOwnCodeOrCarriesOn) {
    const TCompletionFailure failure = GetParam();
    // A run that goes on is paced at the board's top rate, as a writer keeps up with that.
    boardsim::SetUnthrottled(!failure.RunGoesOn);
    boardsim::SetFifoWords(uint64_t{1} << 24); // no loss from this machine's stalls
    boardsim::FailCompletionAt(3, failure.Code);
    PrepareBoard(250000);
    auto thread = MakeThread();
    thread->Resume();
    StartClockOnceReadsWait();
    if (failure.RunGoesOn) {
        ASSERT_TRUE(FTarget.WaitFor([](const auto& messages) { return messages.size() >= 20; }));
        StopBoard();
        thread->Terminate();
    }
    thread->WaitFor();

    EXPECT_EQ(FTarget.StatusLines().back(), failure.FinalLine);
    if (failure.RunGoesOn) {
        // The failed-with-warning buffer is handed over like a success.
        ExpectLogIsBoardStream(3);
    } else {
        if (failure.KeepsAllDelivered) {
            EXPECT_EQ(LogBytes().size(), boardsim::BytesDelivered());
        } else {
            // Everything completed before the fault is in the file, and nothing after the gap.
            EXPECT_EQ(LogBytes().size(), failure.LoggedBuffers * TransferBytes);
        }
        ExpectLogIsBoardStream(failure.LoggedBuffers);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CompletionFailureTest,
    testing::Values(TCompletionFailure{18, true, "Worker thread was stopped."},
                    TCompletionFailure{757, true, "Worker thread was stopped."},
                    TCompletionFailure{5, false, "Worker thread exiting with 5."},
                    TCompletionFailure{0, false, "Worker thread exiting with 31."},
                    // Aborted, but holding all its words: no gap, so it and whatever the
                    // reads after it delivered before clean-up cancelled them reach the log.
                    TCompletionFailure{995, false, "Worker thread was stopped.", 3, true}));

TEST_F(DataThreadTest, RefusedIssueEndsWithItsCode) {
    boardsim::ForceResult("PIO_DMAPiongIn", 87);
    PrepareBoard(62500);
    auto thread = MakeThread();
    thread->Terminate(); // asked for as well; the refusal comes first
    thread->Resume();
    thread->WaitFor();

    EXPECT_EQ(thread->ExitCode(), 87);
    EXPECT_THAT(FTarget.Messages(), ElementsAre(DepthMessage(0), DepthMessage(0),
                                                StatusMessage("Worker thread exiting with 87.")));
}

TEST_F(DataThreadTest, StopWithTransfersInFlightEndsAfterTheDriverCompletesThem) {
    // Rate 0 never clocks: four reads stay pending until the stop command completes them.
    PrepareBoard(0);
    auto thread = MakeThread();
    thread->Resume();
    StartClock();
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, std::chrono::seconds(30)));
    StopBoard();
    thread->Terminate();
    thread->WaitFor();

    EXPECT_EQ(thread->ExitCode(), 995);
    EXPECT_EQ(boardsim::PendingReads(0), 0u);
    EXPECT_EQ(FTarget.StatusLines().back(), "Worker thread was stopped.");
    EXPECT_EQ(LogBytes(), "");
}

TEST_F(DataThreadTest, AllocationFailureEndsTheRunAndTransfersTheDriverKeepsAreNotFreed) {
    // A pool of exactly the four records' buffers (its one block is the one allocation
    // allowed): after the first completion the pool is dry, and the loop ends the run rather
    // than allocate. The broken driver then never gives the other three back.
    FAllocator.RefuseAfter(1);
    boardsim::IgnoreStopAndCancel(true);
    // Slow enough (1.92 s a transfer) that clean-up starts long before the second completes,
    // also on a busy machine.
    PrepareBoard(250);
    const std::size_t abandonedBefore = acquisition::AbandonedTransferCount();
    auto thread = MakeThread(logging::lfRaw, "62500 Hz @ 1", 4);
    // The driver never gives them back: any bound is reached, so the shortest one serves.
    thread->CleanupTimeout = std::chrono::seconds(1);
    thread->Resume();
    ASSERT_TRUE(boardsim::WaitUntilPending(0, 4, std::chrono::seconds(30)));
    StartClock();
    // The clock stops after the first read, so the other three stay with the driver.
    ASSERT_TRUE(FTarget.WaitForDepth(1));
    StopBoard();
    thread->WaitFor();

    EXPECT_EQ(thread->ExitCode(), 8);
    const auto lines = FTarget.StatusLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "The driver did not give back 3 DMA transfers within 1 s; their "
                        "memory is kept.");
    EXPECT_EQ(lines[1], "Worker thread exiting with 8.");
    EXPECT_EQ(acquisition::AbandonedTransferCount(), abandonedBefore + 3);
    EXPECT_EQ(thread->FCounters->AbandonedTransfers.load(), 3u);
    ExpectLogIsBoardStream(1);
    boardsim::ReleaseIgnoredReads();
}

// A window whose writer stalls at its first depth until let go: every depth from a thread other
// than the first poster (the acquisition thread) waits for Release.
class TStallingTarget : public testsupport::TRecordingTarget {
public:
    void PostQueueDepth(int32_t depth) override {
        TRecordingTarget::PostQueueDepth(depth);
        std::unique_lock lock(FMutex);
        if (FProducer == std::thread::id{})
            FProducer = std::this_thread::get_id();
        if (std::this_thread::get_id() == FProducer)
            return;
        ++FWriterPosts;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FReleased; });
    }
    // Lets the writer go and waits until it has taken `buffers` more off the queue.
    bool ReleaseAndWaitFor(int buffers) {
        std::unique_lock lock(FMutex);
        FReleased = true;
        FChanged.notify_all();
        const int target = FWriterPosts + buffers;
        return FChanged.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return FWriterPosts >= target; });
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::thread::id FProducer;
    int FWriterPosts = 0;
    bool FReleased = false;
};

// An unthrottled board and a writer that stalls at its first buffer until clean-up begins,
// with 2048-byte transfers: the queue grows as fast as the loop can go.
class StalledWriterTest : public DataThreadTest {
protected:
    static constexpr uint32_t Bytes = 2048;

    // Runs until the thread ends by itself; `poolBuffers` as TDataThread takes it. The log's
    // bytes, checked to be the board's stream from its start in whole buffers.
    std::string RunToTheEnd(std::size_t poolBuffers) {
        boardsim::SetUnthrottled(true);
        PrepareBoard(62500);
        PIO_Out32(0, board::REG_TRANSFER_SIZE, Bytes >> board::TRANSFER_SIZE_SHIFT);
        acquisition::TRunSettings settings;
        settings.BoardIndex = 0;
        settings.DMADataSize = Bytes;
        settings.LogFormat = logging::lfRaw;
        FThread = std::make_unique<TDataThread>(settings, FAllocator, poolBuffers);
        FThread->FWindow = FStalling.Handle();
        FThread->FLogTitle = "62500 Hz @ 1";
        boardsim::OnCancel([&](int64_t) { FWriterFreedRoom = FStalling.ReleaseAndWaitFor(8); });
        FThread->Resume();
        StartClock();
        FThread->WaitFor();
        boardsim::OnCancel(nullptr);

        const std::string bytes = LogBytes();
        EXPECT_EQ(bytes.size() % Bytes, 0u);
        boardsim::TStreamVerifier verifier(FStream);
        verifier.Feed(bytes.data(), bytes.size());
        EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
        EXPECT_EQ(verifier.LostWords(), 0u);
        return bytes;
    }

    TStallingTarget FStalling;
    std::unique_ptr<TDataThread> FThread;
    bool FWriterFreedRoom = false;
};

TEST_F(StalledWriterTest, TheHaltStopsTheReadsBeforeTheQueueCanRefuseOne) {
    // The push that takes the queue to 256 is the last one the loop waits for: it issues
    // nothing more, and the three reads still in flight go to the log at clean-up.
    const std::string bytes = RunToTheEnd(0);

    EXPECT_TRUE(FWriterFreedRoom);
    EXPECT_EQ(FThread->ExitCode(), 995);
    EXPECT_EQ(FThread->LastLine(), "Worker thread was stopped.");
    // 256 queued at the halt, the three in flight, and the one the writer holds if it got to
    // take one before.
    EXPECT_THAT(boardsim::ReadsIssued(), testing::AnyOf(259u, 260u));
    EXPECT_EQ(bytes.size() / Bytes, boardsim::ReadsIssued());
}

TEST_F(StalledWriterTest, ABufferAQueueShallowerThanTheHaltRefusesEndsTheLogThere) {
    // A pool of 70 buffers leaves room for 64 queued, below the halt: the queue fills and
    // refuses a buffer, which is lost. The reads still with the driver filled after it, so
    // logging them would join the stream across a hole no marker shows; the writer frees room
    // before clean-up, which must still not use it.
    const std::string bytes = RunToTheEnd(70);

    EXPECT_TRUE(FWriterFreedRoom);
    EXPECT_EQ(FThread->ExitCode(), 8);
    // The full queue, and the one the writer holds when it got to take one before the queue
    // filled; nothing after the refused one (clean-up would add the three or four in flight).
    EXPECT_THAT(bytes.size() / Bytes, testing::AnyOf(64u, 65u));
}

// What a paced run allocates through its allocator: with its own pool, the pool's one block
// and nothing after it. With a pool smaller than the transfers in flight, the fourth record's
// buffer is allocated before the loop; in the loop a dry pool ends the run (code 8) instead of
// allocating, and the log holds the board's stream up to there, every buffer given back.
TEST_F(DataThreadTest, OnlyThePoolIsAllocatedAndADryPoolEndsTheRunInstead) {
    PrepareBoard(62500);
    auto thread = MakeThread(logging::lfRaw, "62500 Hz @ 1");
    ASSERT_EQ(FAllocator.Allocations(), 1); // the pool's block, made before the run
    thread->Resume();
    StartClockOnceReadsWait();
    // 40 depth messages: at least 20 transfers have been through the loop and the writer.
    ASSERT_TRUE(FTarget.WaitFor([](const auto& messages) { return messages.size() >= 40; }));
    StopBoard();
    thread->Terminate();
    thread->WaitFor();

    EXPECT_EQ(thread->FCounters->DryPoolTakes.load(), 0u);
    EXPECT_EQ(FAllocator.Allocations(), 1);
    EXPECT_EQ(thread->ExitCode(), 995);
    ExpectLogIsBoardStream(20);
    thread.reset();
    EXPECT_EQ(FAllocator.Live(), 0); // every buffer back, and the pool's block freed
}

TEST_F(DataThreadTest, ADryPoolInTheLoopEndsTheRunWithoutAllocating) {
    // Three pool buffers for four records: the fourth record's buffer is allocated before the
    // loop. The writer holds the first filled buffer, so the loop's refill finds the pool dry.
    PrepareBoard(62500);
    auto thread = MakeThread(logging::lfRaw, "62500 Hz @ 1", 3);
    TStallingTarget target;
    thread->FWindow = target.Handle();
    boardsim::OnCancel([&](int64_t) { target.ReleaseAndWaitFor(0); });
    thread->Resume();
    StartClockOnceReadsWait();
    thread->WaitFor();
    boardsim::OnCancel(nullptr);
    StopBoard();

    EXPECT_EQ(thread->ExitCode(), 8);
    EXPECT_EQ(thread->LastLine(), "Worker thread exiting with 8.");
    // The pool's block and the fourth record's buffer, both before the loop: none in it.
    EXPECT_EQ(FAllocator.Allocations(), 2);
    EXPECT_EQ(thread->FCounters->DryPoolTakes.load(), 2u);
    // The buffer filled before the dry take, and nothing after it: the reads still with the
    // driver would follow a buffer the loop could not refill.
    EXPECT_EQ(LogBytes().size(), TransferBytes);
    ExpectLogIsBoardStream(1);
    thread.reset();
    EXPECT_EQ(FAllocator.Live(), 0);
}

TEST_F(DataThreadTest, LogOpenFailureIsReportedAndTheThreadStillEnds) {
    PrepareBoard(62500);
    auto thread = MakeThread(logging::lfRaw, "no/such/folder/run");
    thread->Resume();
    thread->WaitFor();

    EXPECT_TRUE(thread->IsDone());
    const auto lines = FTarget.StatusLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::StartsWith("Cannot create file "));
    EXPECT_THAT(lines[0], testing::EndsWith("no/such/folder/run Raw.bin"));
    // Then why, in the system's words, and where.
    EXPECT_EQ(lines[1], "No such file or directory (directory " +
                            std::filesystem::current_path().string() + ").");
    EXPECT_EQ(boardsim::ReadsIssued(), 0u);
}

} // namespace

// A window whose posts fail: every status line throws, after it is recorded.
class TThrowingTarget : public testsupport::TRecordingTarget {
public:
    explicit TThrowingTarget(bool throwStdException) : FThrowStdException(throwStdException) {}
    void PostStatusText(std::unique_ptr<std::string> text) override {
        TRecordingTarget::PostStatusText(std::move(text));
        if (FThrowStdException)
            throw std::bad_alloc();
        throw 42; // not a std::exception
    }

private:
    const bool FThrowStdException;
};

struct TThrowingPostCase {
    const char* Name;
    bool DeviceFails;      // the line that throws is the device-handle line, else the last one
    bool StdException;     // std::bad_alloc, else an int
    const char* FirstLine; // the line whose post threw first
};

class ThrowingPostTest : public DataThreadTest,
                         public ::testing::WithParamInterface<TThrowingPostCase> {};

TEST_P(ThrowingPostTest, ThreadIsStillDone) {
    const TThrowingPostCase& c = GetParam();
    TThrowingTarget target(c.StdException);
    if (c.DeviceFails)
        boardsim::FailDeviceHandle(6);
    else
        PrepareBoard(62500);
    auto thread = MakeThread();
    thread->FWindow = target.Handle();
    thread->Resume();
    if (!c.DeviceFails) {
        StartClock();
        ASSERT_TRUE(target.WaitForDepth(1));
        StopBoard();
        thread->Terminate();
    }
    thread->WaitFor();

    EXPECT_TRUE(thread->IsDone()) << "Stop would wait for it forever";
    ASSERT_FALSE(target.StatusLines().empty());
    EXPECT_EQ(target.StatusLines().front(), c.FirstLine);
}

INSTANTIATE_TEST_SUITE_P(
    Posts, ThrowingPostTest,
    ::testing::Values(
        TThrowingPostCase{"DeviceLineBadAlloc", true, true, "Error 6 getting device handle."},
        TThrowingPostCase{"DeviceLineNonStd", true, false, "Error 6 getting device handle."},
        TThrowingPostCase{"StoppedLineBadAlloc", false, true, "Worker thread was stopped."},
        TThrowingPostCase{"StoppedLineNonStd", false, false, "Worker thread was stopped."}),
    [](const auto& info) { return std::string(info.param.Name); });
