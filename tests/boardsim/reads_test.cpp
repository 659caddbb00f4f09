// DMA reads: pacing, the delivered stream, ends of reads by stop, cancel and reset, FIFO
// overflow, and the read fault switches.

#include "sim_fixture.h"

#include "board/dma_command.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>

namespace {

using namespace simtest;
using boardsim::SampleWord;
using boardsim::TStreamVerifier;
using simtest::PrintTo;
using ::testing::Each;

bool AllZero(TRead& read) {
    const auto& words = read.Words();
    return std::all_of(words.begin(), words.end(), [](uint32_t w) { return w == 0; });
}

class Reads : public TSimTest {};

// Board 0 runs this set-up until at least 100 words wait in a FIFO far larger than that, then
// its clock stops.
const TRunSetup BacklogSetup{16, false, 1, 1000};
void BacklogThenStill() {
    boardsim::SetFifoWords(uint64_t{1} << 26);
    Arm(BacklogSetup);
    StartClock(BacklogSetup);
    ASSERT_TRUE(boardsim::WaitUntilProduced(0, 100, HUNG));
    StopClock(0);
}

TEST_F(Reads, CompleteNoEarlierThanTheBoardCanFillThem) {
    // 16 channels at 62500 Hz make a million words a second: 7680 words take 7.68 ms. The
    // board may be late (a busy machine) but never early, so only a loose lower bound holds.
    const TRunSetup setup;
    Arm(setup);
    TRead first(30720), second(30720);
    ASSERT_EQ(first.Issue(), 997u);
    ASSERT_EQ(second.Issue(), 997u);
    const auto start = std::chrono::steady_clock::now();
    StartClock(setup);
    ASSERT_TRUE(first.Wait());
    const auto firstDone = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second.Wait());
    const auto secondDone = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(first.State(), static_cast<uint32_t>(AsyncSucceeded));
    EXPECT_EQ(first.ErrorCode(), 0u);
    EXPECT_EQ(first.BytesTransferred(), 30720u);
    EXPECT_GE(firstDone, 5ms);
    EXPECT_GE(secondDone, 10ms);
    EXPECT_EQ(first.Words()[0], SampleWord(setup.Stream(), 0));
    EXPECT_EQ(second.Words()[0], SampleWord(setup.Stream(), 7680));
}

struct TStreamCase {
    const char* Name;
    TRunSetup Setup;
    uint32_t Bytes;
    int Reads;
    bool Unthrottled;
};

class DeliveredStream : public TSimTest, public ::testing::WithParamInterface<TStreamCase> {};

