#pragma once
// A run's figures as people read them, the same in the window's status bar and the recorder's
// progress line. Any thread; allocates the text.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace acquisition {

// "0 B", "999 B", "1.00 kB", "12.3 MB", "123 GB": decimal units, three significant digits.
std::string FormatBytes(uint64_t bytes);
// "0:00:05", "27:46:40"; a day or more as "3 d 04 h".
std::string FormatDuration(double seconds);
// Samples (32-bit words) per second: "0 S/s", "950 S/s", "62.5 kS/s", "1.00 MS/s".
std::string FormatSampleRate(double wordsPerSecond);

// Free bytes for an unprivileged user on the file system holding `path`; none if unknown.
std::optional<uint64_t> FreeSpace(const std::string& path);
// "12.3 GB free", with ", 1:02:03 left" when the log grows at a known rate;
// "free space unknown".
std::string FreeSpaceText(std::optional<uint64_t> freeBytes, std::optional<double> bytesPerSecond);

// Samples lost in gaps: "0 lost", "at least 12 samples lost" when a gap marker carried no count
// and each of its words was counted as one sample. `what` follows the count ("lost").
std::string LostText(uint64_t lostWords, bool lowerBound, std::string_view what);

// The rates of a run's words and bytes over about the last two seconds: long enough to even out
// the buffer-sized steps of the counters, short enough to follow a change; before there is half
// a second to measure over, the run's average once it has run that long. One thread at a time.
class TRecentRates {
public:
    struct TRates {
        std::optional<double> WordsPerSecond;
        std::optional<double> BytesPerSecond;
    };
    // A reading of the run that started at `started`; a reading older than that is another
    // run's and is dropped.
    TRates Add(std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::time_point started, uint64_t words, uint64_t bytes);
    void Clear() { FSamples.clear(); }

private:
    struct TSample {
        std::chrono::steady_clock::time_point Time;
        uint64_t Words;
        uint64_t Bytes;
    };
    std::deque<TSample> FSamples;
};

} // namespace acquisition
