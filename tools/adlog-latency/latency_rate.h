#pragma once
// How fast a board may sample before a stall of the program's time-critical thread loses data:
// while the thread does not run, the board's FIFO and the transfers already issued hold the
// samples. Qt-free and free of any system call, so it is tested against a table.

#include <chrono>
#include <cstdint>
#include <optional>

namespace latency {

// The simulated board's FIFO and its transfer size (register $20 reads 0x0F00, in 8 bytes).
constexpr uint64_t DefaultFifoWords = 32768;
constexpr uint32_t DefaultTransferBytes = 30720;
// Transfers the acquisition thread keeps issued.
constexpr unsigned TransfersInFlight = 4;

// Words held while the thread does not run: the FIFO, and the transfers issued beyond the one
// the board is filling as the stall begins.
uint64_t BufferWords(uint64_t fifoWords, uint32_t transferBytes,
                     unsigned transfersInFlight = TransfersInFlight);

// The highest whole rate per channel (Hz) at which `bufferWords` cover a stall of `stall` with
// `channels` channels sampling; nothing (any rate) when no stall was seen, or no channel.
std::optional<uint64_t> MaxRatePerChannel(uint64_t bufferWords, unsigned channels,
                                          std::chrono::nanoseconds stall);

// A rate the buffering covers as a user can have it: no more than the board's highest.
struct TCoveredRate {
    uint64_t Hz = 0;
    // The board's highest rate, not the buffering, set the figure.
    bool BoardHighest = false;
};
TCoveredRate CoveredRate(std::optional<uint64_t> bufferRate);

} // namespace latency
