// The main thread and the acquisition thread call the library at once.

#include "sim_fixture.h"

#include "board/dma_command.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace simtest;
using boardsim::TStreamVerifier;

class TwoThreads : public TSimTest {};

// Reads as the acquisition thread does until a read ends with an error or termination is
// requested; the outcomes and the stream are checked by the caller.
struct TReader {
    explicit TReader(const boardsim::TStreamSettings& settings, int64_t board = 0)
        : Verifier(settings), Board(board) {}

    void Run() {
        constexpr uint32_t BYTES = 4096;
        std::vector<std::unique_ptr<TRead>> ring;
        for (int i = 0; i < 4; ++i) {
            ring.push_back(std::make_unique<TRead>(BYTES));
            ring.back()->Issue(Board);
        }
        for (size_t next = 0;; next = (next + 1) % ring.size()) {
            TRead& read = *ring[next];
            if (!read.Wait()) {
                Hung = true;
                return;
            }
            if (read.State() != AsyncSucceeded) {
                LastError = read.ErrorCode();
                break;
            }
            Verifier.Feed(read.Words().data(), BYTES);
            if (++Succeeded == 20)
                TwentyDone.Set();
            read.Issue(Board);
            // Reads that completed before the stop command are reissued after it; like the
            // acquisition thread, the reader then ends at the terminate request.
            if (Terminated.load())
                break;
        }
        // Clean-up as the acquisition thread's: a read issued after the stop command is still
        // out, so everything is cancelled, then every read awaited.
        AsyncDevice* device = nullptr;
        if (PIO_GetDeviceHandle(Board, &device) == 0)
            device->CancelIo(device);
        for (auto& read : ring)
            if (!read->Wait())
                Hung = true;
    }

    TStreamVerifier Verifier;
    int64_t Board;
    std::atomic<int> Succeeded{0};
    platform::TEvent TwentyDone{true, false};
    std::atomic<bool> Terminated{false};
    uint32_t LastError = 0; // 0 when it ended by the terminate request
    bool Hung = false;
};

TEST_F(TwoThreads, RegisterWritesDuringReadsNeitherCorruptNorHang) {
    boardsim::SetFifoWords(uint64_t{1} << 26);
    const TRunSetup setup{16, false, 1, 200000};
    Arm(setup);
    TReader reader(setup.Stream());
    std::thread acquisition([&] { reader.Run(); });
    StartClock(setup);

    // The main thread pauses and resumes the clock, reads registers and names, sets the same
    // rate again, and so on, while reads are completed on the board's thread.
    for (int round = 0; round < 2000; ++round) {
        PIO_Out32(0, 0x40, round % 2 == 0 ? 0 : 0x10);
        PIO_In32(0, 0x38);
        char name[260];
        uint32_t length = sizeof name;
        BRD_GetNameA(0, sizeof name, name, &length);
        ADC_SetRate(0, 0, setup.Rate);
        PIO_PollForIRQ(0, 0);
        boardsim::BoardState(0);
    }
    PIO_Out32(0, 0x40, 0x10);
    ASSERT_TRUE(reader.TwentyDone.WaitFor(HUNG));
    StopClock(0);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, 0), 0u);
    reader.Terminated = true;
    acquisition.join();

    EXPECT_FALSE(reader.Hung);
    EXPECT_TRUE(reader.LastError == 0 || reader.LastError == 995) << reader.LastError;
    EXPECT_TRUE(reader.Verifier.Ok()) << reader.Verifier.FirstError();
    EXPECT_EQ(reader.Verifier.LostWords(), 0u);
    EXPECT_EQ(boardsim::ReadsCompleted(), boardsim::ReadsIssued());
}

TEST_F(TwoThreads, CancelsDuringReadsLoseNoWordsOfTheSuccessfulOnes) {
    boardsim::SetFifoWords(uint64_t{1} << 26);
    const TRunSetup setup{8, true, 3, 62500};
    Arm(setup);
    StartClock(setup);
    AsyncDevice* device = nullptr;
    ASSERT_EQ(PIO_GetDeviceHandle(0, &device), 0u);

    // This reader goes on after a cancelled read; the successful reads and the words each
    // cancelled one reports, in issue order, must still make one unbroken stream. Each cancel
    // follows a read that succeeded since the last one, so both kinds of read keep coming: a
    // cancel ends at most the four reads in flight, so at least 400 of the 2000 succeed.
    TStreamVerifier verifier(setup.Stream());
    std::atomic<bool> done{false};
    bool hung = false;
    std::atomic<int> succeeded{0};
    int cancelled = 0;
    uint64_t heldWords = 0;
    std::thread acquisition([&] {
        std::vector<std::unique_ptr<TRead>> ring;
        for (int i = 0; i < 4; ++i) {
            ring.push_back(std::make_unique<TRead>(1024));
            ring.back()->Issue();
        }
        for (int n = 0; n < 2000 && !hung; ++n) {
            TRead& read = *ring[n % ring.size()];
            hung = !read.Wait();
            if (read.State() == AsyncSucceeded) {
                verifier.Feed(read.Words().data(), 1024);
                ++succeeded;
            } else {
                ++cancelled;
                verifier.Feed(read.Words().data(), read.BytesTransferred());
                heldWords += read.BytesTransferred() / 4;
            }
            std::fill(read.Words().begin(), read.Words().end(), 0);
            read.Issue();
        }
        for (auto& read : ring)
            hung = !read->Wait() || hung;
        done = true;
    });
    int cancelledAfter = 0;
    while (!done.load()) {
        if (succeeded.load() > cancelledAfter) {
            cancelledAfter = succeeded.load();
            device->CancelIo(device);
        } else {
            std::this_thread::yield();
        }
    }
    acquisition.join();

    EXPECT_FALSE(hung);
    EXPECT_TRUE(verifier.Ok()) << verifier.FirstError();
    EXPECT_GE(succeeded.load(), 400);
    EXPECT_GT(cancelled, 0);
    EXPECT_EQ(verifier.WordsChecked(), succeeded.load() * 256u + heldWords);
    EXPECT_EQ(boardsim::ReadsCompleted(), boardsim::ReadsIssued());
}

