#pragma once
// The board's registers, its control word and its DMA command codes: what the program writes
// to start and stop sampling, and what the simulated board reads back out of it.

#include <cstdint>

namespace board {

// Register byte offsets (PIO_Out32 / PIO_In32).
constexpr uint32_t REG_TRANSFER_SIZE = 0x20; // one DMA transfer, in units of 8 bytes
constexpr uint32_t REG_CONTROL = 0x38;       // the control word, plus the start bits
constexpr uint32_t REG_CONTROL_START = 0x3C; // the control word, plus the arm bit
constexpr uint32_t REG_ENABLE = 0x40;        // the clock-enable bit

// What Go asks REG_TRANSFER_SIZE for; the board may answer with another size.
constexpr uint32_t TRANSFER_SIZE_REQUEST = 0x0F00;
constexpr uint32_t TRANSFER_SIZE_SHIFT = 3; // register value << 3 = bytes per transfer
// The smallest transfer the program works with, in bytes.
constexpr uint32_t SMALLEST_TRANSFER_BYTES = 2048;

constexpr uint32_t ENABLE_CLOCK = 0x10;          // REG_ENABLE
constexpr uint32_t CONTROL_ARM = 0x20000;        // with the control word in REG_CONTROL_START
constexpr uint32_t CONTROL_START = 0x30000;      // with the control word in REG_CONTROL: clock runs
constexpr uint32_t CONTROL_SINGLE_ENDED = 0x800; // control word: clear for differential inputs
constexpr uint32_t STOP_CONTROL_WORD = 0xFCEE;   // REG_CONTROL while stopping

// The control word of a sampling set-up. Bits 12-14 (single-ended) or 13-14 (differential)
// hold channels / 2 - 1; bit 0 marks the start word, which Go shows in the memo.
struct TControlWord {
    uint32_t Channels = 0; // even, 2 to 16 (8 differential)
    bool Differential = false;
};

constexpr uint16_t CONTROL_WORD_SINGLE_ENDED = 0x8CEE;
constexpr uint16_t CONTROL_WORD_DIFFERENTIAL = 0x84EE;

constexpr uint16_t EncodeControlWord(TControlWord settings) {
    const uint32_t pairsField = settings.Channels / 2 - 1;
    return static_cast<uint16_t>(settings.Differential
                                     ? (CONTROL_WORD_DIFFERENTIAL | (pairsField << 13))
                                     : (CONTROL_WORD_SINGLE_ENDED | (pairsField << 12)));
}

// The set-up a register value holds (its high bits ignored).
constexpr TControlWord DecodeControlWord(uint32_t value) {
    TControlWord settings;
    settings.Differential = (value & CONTROL_SINGLE_ENDED) == 0;
    settings.Channels =
        settings.Differential ? (((value >> 13) & 3) + 1) * 2 : (((value >> 12) & 7) + 1) * 2;
    return settings;
}

// The start and stop words Go shows in the memo ("Start/Stop = 8CEF/8CEE").
constexpr uint16_t StartWord(uint16_t controlWord) {
    return static_cast<uint16_t>(controlWord | 1u);
}
constexpr uint16_t StopWord(uint16_t controlWord) {
    return static_cast<uint16_t>(controlWord & 0xFFFEu);
}

// DMA command codes (one byte sent through PIO_DMAPiongControl).
constexpr uint8_t DMA_COMMAND_STOP = 0x10;
constexpr uint8_t DMA_COMMAND_START = 0x11;

} // namespace board