TEST_P(DeliveredStream, IsExactlyTheRegeneratedStream) {
    const TStreamCase& c = GetParam();
    // A FIFO far larger than any stall of a busy test machine: this case is about the data.
    boardsim::SetFifoWords(uint64_t{1} << 26);
    boardsim::SetUnthrottled(c.Unthrottled);
    Arm(c.Setup);
    StartClock(c.Setup);
    TStreamVerifier verifier(c.Setup.Stream());
    const std::vector<uint32_t> outcomes = Acquire(verifier, c.Bytes, c.Reads);
    EXPECT_THAT(outcomes, Each(0u));
    EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
    EXPECT_EQ(verifier.LostWords(), 0u);
    EXPECT_EQ(verifier.WordsChecked(), uint64_t{c.Bytes} / 4 * c.Reads);
    EXPECT_EQ(boardsim::ReadsCompleted(), boardsim::ReadsIssued());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DeliveredStream,
    ::testing::Values(TStreamCase{"Paced16SingleEnded", {16, false, 1, 10000}, 2048, 100, false},
                      TStreamCase{"Paced8Differential", {8, true, 6, 20000}, 4096, 50, false},
                      TStreamCase{"Unthrottled16", {16, false, 1, 62500}, 30720, 500, true},
                      TStreamCase{"UnthrottledTinyReads", {2, false, 0, 1e6}, 8, 2000, true},
                      TStreamCase{"UnthrottledOneRead", {6, false, 3, 100}, 1 << 20, 1, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Reads, UnthrottledReadsWaitForTheClockThenCompleteAtOnce) {
    boardsim::SetUnthrottled(true);
    const TRunSetup setup;
    Arm(setup);
    TRead early(4096), late(4096);
    ASSERT_EQ(early.Issue(), 997u) << "no clock yet";
    StartClock(setup);
    ASSERT_TRUE(early.Wait());
    EXPECT_EQ(late.Issue(), 0u) << "completed inside the call";
    EXPECT_TRUE(late.IsComplete());
    TStreamVerifier verifier(setup.Stream());
    verifier.Feed(early.Words().data(), 4096);
    verifier.Feed(late.Words().data(), 4096);
    EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
}

TEST_F(Reads, SizesThatAreNotPositiveMultiplesOfEightAreRefused) {
    const TRunSetup setup;
    Arm(setup);
    uint32_t words[16];
    for (uint32_t size : {0u, 4u, 12u, 30722u}) {
        AsyncIoBlock block{77, 0, 0, 0, nullptr};
        EXPECT_EQ(PIO_DMAPiongIn(0, words, size, &block), 87u) << size;
        EXPECT_EQ(block.State, 77u) << size;
    }
    AsyncIoBlock block{77, 0, 0, 0, nullptr};
    EXPECT_EQ(PIO_DMAPiongIn(0, nullptr, 64, &block), 87u);
    EXPECT_EQ(PIO_DMAPiongIn(0, words, 64, nullptr), 87u);
    EXPECT_EQ(boardsim::ReadsIssued(), 0u);
}

// ---- Ends of reads under way ----

struct TAbortCase {
    const char* Name;
    std::function<void()> Abort;
    // A stop or a cancel leaves the oldest read the words the engine had moved into it, as a
    // driver reports a partial transfer; a reset takes everything back.
    bool KeepsHeldWords;
};

class Aborted : public TSimTest, public ::testing::WithParamInterface<TAbortCase> {};

TEST_P(Aborted, PendingReadsCompleteWith995HoldingOnlyTheWordsMoved) {
    // A little backlog, then the clock stands still: the small read fills from the FIFO, the
    // big ones cannot fill at all.
    ASSERT_NO_FATAL_FAILURE(BacklogThenStill());
    const TRunSetup& setup = BacklogSetup;
    TRead done(64);
    ASSERT_EQ(done.Issue(), 997u);
    ASSERT_TRUE(done.Wait());
    ASSERT_EQ(done.State(), static_cast<uint32_t>(AsyncSucceeded));
    std::vector<std::unique_ptr<TRead>> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(std::make_unique<TRead>(1 << 20));
        ASSERT_EQ(reads.back()->Issue(), 997u);
    }
    ASSERT_EQ(boardsim::PendingReads(0), 4u);
    // The clock made at least 100 words; the small read took 16 of them, the first big one
    // holds the rest in whole 8-byte units.
    const uint64_t produced = boardsim::BoardState(0).ProducedWords;
    const uint64_t held = GetParam().KeepsHeldWords ? (produced - 16) & ~uint64_t{1} : 0;

    GetParam().Abort();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        TRead& read = *reads[i];
        ASSERT_TRUE(read.IsComplete()) << "completed before the call returned";
        EXPECT_EQ(read.State(), static_cast<uint32_t>(AsyncFailed));
        EXPECT_EQ(read.ErrorCode(), 995u);
        const uint64_t words = i == 0 ? held : 0;
        EXPECT_EQ(read.BytesTransferred(), words * 4) << i;
        for (uint64_t j = 0; j < words; ++j)
            ASSERT_EQ(read.Words()[j], SampleWord(setup.Stream(), 16 + j)) << j;
        EXPECT_TRUE(std::all_of(read.Words().begin() + static_cast<std::ptrdiff_t>(words),
                                read.Words().end(), [](uint32_t word) { return word == 0; }))
            << "an aborted read carries nothing beyond what it reports";
    }
    EXPECT_EQ(boardsim::PendingReads(0), 0u);

    // The words the aborted reads had claimed but not been given are still the board's: the
    // next read starts with them (or, after a reset, at the beginning).
    boardsim::SetUnthrottled(true);
    ASSERT_EQ(ADC_SetRange1(0, 0, -1, setup.Range), 0u);
    ASSERT_EQ(ADC_SetRate(0, 0, setup.Rate), 0u);
    ASSERT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 0u);
    StartClock(setup);
    TRead next(64);
    ASSERT_EQ(next.Issue(), 0u);
    EXPECT_EQ(next.Words()[0],
              SampleWord(setup.Stream(), GetParam().KeepsHeldWords ? 16 + held : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Aborts, Aborted,
    ::testing::Values(TAbortCase{"StopCommand",
                                 [] {
                                     StopClock(0);
                                     EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0),
                                               0u);
                                 },
                                 true},
                      TAbortCase{"CancelIo",
                                 [] {
                                     AsyncDevice* device = nullptr;
                                     ASSERT_EQ(PIO_GetDeviceHandle(0, &device), 0u);
                                     EXPECT_EQ(device->CancelIo(device), 0u);
                                 },
                                 true},
                      TAbortCase{"Reset", [] { EXPECT_EQ(BRD_Reset(0), 0u); }, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Reads, AReadIssuedToAStoppedEngineWaitsForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(BacklogThenStill());
    const TRunSetup& setup = BacklogSetup;
    ASSERT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 0u);

    // The FIFO holds enough for these reads, but a stopped engine moves nothing: the first is
    // still pending when it is cancelled (a completed one would have carried data).
    TRead cancelled(64);
    ASSERT_EQ(cancelled.Issue(), 997u);
    ASSERT_TRUE(boardsim::WaitUntilSettled(0, HUNG));
    AsyncDevice* device = nullptr;
    ASSERT_EQ(PIO_GetDeviceHandle(0, &device), 0u);
    EXPECT_EQ(device->CancelIo(device), 0u);
    ASSERT_TRUE(cancelled.IsComplete());
    EXPECT_EQ(cancelled.ErrorCode(), 995u);
    EXPECT_TRUE(AllZero(cancelled));

    // The next start lets a waiting read fill from what the FIFO kept.
    TRead next(64);
    ASSERT_EQ(next.Issue(), 997u);
    ASSERT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, 0), 0u);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.State(), static_cast<uint32_t>(AsyncSucceeded));
    EXPECT_EQ(next.Words()[0], SampleWord(setup.Stream(), 0));
}

