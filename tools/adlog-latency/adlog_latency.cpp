// adlog-latency: how late this machine wakes a time-critical thread run as the logger runs its
// acquisition thread (its real-time priority where the process may have it, memory locked), and so
// how fast a board may sample before the buffering stops covering the stalls.

#include "adlog_version.h"
#include "latency_rate.h"
#include "wake_probe.h"

#include "board/sample_rate.h"

#include "platform/command_line.h"
#include "platform/realtime_rights.h"
#include "platform/thread.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using latency::Clock;
using latency::LateBoundsMs;

constexpr int ExitFailure = 1;
// Kept apart from ExitFailure so that a caller can tell a mistyped command line from a measurement
// that could not be carried out.
constexpr int ExitUsage = 2;
// Both reports walk this array, so a count added here appears in the JSON object and in the text
// summary, in this order.
constexpr std::array<unsigned, 4> ChannelCounts{16, 8, 4, 2};

const char* const UsageText =
    "usage: adlog-latency [--seconds S] [--fifo-words N --transfer-bytes B] [--json]\n"
    "Measures how late this machine wakes a time-critical thread, as the logger runs its\n"
    "acquisition thread, and the highest rate per channel the buffering would have covered.\n"
    "  --seconds S         how long to measure (default 10)\n"
    "  --fifo-words N      the board's FIFO in 32-bit words (default 32768)\n"
    "  --transfer-bytes B  bytes per DMA transfer (default 30720)\n"
    "  --json              print one JSON object instead of the text summary\n"
    "  --help, --version\n";

// Holds the defaults until ParseOptions overwrites them. UsageText repeats the default values as
// literal figures, so a change to one needs the same change in the other.
struct TOptions {
    double Seconds = 10;
    uint64_t FifoWords = latency::DefaultFifoWords;
    uint32_t TransferBytes = latency::DefaultTransferBytes;
    bool Json = false;
};

// Ends the process with ExitUsage, which is why ParseOptions can call it after a failed check and
// carry on without an else branch.
[[noreturn]] void Usage(const std::string& problem) {
    std::fprintf(stderr, "adlog-latency: %s\nTry 'adlog-latency --help' for more information.\n",
                 problem.c_str());
    std::exit(ExitUsage);
}

// Succeeds only when the whole text is one number in range. For "10s" the conversion stops at the
// "s", so stop differs from end and the result is false, although value already holds 10. Empty
// text, a leading space or plus sign, a minus sign for an unsigned T, and overflow are refused as
// well.
template <typename T> bool ParseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            const std::string_view option = line.Name();
            // Asks for the value only when a branch calls it, so options that take none, such as
            // --json, never consume the argument that follows.
            const auto value = [&] { return line.Value(); };
            if (line.HelpOrVersion("adlog-latency", UsageText)) {
                std::exit(0);
            } else if (!line.IsOption()) {
                Usage("unknown option '" + std::string(line.Argument()) + "'");
            } else if (option == "--seconds") {
                // Written as !(x > 0) rather than x <= 0 so that "nan", which from_chars accepts
                // for a double, is refused too: every comparison with it is false. "inf" fails the
                // upper bound. The later conversion of the length to clock ticks relies on this
                // finite range.
                if (!ParseNumber(value(), options.Seconds) || !(options.Seconds > 0) ||
                    options.Seconds > 86400)
                    Usage("--seconds takes a number of seconds above 0, at most 86400");
            } else if (option == "--fifo-words") {
                if (!ParseNumber(value(), options.FifoWords))
                    Usage("--fifo-words takes a whole number of words");
            } else if (option == "--transfer-bytes") {
                if (!ParseNumber(value(), options.TransferBytes) || options.TransferBytes % 8 != 0)
                    Usage("--transfer-bytes takes a whole number of bytes, a multiple of 8");
            } else if (option == "--json") {
                line.NoValue();
                options.Json = true;
            } else {
                Usage("unknown option '" + std::string(line.Argument()) + "'");
            }
        }
    } catch (const platform::EUsageError& problem) {
        // Complaints thrown by the command-line class leave through the same message and exit
        // status as the checks above.
        Usage(problem.what());
    }
    return options;
}

