#pragma once
#include <cstdint>

namespace logging {

enum TLogFormat : uint8_t {
    lfNone = 0,
    lfRaw = 1,
    lfSingleCsv = 2,
    lfAllCsv = 3,
    lfClearAllText = 4,
};

// The settings one run's threads read. Each run gets its own copy when its threads are made,
// so a later Go cannot change them under a run that is still going.
struct TRunSettings {
    int64_t BoardIndex = -1;
    uint32_t DMADataSize = 0;
    uint8_t LogFormat = lfNone; // any byte; codes above 4 are handled by the writer
    // Words the board makes per second (speed per channel times channels); 0 or less when it
    // makes none. Tells where in the run a sample lies, and how long a buffer should take.
    double WordsPerSecond = 0;
};

} // namespace logging
