/*
 * Turns byte counts, durations, rates and free disk space into short display text, and works out
 * current rates from successive counter readings. Byte and sample-rate texts share one scaling
 * step that divides by 1000 until three digits are enough. The free-space text combines the size
 * and duration formats. Only the rate tracker keeps state between calls: a queue of readings,
 * oldest first, so readings must be added in time order.
 */
#include "acquisition/run_figures.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include <sys/statvfs.h>

namespace acquisition {

namespace {

std::string ThreeDigits(double value, const char* unit) {
    // Judged on the value as it will be rounded, so 9.996 shows as 10.0, not 10.00.
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

std::string Scaled(double value, const char* const units[], int unitCount) {
    int unit = 0;
    // 999.5 kB would round to 1000 kB: that is 1.00 MB.
    while (unit + 1 < unitCount && value >= 999.5) {
        value /= 1000;
        ++unit;
    }
    // Unscaled values are whole counts and get no decimals: 999 gives "999 B", while 1234567 is
    // divided twice and gives "1.23 MB".
    if (unit == 0)
        return std::to_string(static_cast<uint64_t>(std::llround(value))) + " " + units[0];
    return ThreeDigits(value, units[unit]);
}

} // namespace

std::string FormatBytes(uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    return Scaled(static_cast<double>(bytes), units, std::size(units));
}

std::string FormatDuration(double seconds) {
    // Written as a negated test so that NaN, which fails any comparison, also becomes 0.
    if (!(seconds > 0))
        seconds = 0;
    // Beyond what any run lasts, and what the conversion below can hold.
    if (seconds > 1e15)
        seconds = 1e15;
    const auto whole = static_cast<uint64_t>(seconds);
    char text[64];
    // 100000 s is one day and 13600 s over, shown as "1 d 03 h"; the remainder is cut off, not
    // rounded.
    if (whole >= 86400)
        std::snprintf(text, sizeof text, "%llu d %02llu h",
                      static_cast<unsigned long long>(whole / 86400),
                      static_cast<unsigned long long>(whole % 86400 / 3600));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole % 3600 / 60),
                      static_cast<unsigned long long>(whole % 60));
    return text;
}

std::string FormatSampleRate(double wordsPerSecond) {
    static const char* const units[] = {"S/s", "kS/s", "MS/s", "GS/s"};
    return Scaled(wordsPerSecond > 0 ? wordsPerSecond : 0, units, std::size(units));
}

std::optional<uint64_t> FreeSpace(const std::string& path) {
    struct statvfs status {};
    if (statvfs(path.c_str(), &status) != 0)
        return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes, not f_bsize; widening first keeps the product in
    // 64 bits.
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

std::string FreeSpaceText(std::optional<uint64_t> freeBytes, std::optional<double> bytesPerSecond) {
    if (!freeBytes)
        return "free space unknown";
    std::string text = FormatBytes(*freeBytes) + " free";
    // A zero rate would divide by zero, so no time left is given then.
    if (bytesPerSecond && *bytesPerSecond > 0)
        text += ", " + FormatDuration(static_cast<double>(*freeBytes) / *bytesPerSecond) + " left";
    return text;
}

std::string LostText(uint64_t lostWords, bool lowerBound, std::string_view what) {
    return (lowerBound ? "at least " : "") + std::to_string(lostWords) + " " + std::string(what);
}

TRecentRates::TRates TRecentRates::Add(std::chrono::steady_clock::time_point now,
                                       std::chrono::steady_clock::time_point started,
                                       uint64_t words, uint64_t bytes) {
    constexpr std::chrono::seconds Window{2};
    if (!FSamples.empty() && FSamples.front().Time < started)
        FSamples.clear();
    FSamples.push_back({now, words, bytes});
    // The front goes only once its successor is two seconds old too. With readings at 0, 0.9, 1.8
    // and 2.7 s the one at 0 stays, as 0.9 is just 1.8 s old; a reading at 3.0 s drops it. Two
    // always remain, so widely spaced readings still have a span.
    while (FSamples.size() > 2 && now - FSamples[1].Time >= Window)
        FSamples.pop_front();
    TRates rates;
    const TSample& oldest = FSamples.front();
    const double span = std::chrono::duration<double>(now - oldest.Time).count();
    const double elapsed = std::chrono::duration<double>(now - started).count();
    // A run's first reading has span 0 and takes the average branch; with under half a second
    // elapsed as well, both rates stay empty.
    if (span >= 0.5) {
        rates.WordsPerSecond = static_cast<double>(words - oldest.Words) / span;
        rates.BytesPerSecond = static_cast<double>(bytes - oldest.Bytes) / span;
    } else if (elapsed >= 0.5) {
        rates.WordsPerSecond = static_cast<double>(words) / elapsed;
        rates.BytesPerSecond = static_cast<double>(bytes) / elapsed;
    }
    return rates;
}

} // namespace acquisition
