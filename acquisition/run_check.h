#pragma once
// Before Go: whether a run of these settings, into this folder, for this long is expected to
// hold. The arithmetic (AssessRun, RunCheckLine) is pure and tested against a table; the
// measurements (a short write test beside the log, the wake-up lateness a caller measures) are
// gathered by CheckRun. Any thread; allocates.

#include "acquisition/run_window.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace acquisition {

// Bytes the log of `logFormat` grows by per second with `channels` sampling at
// `ratePerChannel` Hz: raw exactly (4 bytes a word); the text formats as the writer's own
// converter writes the widest sweep (full-scale negative counts, the highest gain) with a row
// number of `lastRow`'s width, so never less than the log will take. 0 for no log.
double LogBytesPerSecond(uint8_t logFormat, uint32_t channels, double ratePerChannel,
                         uint64_t lastRow);

struct TRunCheckInputs {
    double WordsPerSecond = 0; // channels times the rate per channel
    double LogBytesPerSecond = 0;
    std::optional<double> PlannedSeconds;
    // The sustained write rate measured beside the log folder; none when it could not be.
    std::optional<double> DiskBytesPerSecond;
    std::optional<uint64_t> FreeBytes;
    // What the board's FIFO and the transfers already issued hold while the acquisition thread
    // does not run, against the worst wake-up lateness seen here.
    uint64_t BufferWords = 0;
    std::chrono::nanoseconds WorstLateness{0};
    bool Realtime = true; // the thread that measured got a real-time priority
};

struct TRunCheck {
    // Each margin is what there is over what the run needs; none where the run needs nothing
    // or nothing could be measured.
    std::optional<double> DiskMargin;
    std::optional<double> BufferingMargin;
    std::optional<double> SpaceSeconds; // how long the free space lasts at the log's rate
    std::optional<double> SpaceMargin;  // SpaceSeconds over PlannedSeconds
    bool DiskUnmeasured = false;        // a log is written, but the write test failed
    bool Realtime = true;
    double LogBytesPerSecond = 0;
    std::optional<double> DiskBytesPerSecond;
    std::optional<double> PlannedSeconds;
    std::optional<double> BufferSeconds; // how long the buffering covers at the run's rate
    std::chrono::nanoseconds WorstLateness{0};

    // No margin below 1.
    bool Holds() const;
};

TRunCheck AssessRun(const TRunCheckInputs& inputs);

// "Expected to hold: disk x3.1, buffering x12, space for 41 h." or "Not expected to hold: ..."
// with the reason of each margin below 1; one line.
std::string RunCheckLine(const TRunCheck& check);

// "45 s", "12 min", "41 h", "3.5 d": a span said roughly.
std::string RoughDuration(double seconds);

// Writes beside `folder` as a run does (write, writeback started after each block, fdatasync
// once a second and at the end) for up to `length`, to a file made with O_EXCL and removed
// after, never taking more than a quarter of the free space: the bytes per second the disk
// took, durable. None, with `problem` set, when the test file could not be made or written.
// Blocks for the disk.
std::optional<double> MeasureDiskWriteRate(const std::string& folder,
                                           std::chrono::milliseconds length,
                                           std::string* problem = nullptr);

struct TRunCheckRequest {
    uint8_t LogFormat = 0;
    uint32_t Channels = 0;
    double RatePerChannel = 0;
    std::optional<double> PlannedSeconds;
    std::string Folder = ".";
    uint64_t BufferWords = 0;
    std::chrono::milliseconds Length{1500};
    // Measures the worst wake-up lateness of a time-critical thread over about `length`, and
    // whether it got a real-time priority; called on a thread of its own while the disk is
    // tested, as a run writes while it acquires.
    std::function<std::pair<std::chrono::nanoseconds, bool>(std::chrono::milliseconds length)>
        MeasureLateness;
};

// The request for a run of `settings` into the current folder, with `bufferWords` of the board's
// buffering; none when the channels or the rate are
// no number or there is no log format (Go then says what is wrong, as it does without a check).
// `measureLateness` is the wake-up probe (the latency tool's own).
std::optional<TRunCheckRequest>
CheckRequestFor(const TWindowSettings& settings, std::optional<double> plannedSeconds,
                uint64_t bufferWords, decltype(TRunCheckRequest::MeasureLateness) measureLateness);

// The measurements and the assessment, in about the request's Length. Blocks; any thread but
// the window's.
TRunCheck CheckRun(const TRunCheckRequest& request);

} // namespace acquisition
