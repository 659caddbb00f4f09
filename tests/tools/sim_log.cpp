#include "tests/tools/sim_log.h"

#include "board/bremlo.h"
#include "board/dma_command.h"
#include "board/overlapped.h"
#include "board/registers.h"
#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "logging/log_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace tooltest {

namespace {

constexpr int64_t Board = 0;
constexpr std::chrono::seconds Hung{10}; // a read the board holds words for completes at once

// Go's start words and Stop's register words: the clock runs between them.
void StartClock() {
    const uint32_t word = board::EncodeControlWord({16, false});
    PIO_Out32(Board, board::REG_ENABLE, board::ENABLE_CLOCK);
    PIO_Out32(Board, board::REG_CONTROL_START, word | board::CONTROL_ARM);
    PIO_Out32(Board, board::REG_CONTROL, word | board::CONTROL_START);
}

void StopClock() {
    PIO_Out32(Board, board::REG_ENABLE, 0);
    PIO_Out32(Board, board::REG_CONTROL, board::STOP_CONTROL_WORD);
}

// One read of `bytes`, waited for; its buffer, empty when it did not complete whole.
platform::TDMABuffer Read(uint32_t bytes) {
    platform::TDMABuffer buffer = platform::TDMABuffer::Allocate(bytes);
    board::TReadEvent event;
    AsyncIoBlock block{};
    block.Event = &event;
    const uint32_t issued = PIO_DMAPiongIn(Board, buffer.data(), bytes, &block);
    EXPECT_TRUE(issued == 0 || issued == 997) << issued;
    uint32_t transferred = 0;
    const bool whole = board::GetOverlappedResult(block, transferred, Hung) && transferred == bytes;
    EXPECT_TRUE(whole) << "a read of " << bytes << " bytes";
    return whole ? std::move(buffer) : platform::TDMABuffer();
}

// Lets the clock run, no read waiting, until it has made `beyond` words more than the FIFO
// holds past what the reads took; then stops it, so the loss is settled when the next read
// is issued.
void FallBehind(uint64_t fifo, uint64_t beyond) {
    StartClock();
    EXPECT_TRUE(boardsim::WaitUntilProduced(
        Board, boardsim::BoardState(Board).NextIndex + fifo + beyond, Hung));
    StopClock();
}

} // namespace

std::string LogSimulatedRun(const TSimRun& run, uint8_t format) {
    logging::TWriterSettings settings;
    settings.LogFormat = format;
    boardsim::TStreamSettings stream;
    stream.Channels = run.Channels;
    stream.Differential = run.Differential;
    stream.Range = run.Range;
    const std::size_t bufferWords = run.BufferSize / 4;
    const std::string name =
        "20250101_090507 " + run.Title + std::string(logging::LogFileSuffix(format));
    // The logger never replaces a log (a second one gets a numbered name): a test that logs
    // runs of the same title one after another makes room for the next under this name.
    std::filesystem::remove(name);
    {
        logging::TLogThread writer(settings,
                                   [] { return platform::TLocalTime{2025, 1, 1, 9, 5, 7, 0}; });
        writer.OpenLog(run.Title);
        writer.Resume();
        for (int buffer = 0; buffer < run.Buffers; ++buffer) {
            platform::TDMABuffer data = platform::TDMABuffer::Allocate(run.BufferSize);
            auto* words = reinterpret_cast<uint32_t*>(data.data());
            boardsim::GenerateStream(stream, buffer * bufferWords, words, bufferWords);
            if (run.Damage)
                run.Damage(buffer, words, bufferWords);
            writer.PushBuffer(std::move(data));
        }
    }
    return name;
}

TBoardRunLog LogBoardRunThatFallsBehind(const std::vector<uint64_t>& beyond) {
    constexpr uint64_t Fifo = 1024;
    const std::string title = "62500 Hz @ 1";
    TBoardRunLog run;
    run.Log = "20250101_090507 " + title + std::string(logging::LogFileSuffix(logging::lfRaw));
    std::filesystem::remove(run.Log);
    boardsim::Reset();
    boardsim::SetFifoWords(Fifo);
    EXPECT_EQ(BRD_Reset(Board), 0u);
    EXPECT_EQ(ADC_SetRange1(Board, 0, -1, 1), 0u);
    EXPECT_EQ(ADC_SetRange1(Board, 1, -1, 1), 0u);
    EXPECT_EQ(ADC_SetRate(Board, 0, 62500), 0u);
    EXPECT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, Board), 0u);
    logging::TRunCounters counters;
    {
        logging::TWriterSettings settings;
        settings.LogFormat = logging::lfRaw;
        logging::TLogThread writer(settings,
                                   [] { return platform::TLocalTime{2025, 1, 1, 9, 5, 7, 0}; });
        writer.FCounters = &counters;
        writer.OpenLog(title);
        writer.Resume();
        const auto log = [&writer](platform::TDMABuffer buffer) {
            if (buffer)
                writer.PushBuffer(std::move(buffer));
        };
        // With the clock stopped the FIFO still holds its words (one fewer after an odd loss):
        // the reads after a gap take at most that, and complete at once.
        for (std::size_t gap = 0; gap < beyond.size(); ++gap) {
            FallBehind(Fifo, beyond[gap]);
            if (gap % 2 == 0) {
                log(Read(8));
                log(Read(2048));
            } else {
                log(Read(4096));
            }
        }
        FallBehind(Fifo, 100);
        log(Read(8));
    }
    run.Words = counters.Words.load();
    run.InvalidWords = counters.InvalidWords.load();
    run.Gaps = counters.Gaps.load();
    run.LostWords = counters.LostWords.load();
    run.BoardWords = boardsim::BytesDelivered() / 4;
    run.BoardLostWords = boardsim::BoardState(Board).LostWords;
    run.BoardGaps = boardsim::Gaps(Board).size();
    boardsim::Reset();
    return run;
}

} // namespace tooltest
