#pragma once
// The window's settings as command-line options, for the programs that drive a run without
// the window (the recorder, the throughput tool): one spelling and one check of each.
// Main thread.

#include "acquisition/run_window.h"
#include "logging/log_format_codes.h"
#include "platform/command_line.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace headless {

// An option that is missing its value or has one it cannot take; the message names the option.
using EUsage = platform::EUsageError;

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

// If the current argument of `line` is one of the run's options (--board, --range,
// --differential, --channels, --rate, --format, --seconds, --dir, --flush-seconds), takes it
// and its value into `options` and returns true; otherwise returns false. Throws EUsage for a
// missing or impossible value, among them a rate that is a number at or below 0 (a rate that
// is no number is left to Go, which says so as the window does).
bool ParseRunOption(platform::TCommandLine& line, TRunOptions& options);

} // namespace headless
