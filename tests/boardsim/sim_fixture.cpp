#include "sim_fixture.h"

#include "board/dma_command.h"
#include "platform/overlapped.h"

namespace simtest {

uint32_t ControlWord(uint32_t channels, bool differential) {
    return differential ? 0x84EE | (channels / 2 - 1) << 13 : 0x8CEE | (channels / 2 - 1) << 12;
}

void Arm(const TRunSetup& setup, int64_t board) {
    ASSERT_EQ(BRD_Reset(board), 0u);
    ASSERT_EQ(ADC_SetRange1(board, 0, -1, setup.Range), 0u);
    ASSERT_EQ(ADC_SetRange1(board, 1, -1, setup.Range), 0u);
    ASSERT_EQ(ADC_SetRate(board, 0, setup.Rate), 0u);
    ASSERT_EQ(board::SendDMACommand(board::DMA_COMMAND_START, board), 0u);
}

void StartClock(const TRunSetup& setup, int64_t board) {
    const uint32_t word = ControlWord(setup.Channels, setup.Differential);
    ASSERT_EQ(PIO_Out32(board, 0x40, 0x10), 0u);
    ASSERT_EQ(PIO_Out32(board, 0x3C, word | 0x20000), 0u);
    ASSERT_EQ(PIO_Out32(board, 0x38, word | 0x30000), 0u);
}

void StopClock(int64_t board) {
    ASSERT_EQ(PIO_Out32(board, 0x40, 0), 0u);
    ASSERT_EQ(PIO_Out32(board, 0x38, 0xFCEE), 0u);
}

TRead::TRead(uint32_t bytes) : FWords(bytes / 4, 0) {
    FBlock.Event = &FEvent;
}

uint32_t TRead::Issue(int64_t board) {
    return PIO_DMAPiongIn(board, FWords.data(), Bytes(), &FBlock);
}

bool TRead::Wait(std::chrono::nanoseconds limit) {
    uint32_t bytes = 0;
    platform::GetOverlappedResult(FBlock, bytes, limit);
    return IsComplete();
}

bool TRead::IsComplete() const {
    return platform::IsComplete(FBlock);
}

} // namespace simtest
