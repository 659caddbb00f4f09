#pragma once
// Logs of the simulated board's stream, written by the logger's own writer thread, for the
// tools to read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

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

} // namespace tooltest
