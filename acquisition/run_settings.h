#pragma once
// The settings one run's threads read. Go writes them; each run gets its own copy when its
// threads are made, so a later Go cannot change them under a run that is still going.

#include "logging/log_format_codes.h"
#include "logging/log_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace acquisition {

struct TRunSettings {
    int64_t BoardIndex = -1;
    uint32_t DMADataSize = 0;
    uint8_t LogFormat = logging::lfNone; // any byte; codes above 4 are handled by the writer
    // Words the board makes per second (speed per channel times channels); 0 or less when it
    // makes none. Tells where in the run a sample lies, and how long a buffer should take.
    double WordsPerSecond = 0;
    // How often the log is made durable, within logging::ShortestFlushPeriod and
    // LongestFlushPeriod; 0 only when the run ends (for measurements: a power cut may then lose
    // everything the kernel had not written of its own accord).
    std::chrono::nanoseconds FlushPeriod = logging::DefaultFlushPeriod;

    // What the run's writer reads of them.
    logging::TWriterSettings WriterSettings() const {
        logging::TWriterSettings settings;
        settings.LogFormat = LogFormat;
        settings.WordsPerSecond = WordsPerSecond;
        settings.PollPeriod = logging::WriterPollPeriod(DMADataSize, WordsPerSecond);
        settings.FlushPeriod =
            FlushPeriod.count() == 0
                ? FlushPeriod
                : std::clamp<std::chrono::nanoseconds>(FlushPeriod, logging::ShortestFlushPeriod,
                                                       logging::LongestFlushPeriod);
        return settings;
    }
};

} // namespace acquisition
