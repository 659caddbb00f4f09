#pragma once
// A run's figures as people read them, the same in the window's status bar and the recorder's
// progress line. Any thread; allocates the text.

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace acquisition
