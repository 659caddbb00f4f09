#pragma once
// The window's settings as command-line options, for the programs that drive a run without
// the window (the recorder, the throughput tool): one spelling and one check of each.
// Main thread.

#include "acquisition/run_window.h"
#include "logging/log_format_codes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace headless {

// An option that is missing its value or has one it cannot take; the message names the option.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TRunOptions {
    // Which --format names are taken: the window's two (raw, all), or every text format too.
    bool TextFormats = false;

    // The window's defaults. The channel and rate texts go to Go unchecked, as the window's
    // edits do, so that Go's own checks and texts apply.
    int32_t Board = 0;
    bool BoardList = false; // --board list
    int32_t Range = 1;
    bool Differential = false;
    std::string ChannelText = "16";
    std::string RateText = "62500";
    uint8_t LogFormat = logging::lfAllCsv;
    bool FormatGiven = false;
    bool ChannelsGiven = false;
    bool RateGiven = false;
    std::optional<double> Seconds;
    std::string Directory;
    // --flush-seconds: how often the log is made durable; 0 only at the end (measurements).
    std::optional<double> FlushSeconds;

    // The flush period Go is to use: FlushSeconds, else the logger's default.
    std::chrono::nanoseconds FlushPeriod() const;

    // What Go reads, as the window would hold it.
    acquisition::TWindowSettings WindowSettings() const;
};

// If argv[index] is one of the run's options (--board, --range, --differential, --channels,
// --rate, --format, --seconds, --dir, --flush-seconds), takes it and its value into `options`,
// leaves `index` on the last argument taken and returns true; otherwise returns false. Throws
// EUsage for a missing or impossible value.
bool ParseRunOption(int argc, char** argv, int& index, TRunOptions& options);

} // namespace headless
