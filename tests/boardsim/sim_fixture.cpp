/*
 * Takes the simulated board through one acquisition by register writes and DMA reads. Arm comes
 * first, since it resets the board, and StartClock then sets sampling going. Acquire keeps a ring
 * of TRead objects in flight and hands their data to the verifier, and StopClock ends the run.
 */
#include "sim_fixture.h"

#include "board/dma_command.h"
#include "board/overlapped.h"
#include "board/registers.h"

#include <algorithm>

namespace simtest {

// A failed ASSERT leaves only this function, so the caller goes on unless it checks for a fatal
// failure. Channels and Differential reach the board later, in StartClock's control word.
void Arm(const TRunSetup& setup, int64_t board) {
    ASSERT_EQ(BRD_Reset(board), 0u);
    ASSERT_EQ(ADC_SetRange1(board, 0, -1, setup.Range), 0u);
    ASSERT_EQ(ADC_SetRange1(board, 1, -1, setup.Range), 0u);
    ASSERT_EQ(ADC_SetRate(board, 0, setup.Rate), 0u);
    ASSERT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, board), 0u);
}

void StartClock(const TRunSetup& setup, int64_t board) {
    const uint32_t word = board::EncodeControlWord({setup.Channels, setup.Differential});
    ASSERT_EQ(PIO_Out32(board, board::REG_ENABLE, board::ENABLE_CLOCK), 0u);
    ASSERT_EQ(PIO_Out32(board, board::REG_CONTROL_START, word | board::CONTROL_ARM), 0u);
    ASSERT_EQ(PIO_Out32(board, board::REG_CONTROL, word | board::CONTROL_START), 0u);
}

void StopClock(int64_t board) {
    ASSERT_EQ(PIO_Out32(board, board::REG_ENABLE, 0), 0u);
    ASSERT_EQ(PIO_Out32(board, board::REG_CONTROL, board::STOP_CONTROL_WORD), 0u);
}

TRead::TRead(uint32_t bytes) : FWords(bytes / 4, 0) {
    // The block points into this same object, so a TRead has to keep its address while it is in
    // use.
    FBlock.Event = &FEvent;
}

uint32_t TRead::Issue(int64_t board) {
    FAwaited = false;
    return PIO_DMAPiongIn(board, FWords.data(), Bytes(), &FBlock);
}

bool TRead::Wait(std::chrono::nanoseconds limit) {
    // A completion's signal is taken once; a second wait would look for another one.
    if (FAwaited)
        return true;
    uint32_t bytes = 0;
    // The returned result is dropped and the block decides: a time-out gives false, a failed read
    // true.
    board::GetOverlappedResult(FBlock, bytes, limit);
    FAwaited = IsComplete();
    return FAwaited;
}

bool TRead::IsComplete() const {
    return board::IsComplete(FBlock);
}

std::vector<uint32_t> Acquire(boardsim::TStreamVerifier& verifier, uint32_t bytes, int reads,
                              int64_t board, int inFlight) {
    std::vector<std::unique_ptr<TRead>> ring;
    std::vector<uint32_t> outcomes;
    int issued = 0;
    for (; issued < std::min(reads, inFlight); ++issued) {
        ring.push_back(std::make_unique<TRead>(bytes));
        const uint32_t result = ring.back()->Issue(board);
        EXPECT_TRUE(result == 0 || result == 997) << result;
    }
    for (int done = 0; done < reads; ++done) {
        // Slots come round in issue order: with 4 of them, read 5 is the second use of slot 1. A
        // positive `reads` needs `inFlight` of at least 1, or the modulo divides by zero.
        TRead& read = *ring[done % ring.size()];
        if (!read.Wait()) {
            ADD_FAILURE() << "read " << done << " did not complete";
            return outcomes;
        }
        if (read.State() == AsyncSucceeded) {
            EXPECT_EQ(read.BytesTransferred(), bytes);
            outcomes.push_back(0);
        } else {
            outcomes.push_back(read.ErrorCode() != 0 ? read.ErrorCode() : 31);
        }
        // A read that ended in error but transferred its full size is fed too; leaving it out
        // would look like lost samples.
        if (read.State() == AsyncSucceeded || read.BytesTransferred() == bytes)
            verifier.Feed(read.Words().data(), bytes);
        if (issued < reads) {
            // Zeroing first keeps the previous read's words from passing as new data.
            std::fill(read.Words().begin(), read.Words().end(), 0);
            const uint32_t result = read.Issue(board);
            EXPECT_TRUE(result == 0 || result == 997) << result;
            ++issued;
        }
    }
    return outcomes;
}

} // namespace simtest
