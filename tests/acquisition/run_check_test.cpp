// The check before a run: the log's byte rate for each format, and the margins and line that
// the measurements give.

#include "acquisition/run_check.h"
#include "logging/log_format_codes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

struct TRateCase {
    uint8_t Format;
    uint32_t Channels;
    double Rate;
    // In the all-channels format the row number takes a byte per digit, so the last row sets the
    // width: 1000000000000 has 13 digits and 1000000 has 7, which gives rows of 127 and 121 bytes.
    uint64_t LastRow;
    double BytesPerSecond;
};

// Rates are in sweeps a second. Two channels at 1000 Hz in the all-channels format: 13 digits, 2
// cells of 7 bytes, 14 lone commas and CR LF make 43 bytes a row, so 43000 a second. The single
// format writes a line of 31 bytes per channel, 62 a sweep.
TEST(RunCheck, TheLogGrowsAsItsFormatWritesTheWidestSweep) {
    const TRateCase cases[] = {
        {logging::lfRaw, 16, 62500, 0, 4000000}, // 4 bytes a word
        {logging::lfRaw, 2, 250000, 0, 2000000},
        {logging::lfNone, 16, 62500, 0, 0},
        // Row number, 16 cells of ",-32768" (",", empty, for a channel not sampled), CR LF.
        {logging::lfAllCsv, 16, 1, 1000000000000, 127},
        {logging::lfAllCsv, 16, 1, 1000000, 121},
        {logging::lfAllCsv, 2, 1000, 1000000000000, 43000},
        {logging::lfAllCsv, 16, 62500, 1000000000000, 7937500},
        // 1,"xxxxxxxx",ch,gain,"top",-32768 CR LF: channels 0 and 8, one digit each.
        {logging::lfSingleCsv, 2, 1000, 0, 62000},
        {logging::lfClearAllText, 2, 1, 1000000000000, 186},
    };
    for (const TRateCase& c : cases)
        EXPECT_DOUBLE_EQ(acquisition::LogBytesPerSecond(c.Format, c.Channels, c.Rate, c.LastRow),
                         c.BytesPerSecond)
            << "format " << int(c.Format) << ", " << c.Channels << " channels at " << c.Rate
            << " Hz, last row " << c.LastRow;
}

struct TAssessCase {
    const char* What;
    acquisition::TRunCheckInputs Inputs;
    bool Holds;
    std::string Line;
};

// 16 channels at 62.5 kHz, raw, with the simulated board's 55808 words of buffering: 55.8 ms.
acquisition::TRunCheckInputs Raw16(std::optional<double> disk, std::optional<uint64_t> free,
                                   std::chrono::nanoseconds late,
                                   std::optional<double> planned = std::nullopt) {
    // 55808 words at 1000000 a second last 55.8 ms, so a wake-up 4.65 ms late gives a buffering
    // margin of 12. An empty optional means a value not measured, or no planned length.
    acquisition::TRunCheckInputs inputs;
    inputs.WordsPerSecond = 1000000;
    inputs.LogBytesPerSecond = 4000000;
    inputs.DiskBytesPerSecond = disk;
    inputs.FreeBytes = free;
    inputs.BufferWords = 55808;
    inputs.WorstLateness = late;
    inputs.PlannedSeconds = planned;
    return inputs;
}

TEST(RunCheck, EachMarginIsWhatThereIsOverWhatTheRunNeedsAndOneBelowOneSaysWhy) {
    acquisition::TRunCheckInputs noLog = Raw16(std::nullopt, 590400000000, 4650us);
    // With a log rate of zero the line drops both the disk and the space parts, although free
    // bytes are given.
    noLog.LogBytesPerSecond = 0;
    acquisition::TRunCheckInputs unmeasured = Raw16(std::nullopt, std::nullopt, 4650us);
    // Missing measurements leave the verdict at true, and the missing priority only adds a closing
    // sentence.
    unmeasured.Realtime = false;
    const TAssessCase cases[] = {
        {"all well", Raw16(12400000, 590400000000, 4650us), true,
         "Expected to hold: disk x3.1, buffering x12, space for 41 h."},
        {"a slow disk", Raw16(2000000, 590400000000, 4650us), false,
         "Not expected to hold: disk x0.5 (it took 2.00 MB/s, the log needs 4.00 MB/s), "
         "buffering x12, space for 41 h."},
        {"just short is never rounded up to enough", Raw16(3840000, 590400000000, 4650us), false,
         "Not expected to hold: disk x0.9 (it took 3.84 MB/s, the log needs 4.00 MB/s), "
         "buffering x12, space for 41 h."},
        {"just enough", Raw16(4000000, 590400000000, 4650us), true,
         "Expected to hold: disk x1.0, buffering x12, space for 41 h."},
        {"a late wake-up", Raw16(12400000, 590400000000, 100ms), false,
         "Not expected to hold: disk x3.1, buffering x0.5 (a wake-up 100.0 ms late, it covers "
         "55.8 ms), space for 41 h."},
        {"too little space for the planned day", Raw16(12400000, 14400000000, 4650us, 86400), false,
         "Not expected to hold: disk x3.1, buffering x12, space for 60 min of the planned 24 h."},
        {"space for the planned hour", Raw16(12400000, 590400000000, 4650us, 3600), true,
         "Expected to hold: disk x3.1, buffering x12, space for 41 h."},
        {"no log", noLog, true, "Expected to hold: no log, buffering x12."},
        {"nothing measured of the disk", unmeasured, true,
         "Expected to hold: disk not measured, buffering x12, free space unknown. Measured "
         "without a real-time priority."},
    };
    for (const TAssessCase& c : cases) {
        const acquisition::TRunCheck check = acquisition::AssessRun(c.Inputs);
        EXPECT_EQ(check.Holds(), c.Holds) << c.What;
        EXPECT_EQ(acquisition::RunCheckLine(check), c.Line) << c.What;
    }
}

// Seconds run up to 120, minutes up to 7200 s and hours up to 172800 s. Parts of a unit are cut,
// so 119.9 gives 119 s, and days keep one decimal: 1e9 / 86400 = 11574.07 gives 11574.0 d.
TEST(RunCheck, ASpanIsSaidInItsLargestFittingUnit) {
    const std::pair<double, const char*> cases[] = {
        {45, "45 s"},  {119.9, "119 s"}, {120, "2 min"},    {7199, "119 min"},
        {7200, "2 h"}, {147600, "41 h"}, {172800, "2.0 d"}, {1e9, "11574.0 d"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(acquisition::RoughDuration(seconds), text) << seconds;
}

} // namespace
