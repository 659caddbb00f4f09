/*
 * Judges before a run whether disk speed, buffering and free space will last, by dividing what
 * there is by what the run needs. CheckRequestFor turns the window's texts into a request;
 * CheckRun gathers the log's rate, the free space, the disk's write rate and the wake-up lateness,
 * and passes them to AssessRun. RunCheckLine then words the result. A figure that could not be had
 * stays an empty optional all the way through, and an empty margin never counts against the run.
 */
#include "acquisition/run_check.h"

#include "acquisition/run_figures.h"
#include "board/sample_word.h"
#include "logging/log_format.h"
#include "logging/log_format_codes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace acquisition {

namespace {

using Clock = std::chrono::steady_clock;

// "x3.1", "x12", "x0.9": cut down, never rounded up, so a margin just short of 1 never reads 1.
std::string MarginText(double margin) {
    char text[32];
    if (margin >= 1000)
        return "x>999";
    // The floor comes before the formatting because printf rounds: 12.7 would otherwise print as
    // x13, and 0.96 as x1.0 instead of x0.9.
    if (margin >= 10)
        std::snprintf(text, sizeof text, "x%.0f", std::floor(margin));
    else
        std::snprintf(text, sizeof text, "x%.1f", std::floor(margin * 10) / 10);
    return text;
}

std::string RateText(double bytesPerSecond) {
    return FormatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

} // namespace

double LogBytesPerSecond(uint8_t logFormat, uint32_t channels, double ratePerChannel,
                         uint64_t lastRow) {
    const double wordsPerSecond = static_cast<double>(channels) * ratePerChannel;
    if (logFormat == logging::lfNone || channels == 0 || wordsPerSecond <= 0)
        return 0;
    if (logFormat == logging::lfRaw)
        return 4 * wordsPerSecond;
    // Enough sweeps that the width of the row numbers is the one that matters, not the first.
    constexpr uint32_t Sweeps = 64;
    std::vector<uint32_t> words;
    words.reserve(Sweeps * channels);
    // Whole sweeps in the board's channel order, so that the converter sees complete rows.
    for (uint32_t sweep = 0; sweep < Sweeps; ++sweep)
        for (uint32_t place = 0; place < channels; ++place)
            words.push_back(
                board::TSampleWord::Sample(board::ChannelAtPlace(place), board::GAIN_MASK, -32768)
                    .Bits);
    logging::TLogConverter converter(logFormat, lastRow);
    logging::TOutputBlock block;
    converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(words.data()),
                            words.size() * sizeof(uint32_t), block);
    // The average bytes per word of the sample, scaled to the run's word rate: 128 words that
    // convert to 1280 bytes are 10 bytes a word, so 1000 words a second need 10000 bytes a second.
    return static_cast<double>(block.size()) / static_cast<double>(words.size()) * wordsPerSecond;
}

bool TRunCheck::Holds() const {
    // A margin of exactly 1 still holds. An empty one is passed over, so a run whose disk could
    // not be measured can still be expected to hold.
    for (const auto& margin : {DiskMargin, BufferingMargin, SpaceMargin})
        if (margin && *margin < 1)
            return false;
    return true;
}

TRunCheck AssessRun(const TRunCheckInputs& inputs) {
    TRunCheck check;
    check.Realtime = inputs.Realtime;
    check.LogBytesPerSecond = inputs.LogBytesPerSecond;
    check.DiskBytesPerSecond = inputs.DiskBytesPerSecond;
    check.PlannedSeconds = inputs.PlannedSeconds;
    check.WorstLateness = inputs.WorstLateness;
    if (inputs.WordsPerSecond > 0)
        check.BufferSeconds = static_cast<double>(inputs.BufferWords) / inputs.WordsPerSecond;
    // Without a log there is nothing to write, so the disk and space figures stay empty and
    // DiskUnmeasured stays false; only the buffering can then fail the check.
    if (inputs.LogBytesPerSecond > 0) {
        if (inputs.DiskBytesPerSecond)
            check.DiskMargin = *inputs.DiskBytesPerSecond / inputs.LogBytesPerSecond;
        else
            check.DiskUnmeasured = true;
        if (inputs.FreeBytes) {
            check.SpaceSeconds = static_cast<double>(*inputs.FreeBytes) / inputs.LogBytesPerSecond;
            if (inputs.PlannedSeconds && *inputs.PlannedSeconds > 0)
                check.SpaceMargin = *check.SpaceSeconds / *inputs.PlannedSeconds;
        }
    }
    const double late = std::chrono::duration<double>(inputs.WorstLateness).count();
    // A lateness of zero gives no margin rather than a division by zero. As an example, 4000 words
    // at 100000 words a second cover 40 ms, and a worst lateness of 2 ms makes that a margin of
    // 20.
    if (check.BufferSeconds && late > 0)
        check.BufferingMargin = *check.BufferSeconds / late;
    return check;
}