TEST_F(Reads, StopCompletesReadsEvenWhenNothingRan) {
    TRead read(64);
    ASSERT_EQ(read.Issue(), 997u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 1229u);
    ASSERT_TRUE(read.IsComplete());
    EXPECT_EQ(read.ErrorCode(), 995u);
}

TEST_F(Reads, AfterAResetTheStreamStartsAgainAtIndexZero) {
    boardsim::SetUnthrottled(true);
    const TRunSetup setup;
    for (int run = 0; run < 2; ++run) {
        Arm(setup);
        StartClock(setup);
        TRead read(4096);
        ASSERT_EQ(read.Issue(), 0u);
        EXPECT_EQ(read.Words()[0], SampleWord(setup.Stream(), 0)) << "run " << run;
    }
}

class RateThatNeverClocks : public TSimTest, public ::testing::WithParamInterface<double> {};

TEST_P(RateThatNeverClocks, LeavesReadsPendingUntilTheStop) {
    TRunSetup setup;
    setup.Rate = GetParam();
    Arm(setup);
    TRead read(64);
    ASSERT_EQ(read.Issue(), 997u);
    StartClock(setup);
    // A clock that does not run produces nothing, now or later: the stop below finds the read
    // still empty.
    EXPECT_FALSE(boardsim::BoardState(0).ClockRunning);
    EXPECT_FALSE(read.IsComplete());
    StopClock(0);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 0u);
    ASSERT_TRUE(read.IsComplete());
    EXPECT_EQ(read.ErrorCode(), 995u);
    EXPECT_EQ(read.BytesTransferred(), 0u);
    EXPECT_EQ(boardsim::BoardState(0).ProducedWords, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateThatNeverClocks,
                         ::testing::Values(0.0, -5.0, std::numeric_limits<double>::quiet_NaN()));

// ---- FIFO ----

// Words beyond the FIFO are lost and marked, an odd loss rounded up to an even one so that
// every later word keeps its half of the channels. The clock is frozen first so that the loss
// is known, then the FIFO the read meets is sized to leave an odd and an even number of words
// beyond it, whatever word the clock stopped at.
TEST_F(Reads, FifoOverflowIsMarkedAndKeepsTheAlignment) {
    constexpr uint64_t FIFO = 1024;
    for (const uint64_t parity : {1u, 0u}) {
        SCOPED_TRACE(parity == 1 ? "an odd number of words beyond the FIFO"
                                 : "an even number of words beyond the FIFO");
        boardsim::Reset();
        boardsim::SetFifoWords(FIFO);
        const TRunSetup setup{16, false, 2, 100000};
        Arm(setup);
        StartClock(setup);
        // No read waits while the clock makes far more than the FIFO holds.
        ASSERT_TRUE(boardsim::WaitUntilProduced(0, FIFO + 5001, HUNG));
        StopClock(0);
        const uint64_t produced = boardsim::BoardState(0).ProducedWords;
        const uint64_t fifo = (produced - FIFO) % 2 == parity ? FIFO : FIFO + 1;
        boardsim::SetFifoWords(fifo);
        const uint64_t beyond = produced - fifo;
        ASSERT_EQ(beyond % 2, parity);
        const uint64_t lost = beyond + parity;

        TRead first(4096);
        ASSERT_EQ(first.Issue(), 997u);
        ASSERT_TRUE(first.Wait()) << "the FIFO holds enough for it";
        ASSERT_EQ(first.State(), static_cast<uint32_t>(AsyncSucceeded));
        const auto& words = first.Words();
        EXPECT_EQ(words[0], 0x80000000u | lost);
        EXPECT_EQ(words[1], 0x80000000u | lost);
        for (size_t i = 2; i < words.size(); ++i)
            ASSERT_EQ(words[i], SampleWord(setup.Stream(), lost + i - 2)) << i;
        EXPECT_EQ(boardsim::BoardState(0).LostWords, lost);

        // The run goes on, and the verifier takes the whole of it.
        TStreamVerifier verifier(setup.Stream());
        verifier.Feed(words.data(), 4096);
        boardsim::SetFifoWords(uint64_t{1} << 26);
        StartClock(setup);
        Acquire(verifier, 4096, 20);
        EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
        EXPECT_EQ(verifier.LostWords(), lost);
        EXPECT_EQ(verifier.Gaps(), 1u);
    }
}

