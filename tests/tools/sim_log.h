#pragma once
// Logs of the simulated board's stream, written by the logger's own writer thread, for the
// tools to read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tooltest {

struct TSimRun {
    uint32_t Channels = 16;
    bool Differential = false;
    int32_t Range = 1;
    uint32_t BufferSize = 30720;
    int Buffers = 8;
    // The log is "20250101_090507 <Title><suffix>".
    std::string Title = "62500 Hz @ 1";
    // Called with each buffer's words before it is logged, to mark loss in it.
    std::function<void(int buffer, uint32_t* words, std::size_t count)> Damage;
};

// Writes the run's log in `format` to the current directory; returns its file name.
std::string LogSimulatedRun(const TSimRun& run, uint8_t format);

// A raw log of the simulated board itself, read as the program reads it (16 channels at
// 62500 Hz) and written by the logger's writer, with the writer's figures and the board's own
// count of what it dropped and marked.
struct TBoardRunLog {
    std::string Log;
    // The writer's figures.
    uint64_t Words = 0, InvalidWords = 0, Gaps = 0, LostWords = 0;
    // The board's: words it delivered, samples it dropped and the gaps it marked them in.
    uint64_t BoardWords = 0, BoardLostWords = 0, BoardGaps = 0;
};

// The reads fall behind the board once for each entry of `beyond`: no read waits while its
// clock makes that many words more than its FIFO holds, so that they are lost. Turn about, the
// gap's marker pair comes in a read of its own followed by one of data only, or at the start of a
// read of data; then they fall behind once more and the log ends with a read that holds only that
// gap's marker pair. Resets the board before and after. Writes the log in the current directory.
TBoardRunLog LogBoardRunThatFallsBehind(const std::vector<uint64_t>& beyond);

} // namespace tooltest