std::string RunCheckLine(const TRunCheck& check) {
    std::vector<std::string> parts;
    if (check.LogBytesPerSecond <= 0)
        parts.push_back("no log");
    else if (check.DiskMargin) {
        std::string part = "disk " + MarginText(*check.DiskMargin);
        // The measured rate can be dereferenced here because AssessRun sets DiskMargin only when
        // that rate exists.
        if (*check.DiskMargin < 1)
            part += " (it took " + RateText(*check.DiskBytesPerSecond) + ", the log needs " +
                    RateText(check.LogBytesPerSecond) + ")";
        parts.push_back(part);
    } else if (check.DiskUnmeasured)
        parts.push_back("disk not measured");
    // A missing buffering margin is left out of the line without a word, unlike an unmeasured disk
    // or unknown free space, which are named.
    if (check.BufferingMargin) {
        std::string part = "buffering " + MarginText(*check.BufferingMargin);
        if (*check.BufferingMargin < 1) {
            char reason[96];
            std::snprintf(reason, sizeof reason, " (a wake-up %.1f ms late, it covers %.1f ms)",
                          std::chrono::duration<double, std::milli>(check.WorstLateness).count(),
                          *check.BufferSeconds * 1000);
            part += reason;
        }
        parts.push_back(part);
    }
    if (check.LogBytesPerSecond > 0) {
        if (!check.SpaceSeconds)
            parts.push_back("free space unknown");
        else if (check.SpaceMargin && *check.SpaceMargin < 1)
            parts.push_back("space for " + RoughDuration(*check.SpaceSeconds) + " of the planned " +
                            RoughDuration(*check.PlannedSeconds));
        else
            parts.push_back("space for " + RoughDuration(*check.SpaceSeconds));
    }
    // The verdict comes from Holds, which applies the same limit of 1 as the reasons above, so a
    // refusal comes with at least one part that explains it.
    std::string line = check.Holds() ? "Expected to hold: " : "Not expected to hold: ";
    for (std::size_t i = 0; i < parts.size(); ++i)
        line += (i ? ", " : "") + parts[i];
    line += ".";
    if (!check.Realtime)
        line += " Measured without a real-time priority.";
    return line;
}

// Each unit is kept until two of the next are full, so 119 s stays in seconds and 120 s becomes 2
// min. Values are cut down, never up. Days keep one decimal by counting tenths of a day, 8640 s
// each: 302400 s is 35 tenths, shown as 3.5 d.
std::string RoughDuration(double seconds) {
    char text[32];
    if (seconds < 120)
        std::snprintf(text, sizeof text, "%.0f s", std::floor(seconds));
    else if (seconds < 120 * 60)
        std::snprintf(text, sizeof text, "%.0f min", std::floor(seconds / 60));
    else if (seconds < 48 * 3600)
        std::snprintf(text, sizeof text, "%.0f h", std::floor(seconds / 3600));
    else
        std::snprintf(text, sizeof text, "%.1f d", std::floor(seconds / 8640) / 10);
    return text;
}