// A file that is absent or cannot be opened gives an empty string, the same as an empty first
// line. MissingHelps relies on this: a kernel file it cannot read counts as the feature not being
// seen.
std::string ReadFirstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Lateness of every wake-up, in buckets for the live summary.
struct THistogram {
    // Upper edges, each exclusive and in ascending order. Add's search depends on the order, and
    // the labels in ShowProgress must be changed along with them.
    static constexpr std::array<double, 7> EdgesMs{0.1, 0.5, 1, 2, 5, 10, 20};
    // One bucket more than there are edges; the last takes everything from 20 ms up.
    std::array<uint64_t, EdgesMs.size() + 1> Counts{};
    latency::TLateSummary Summary;

    void Add(Clock::duration late) {
        const double ms = std::chrono::duration<double, std::milli>(late).count();
        std::size_t bucket = 0;
        // Stops at the first edge above the value. A wake-up 0.5 ms late passes 0.1 and 0.5, stops
        // at 1 and lands in bucket 2, shown as "<1".
        while (bucket < EdgesMs.size() && ms >= EdgesMs[bucket])
            ++bucket;
        ++Counts[bucket];
        Summary.Add(late);
    }
};

// Redraws a single terminal line: the carriage return goes back to its start and the new text
// overwrites the old. Elapsed time is cut to whole seconds and the total rounded up, so a run of
// 2.5 s counts towards 3.
void ShowProgress(const THistogram& histogram, double elapsed, double total) {
    std::string line = "\r" + std::to_string(static_cast<int>(elapsed)) + "/" +
                       std::to_string(static_cast<int>(std::ceil(total))) + " s  worst ";
    char number[32];
    std::snprintf(number, sizeof number, "%.2f ms ", histogram.Summary.MaxMs());
    line += number;
    // One label per bucket of THistogram::Counts, in the same order; the loop below indexes both
    // with the same i.
    static constexpr const char* Labels[] = {"<0.1", "<0.5", "<1", "<2", "<5", "<10", "<20", "20+"};
    for (std::size_t i = 0; i < histogram.Counts.size(); ++i)
        line += std::string(" ") + Labels[i] + ":" + std::to_string(histogram.Counts[i]);
    // Erases to the end of the line, so that nothing of a longer earlier line stays visible.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Key is the fixed identifier listed in the JSON output; Text is the sentence printed in the text
// summary.
struct THint {
    const char* Key;
    std::string Text;
};

// What commonly helps, each said only when it is seen missing here.
std::vector<THint> MissingHelps(bool realtime, bool locked) {
    std::vector<THint> hints;
    if (!realtime) {
        // The logger's own advice, and how a user joins the group.
        const platform::TRealtimeRights rights = platform::ReadRealtimeRights();
        std::string text = "real-time rights: the thread ran without a real-time priority. " +
                           platform::RealtimeAdvice(rights);
        if (!rights.InGroup)
            text += std::string(" To join it, as root: usermod -aG ") + platform::RealtimeGroup +
                    " USER.";
        hints.push_back({"realtime", text});
    }
    // The kernel lists isolated CPUs here and leaves the line empty when there are none.
    if (ReadFirstLine("/sys/devices/system/cpu/isolated").empty())
        hints.push_back({"isolated_core", "an isolated core: no core is kept free of other work "
                                          "(isolcpus= or nohz_full= on the kernel command line)"});
    utsname name{};
    uname(&name);
    const std::string version = name.version;
    const std::string preempt = ReadFirstLine("/sys/kernel/debug/sched/preempt");
    // Any one sign is enough. The debug file shows the active mode in parentheses, and where it
    // cannot be read that test simply fails. The trailing space in "PREEMPT " matters: a version
    // such as "#1 SMP PREEMPT Tue" counts as preemptible, while "#1 SMP PREEMPT_DYNAMIC Tue" does
    // not, because there the mode is chosen at boot or run time and the name alone does not tell
    // it.
    const bool lowLatency = ReadFirstLine("/sys/kernel/realtime") == "1" ||
                            version.find("PREEMPT_RT") != std::string::npos ||
                            preempt.find("(full)") != std::string::npos ||
                            (version.find("PREEMPT ") != std::string::npos &&
                             version.find("PREEMPT_DYNAMIC") == std::string::npos);
    if (!lowLatency)
        hints.push_back({"low_latency_kernel",
                         "a low-latency kernel: this one is not fully preemptible "
                         "(a PREEMPT_RT kernel, or preempt=full)"});
    std::ifstream swaps("/proc/swaps");
    std::string line;
    int swapLines = 0;
    while (std::getline(swaps, line))
        ++swapLines;
    // /proc/swaps starts with a heading line, so only a second line means that swap is in use.
    // When memory could not be locked, that advice is given whether or not swap is on.
    if (swapLines > 1 || !locked)
        hints.push_back(
            {"no_swapping", locked ? "no swapping: swap is on (swapoff -a, or vm.swappiness=0)"
                                   : "no swapping: memory could not be locked, and pages may be "
                                     "swapped out (the group adlog's members may lock it)"});
    // The struct keyword is needed because stat also names the function called below.
    struct stat here {
    }, root{};
    // Equal device numbers mean that the current directory lies on the root file system. If either
    // call fails, the hint is left out.
    if (stat(".", &here) == 0 && stat("/", &root) == 0 && here.st_dev == root.st_dev)
        hints.push_back({"separate_disk",
                         "the disk on another controller: logs written here go to the system's "
                         "own disk"});
    return hints;
}

// Escapes quotes and backslashes only, which is enough for the hint keys, the plain literals it is
// called with.
std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);

    // As the logger runs its acquisition thread: every page in memory and kept there where the
    // process may, then the acquisition thread's real-time priority.
    const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
    platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical);
    // Read back from the thread rather than assumed, since the system may refuse the priority. The
    // run goes on either way, and the answer is reported and decides the first hint.
    const bool realtime = platform::CurrentThreadIsRealtime();

    // Sleep 1 ms at a time and note how late each wake-up is.
    THistogram histogram;
    // The progress line needs a terminal that understands the control codes, so it is dropped when
    // stderr is redirected, and also for JSON output.
    const bool live = !options.Json && isatty(STDERR_FILENO);
    const auto started = Clock::now();
    const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.Seconds));
    latency::TWakeBeat beat(started);
    latency::TWake wake{};
    auto nextShow = started + std::chrono::milliseconds(500);
    // Tests when the next wake-up is due, not the present time, so a wake-up due just before the
    // end is still measured however late it comes.
    while (beat.NextDue() <= end) {
        // Next returns an error number itself, zero for success, and wake is used only after
        // success.
        if (const int error = beat.Next(wake); error != 0) {
            std::fprintf(stderr, "adlog-latency: cannot sleep on the monotonic clock: %s\n",
                         std::strerror(error));
            return ExitFailure;
        }
        histogram.Add(wake.Late);
        // The moment of waking, worked out from the measurement without reading the clock again.
        const auto now = wake.Due + wake.Late;
        // The drawing runs on the measured thread between two wake-ups, so it is kept to twice a
        // second.
        if (live && now >= nextShow) {
            ShowProgress(histogram, std::chrono::duration<double>(now - started).count(),
                         options.Seconds);
            // Steps from the planned time, not from now. If a stall ends at 2.1 s with nextShow at
            // 0.5 s, this wake-up and the next three each redraw until nextShow reaches 2.5 s.
            nextShow += std::chrono::milliseconds(500);
        }
    }
    // Clears the progress line so that the summary starts on a clean one.
    if (live)
        std::fputs("\r\033[K", stderr);
    // Measuring is over, so reading system files and printing need no priority. The realtime flag
    // was taken earlier and still describes the measured run.
    platform::SetCurrentThreadPriority(platform::TThreadPriority::Normal);

    const uint64_t bufferWords = latency::BufferWords(options.FifoWords, options.TransferBytes);
    const latency::TLateSummary& late = histogram.Summary;
    // The single worst wake-up of the run sets the stall that the rates below must cover; how
    // often it happened plays no part.
    const auto stall = std::chrono::duration_cast<std::chrono::nanoseconds>(late.Max);
    const std::vector<THint> hints = MissingHelps(realtime, locked);

    if (options.Json) {
        // The object is built up in one string and written once at the end, so a run that fails
        // while measuring leaves nothing on stdout.
        std::string json = "{\"seconds\":" + Number(options.Seconds);
        json += ",\"wakeups\":" + std::to_string(late.Wakes);
        json += ",\"realtime\":" + std::string(realtime ? "true" : "false");
        json += ",\"memory_locked\":" + std::string(locked ? "true" : "false");
        json += ",\"max_late_ms\":" + Number(late.MaxMs());
        json += ",\"late_over_ms\":" + latency::LateOverJson(late);
        json += ",\"fifo_words\":" + std::to_string(options.FifoWords);
        json += ",\"transfer_bytes\":" + std::to_string(options.TransferBytes);
        json += ",\"buffer_words\":" + std::to_string(bufferWords);
        json += ",\"max_rate_hz\":{";
        for (std::size_t i = 0; i < ChannelCounts.size(); ++i) {
            const latency::TCoveredRate rate = latency::CoveredRate(
                latency::MaxRatePerChannel(bufferWords, ChannelCounts[i], stall));
            // JSON member names must be strings, so the channel counts are quoted:
            // {"16":...,"8":...}.
            json += (i ? ",\"" : "\"") + std::to_string(ChannelCounts[i]) +
                    "\":" + std::to_string(rate.Hz);
        }
        json += "},\"board_max_rate_hz\":" + std::to_string(board::MAX_RATE_PER_CHANNEL_HZ);
        json += ",\"missing\":[";
        // Only the keys go out here; the advice texts belong to the text summary.
        for (std::size_t i = 0; i < hints.size(); ++i)
            json += (i ? "," : "") + JsonString(hints[i].Key);
        json += "]}";
        std::puts(json.c_str());
        return 0;
    }

    std::printf("Worst wake-up lateness in %s s (%llu wake-ups, 1 ms apart): %.2f ms\n",
                Number(options.Seconds).c_str(), static_cast<unsigned long long>(late.Wakes),
                late.MaxMs());
    std::printf("Late by more than");
    // LateBoundsMs and late.Over run in parallel, so entry i counts the wake-ups later than bound
    // i.
    for (std::size_t i = 0; i < LateBoundsMs.size(); ++i)
        std::printf("%s %d ms: %llu", i ? "," : "", LateBoundsMs[i],
                    static_cast<unsigned long long>(late.Over[i]));
    std::printf("\nRun %s real-time priority, memory %slocked.\n", realtime ? "at" : "without",
                locked ? "" : "not ");
    // A word is 4 bytes, so the default transfer of 30720 bytes prints as 7680 words. ParseOptions
    // insists on a multiple of 8, which keeps this division exact.
    std::printf("Buffering: %llu FIFO words + %u transfers of %u words = %llu words\n",
                static_cast<unsigned long long>(options.FifoWords), latency::TransfersInFlight - 1,
                options.TransferBytes / 4, static_cast<unsigned long long>(bufferWords));
    std::printf("Highest rate per channel at which it would have covered every stall seen:\n");
    for (const unsigned channels : ChannelCounts) {
        // Kept apart from the covered rate because a zero here selects the "no stall seen" wording
        // when the board's highest rate is reported.
        const auto buffered = latency::MaxRatePerChannel(bufferWords, channels, stall);
        const latency::TCoveredRate rate = latency::CoveredRate(buffered);
        std::printf("  %2u channels: %llu Hz%s\n", channels,
                    static_cast<unsigned long long>(rate.Hz),
                    !rate.BoardHighest ? ""
                    : buffered         ? " (the board's highest)"
                                       : " (the board's highest; no stall seen)");
    }
    if (!hints.empty()) {
        std::printf("What commonly helps, and is missing here:\n");
        for (const THint& hint : hints)
            std::printf("  - %s\n", hint.Text.c_str());
    }
    return 0;
}
