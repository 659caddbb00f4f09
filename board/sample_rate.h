#pragma once
// How fast the board samples: its highest rate per channel. Above it the board's converter
// cannot follow, whatever a machine's buffering would cover.

#include <cstdint>

namespace board {

// 250 kHz per channel: the full board's stream is 16 x 250 kHz = 4 M words/s.
constexpr uint64_t MAX_RATE_PER_CHANNEL_HZ = 250000;

} // namespace board