std::optional<double> MeasureDiskWriteRate(const std::string& folder,
                                           std::chrono::milliseconds length, std::string* problem) {
    // Reads errno, so it has to be called before close, which may overwrite it; the error paths
    // below keep that order.
    const auto fail = [&](const char* what) -> std::optional<double> {
        if (problem)
            *problem = std::string(what) + ": " + std::strerror(errno);
        return std::nullopt;
    };
    const std::string path = folder + "/.adlog-check-" + std::to_string(getpid());
    // O_EXCL refuses a name that already exists, so the test never writes into someone else's
    // file.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return fail("cannot make a test file");
    // Gone from the folder at once: nothing is left behind, whatever ends the test.
    unlink(path.c_str());
    constexpr std::size_t BlockBytes = 1 << 20;
    const std::unique_ptr<char[]> block(new char[BlockBytes]);
    std::memset(block.get(), 0x5A, BlockBytes);
    // At most a quarter of the free space and never more than 512 MiB. Unknown free space counts
    // as 0, which leaves no room for even one block, and the test then ends without a rate.
    const uint64_t budget =
        std::min<uint64_t>(FreeSpace(folder).value_or(0) / 4, uint64_t{512} << 20);
    const auto started = Clock::now();
    const auto end = started + length;
    auto nextSync = started + std::chrono::seconds(1);
    uint64_t written = 0;
    while (Clock::now() < end && written + BlockBytes <= budget) {
        std::size_t done = 0;
        while (done < BlockBytes) {
            // A write may take only part of the block, so the loop goes on from what is done; an
            // interrupted call is simply repeated.
            const ssize_t got = write(file, block.get() + done, BlockBytes - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                const auto result = fail("the test write failed");
                close(file);
                return result;
            }
            done += static_cast<std::size_t>(got);
        }
        // Starts writeback of the block just written without waiting for it, which leaves less for
        // the next fdatasync. Its result is not looked at, as durability rests on fdatasync alone.
        sync_file_range(file, static_cast<off64_t>(written), BlockBytes, SYNC_FILE_RANGE_WRITE);
        written += BlockBytes;
        if (Clock::now() >= nextSync) {
            if (fdatasync(file) != 0) {
                const auto result = fail("the test flush failed");
                close(file);
                return result;
            }
            // Moves on from the planned time, not from now, so after a flush longer than a second
            // the next one follows after the next block.
            nextSync += std::chrono::seconds(1);
        }
    }
    // This flush lies inside the timed span, so data still in the page cache cannot make the disk
    // look faster than it is. The span may therefore run past the requested length.
    if (fdatasync(file) != 0) {
        const auto result = fail("the test flush failed");
        close(file);
        return result;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    close(file);
    if (written == 0 || seconds <= 0) {
        if (problem)
            *problem = "no room for a test write";
        return std::nullopt;
    }
    return static_cast<double>(written) / seconds;
}

std::optional<TRunCheckRequest>
CheckRequestFor(const TWindowSettings& settings, std::optional<double> plannedSeconds,
                uint64_t bufferWords, decltype(TRunCheckRequest::MeasureLateness) measureLateness) {
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old value would reject a good
    // number.
    errno = 0;
    const unsigned long channels = std::strtoul(settings.ChannelText.c_str(), &end, 10);
    if (settings.ChannelText.empty() || *end != '\0' || errno != 0 || channels == 0 ||
        channels > board::MAX_CHANNELS)
        return std::nullopt;
    const double rate = std::strtod(settings.RateText.c_str(), &end);
    // The negated comparison also turns away NaN, which compares false with everything; infinity
    // is caught by isfinite. Trailing characters after the number are refused as well.
    if (settings.RateText.empty() || *end != '\0' || !(rate > 0) || !std::isfinite(rate))
        return std::nullopt;
    if (!settings.LogFormat)
        return std::nullopt;
    // Folder and Length keep their defaults, the current directory and 1500 ms.
    TRunCheckRequest request;
    request.LogFormat = *settings.LogFormat;
    request.Channels = static_cast<uint32_t>(channels);
    request.RatePerChannel = rate;
    request.PlannedSeconds = plannedSeconds;
    request.BufferWords = bufferWords;
    request.MeasureLateness = std::move(measureLateness);
    return request;
}

TRunCheck CheckRun(const TRunCheckRequest& request) {
    TRunCheckInputs inputs;
    inputs.WordsPerSecond = static_cast<double>(request.Channels) * request.RatePerChannel;
    // Only the width of the last row number matters: 3600 s at 1000 Hz end at row 3600000, seven
    // digits. Without a planned length, a 13-digit row stands in as a wide case.
    const uint64_t lastRow =
        request.PlannedSeconds
            ? static_cast<uint64_t>(*request.PlannedSeconds * request.RatePerChannel)
            : uint64_t{1000000000000};
    inputs.LogBytesPerSecond =
        LogBytesPerSecond(request.LogFormat, request.Channels, request.RatePerChannel, lastRow);
    inputs.PlannedSeconds = request.PlannedSeconds;
    // Taken before the write test, so the test's own file does not reduce the figure.
    inputs.FreeBytes = FreeSpace(request.Folder);
    inputs.BufferWords = request.BufferWords;
    // These values stand when there is no probe: zero lateness gives no buffering margin, and true
    // keeps the remark about priority out of the line.
    std::pair<std::chrono::nanoseconds, bool> lateness{std::chrono::nanoseconds(0), true};
    std::thread probe;
    // The probe writes into the local lateness by reference, so it is read only after the join
    // below. It runs alongside the disk test to catch delays that disk load causes.
    if (request.MeasureLateness)
        probe = std::thread([&] { lateness = request.MeasureLateness(request.Length); });
    // Skipped for a run without a log. A failed test leaves the rate empty, which AssessRun
    // reports as an unmeasured disk; the reason itself is not asked for.
    if (inputs.LogBytesPerSecond > 0)
        inputs.DiskBytesPerSecond = MeasureDiskWriteRate(request.Folder, request.Length);
    if (probe.joinable())
        probe.join();
    inputs.WorstLateness = lateness.first;
    inputs.Realtime = lateness.second;
    return AssessRun(inputs);
}

} // namespace acquisition
