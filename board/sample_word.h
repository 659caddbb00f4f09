#pragma once
// The board's 32-bit sample words as the driver delivers them in DMA buffers.

#include <cstdint>

namespace board {

// Bit 31: the word carries no sample (the board dropped one). Two equal such words at an even
// stream position are a gap marker pair: their low 31 bits count the words lost.
constexpr uint32_t INVALID_WORD_FLAG = 0x80000000u;

} // namespace board