// Issuing takes no lock: reads that several threads issue at once, more than the board
// takes in at a time, still get one part of the stream each, in each thread's issue order.
TEST_F(TwoThreads, ReadsIssuedAtOnceFromSeveralThreadsShareTheStreamOut) {
    constexpr int THREADS = 4;
    constexpr int READS_PER_THREAD = 50;
    static constexpr uint32_t BYTES = 64;
    constexpr uint32_t WORDS = BYTES / 4;
    const TRunSetup setup{16, false, 1, 62500};
    Arm(setup);
    std::vector<std::vector<std::unique_ptr<TRead>>> reads(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> issuers;
    for (auto& own : reads) {
        issuers.emplace_back([&ready, &own] {
            for (int i = 0; i < READS_PER_THREAD; ++i)
                own.push_back(std::make_unique<TRead>(BYTES));
            ++ready;
            while (ready.load() < THREADS)
                std::this_thread::yield();
            for (auto& read : own)
                EXPECT_EQ(read->Issue(), 997u);
        });
    }
    for (std::thread& issuer : issuers)
        issuer.join();
    EXPECT_EQ(boardsim::PendingReads(0), 200u);
    StartClock(setup);

    // The 200 reads hold the stream's first 3200 words: each read one part of 16, each part
    // once.
    std::vector<uint32_t> stream(3200);
    boardsim::GenerateStream(setup.Stream(), 0, stream.data(), stream.size());
    std::vector<int> holder(200, -1);
    for (int thread = 0; thread < THREADS; ++thread) {
        std::size_t previous = 0;
        for (int i = 0; i < READS_PER_THREAD; ++i) {
            TRead& read = *reads[thread][i];
            ASSERT_TRUE(read.Wait());
            ASSERT_EQ(read.State(), static_cast<uint32_t>(AsyncSucceeded));
            std::size_t part = 0;
            while (part < holder.size() &&
                   !std::equal(read.Words().begin(), read.Words().end(),
                               stream.begin() + static_cast<std::ptrdiff_t>(part * WORDS)))
                ++part;
            ASSERT_LT(part, holder.size()) << "thread " << thread << ", read " << i;
            EXPECT_EQ(holder[part], -1) << "part " << part << " delivered twice";
            holder[part] = thread;
            if (i > 0)
                EXPECT_GT(part, previous) << "thread " << thread << ", read " << i;
            previous = part;
        }
    }
    EXPECT_EQ(std::count(holder.begin(), holder.end(), -1), 0);
}

TEST_F(TwoThreads, BoardsRunIndependently) {
    boardsim::SetFifoWords(uint64_t{1} << 26);
    const TRunSetup first{16, false, 1, 100000}, second{4, true, 5, 50000};
    Arm(first, 0);
    Arm(second, 1);
    TReader readerA(first.Stream(), 0), readerB(second.Stream(), 1);
    std::thread a([&] { readerA.Run(); });
    std::thread b([&] { readerB.Run(); });
    StartClock(first, 0);
    StartClock(second, 1);
    ASSERT_TRUE(readerA.TwentyDone.WaitFor(HUNG));
    ASSERT_TRUE(readerB.TwentyDone.WaitFor(HUNG));
    for (int64_t board : {0, 1}) {
        StopClock(board);
        EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_STOP, board), 0u);
    }
    readerA.Terminated = true;
    readerB.Terminated = true;
    a.join();
    b.join();
    for (TReader* reader : {&readerA, &readerB}) {
        EXPECT_FALSE(reader->Hung);
        EXPECT_TRUE(reader->LastError == 0 || reader->LastError == 995) << reader->LastError;
        EXPECT_TRUE(reader->Verifier.Ok()) << reader->Verifier.FirstError();
    }
}

} // namespace