TEST_F(Reads, NothingIsLostWhileTheFifoHoldsTheBacklog) {
    const TRunSetup setup{16, false, 1, 1000};
    Arm(setup);
    StartClock(setup);
    ASSERT_TRUE(boardsim::WaitUntilProduced(0, 1000, HUNG));
    StopClock(0);
    ASSERT_LT(boardsim::BoardState(0).ProducedWords, boardsim::DEFAULT_FIFO_WORDS);
    TRead read(256);
    ASSERT_EQ(read.Issue(), 997u);
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.Words()[0], SampleWord(setup.Stream(), 0));
    EXPECT_EQ(boardsim::BoardState(0).LostWords, 0u);
}

// ---- Read faults ----

struct TFailCase {
    const char* Name;
    uint64_t ReadNumber;
    uint32_t Code;
    bool Unthrottled;
};

class FailedCompletion : public TSimTest, public ::testing::WithParamInterface<TFailCase> {};

TEST_P(FailedCompletion, HitsExactlyTheChosenRead) {
    const TFailCase& c = GetParam();
    boardsim::SetFifoWords(uint64_t{1} << 26);
    boardsim::SetUnthrottled(c.Unthrottled);
    boardsim::FailCompletionAt(c.ReadNumber, c.Code);
    const TRunSetup setup{16, false, 1, 100000};
    Arm(setup);
    StartClock(setup);
    TStreamVerifier verifier(setup.Stream());
    const std::vector<uint32_t> outcomes = Acquire(verifier, 4096, 6);
    ASSERT_EQ(outcomes.size(), 6u);
    for (uint64_t i = 0; i < outcomes.size(); ++i)
        EXPECT_EQ(outcomes[i], i + 1 == c.ReadNumber ? (c.Code != 0 ? c.Code : 31u) : 0u) << i;
    // The failed read's buffer is filled all the same, so the stream stays whole.
    EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedCompletion,
                         ::testing::Values(TFailCase{"FirstWith31", 1, 31, true},
                                           TFailCase{"ThirdWithoutCode", 3, 0, true},
                                           TFailCase{"SecondWith18", 2, 18, true},
                                           TFailCase{"FifthPaced", 5, 1117, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Reads, ABrokenDriverKeepsReadsUntilReleased) {
    boardsim::IgnoreStopAndCancel(true);
    const TRunSetup setup{16, false, 1, 1};
    Arm(setup);
    TRead first(64), second(64);
    ASSERT_EQ(first.Issue(), 997u);
    ASSERT_EQ(second.Issue(), 997u);
    AsyncDevice* device = nullptr;
    ASSERT_EQ(PIO_GetDeviceHandle(0, &device), 0u);

    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 0u);
    EXPECT_EQ(device->CancelIo(device), 0u);
    EXPECT_EQ(BRD_Reset(0), 0u);
    EXPECT_FALSE(first.IsComplete());
    EXPECT_FALSE(second.IsComplete());
    EXPECT_EQ(boardsim::PendingReads(0), 2u);
    EXPECT_EQ(boardsim::BoardState(0).IgnoredReads, 2u);

    boardsim::ReleaseIgnoredReads();
    ASSERT_TRUE(first.IsComplete());
    ASSERT_TRUE(second.IsComplete());
    EXPECT_EQ(first.ErrorCode(), 995u);
    EXPECT_EQ(boardsim::PendingReads(0), 0u);

    // Reset ends the broken behaviour and its stuck reads too.
    TRead third(64);
    ASSERT_EQ(third.Issue(), 997u);
    device->CancelIo(device);
    EXPECT_FALSE(third.IsComplete());
    boardsim::Reset();
    ASSERT_TRUE(third.IsComplete());
    EXPECT_EQ(third.ErrorCode(), 995u);
}

} // namespace
