// adlog-throughput: one whole run through the real Go and Stop, the real acquisition and log
// threads and the simulated board, then a check of the log it wrote. Prints one JSON line.

#include "adlog_version.h"
#include "log_check.h"

#include "acquisition/data_thread.h"
#include "acquisition/run_control.h"
#include "acquisition/run_settings.h"
#include "boardsim/boardsim_control.h"
#include "headless/headless_window.h"
#include "headless/run_options.h"
#include "logging/log_format.h"
#include "platform/command_line.h"
#include "platform/thread.h"
#include "wake_probe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ExitVerifyFailed = 1;
constexpr int ExitUsage = 2;
constexpr int ExitRunFailed = 3;
// The window's default rate; an unthrottled board still needs its clock running.
constexpr std::string_view DefaultRate = "62500";

// --poll-ms, --transfer-size and --fifo-words take the run away from the program's own case to
// find where time goes: the main thread handling messages on a clock instead of at each post,
// and a board with other transfers or another FIFO.
const char* const UsageText =
    "usage: adlog-throughput --format raw|all|single|clear --channels N [--differential]\n"
    "                        (--rate HZ | --unthrottled) --seconds S [--dir DIR] [--keep]\n"
    "                        [--board N] [--range N] [--poll-ms MS] [--transfer-size BYTES]\n"
    "                        [--fifo-words N] [--flush-seconds S (0: only at the end)]\n"
    "                        [--stream ENDPOINT]\n"
    "       adlog-throughput --help | --version\n";

struct TOptions {
    headless::TRunOptions Run;
    uint32_t Channels = 0;
    std::optional<double> Rate;
    std::string RateText;
    bool Unthrottled = false;
    double Seconds = -1;
    bool Keep = false;
    int PollMilliseconds = 0;
    uint32_t TransferSize = 0; // 0: what the board reports by itself
    uint64_t FifoWords = 0;    // 0: the board's own FIFO
};

[[noreturn]] void Usage(const std::string& problem) {
    std::fprintf(stderr, "adlog-throughput: %s\n%s", problem.c_str(), UsageText);
    std::exit(ExitUsage);
}

template <typename T> bool ParseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    options.Run.TextFormats = true;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            const auto value = [&] { return line.Value(); };
            if (headless::ParseRunOption(line, options.Run))
                continue;
            if (line.HelpOrVersion("adlog-throughput", UsageText))
                std::exit(0);
            const std::string_view option = line.Name();
            if (!line.IsOption()) {
                Usage("unknown option '" + std::string(line.Argument()) + "'");
            } else if (option == "--unthrottled") {
                line.NoValue();
                options.Unthrottled = true;
            } else if (option == "--poll-ms") {
                if (!ParseNumber(value(), options.PollMilliseconds) || options.PollMilliseconds < 0)
                    Usage("--poll-ms takes a whole number of milliseconds");
            } else if (option == "--transfer-size") {
                if (!ParseNumber(value(), options.TransferSize) || options.TransferSize < 2048 ||
                    options.TransferSize % 8 != 0)
                    Usage("--transfer-size takes a multiple of 8 bytes, at least 2048");
            } else if (option == "--fifo-words") {
                if (!ParseNumber(value(), options.FifoWords) || options.FifoWords < 2)
                    Usage("--fifo-words takes a number of words, at least 2");
            } else if (option == "--keep") {
                line.NoValue();
                options.Keep = true;
            } else {
                Usage("unknown option '" + std::string(line.Argument()) + "'");
            }
        }
    } catch (const platform::EUsageError& problem) {
        Usage(problem.what());
    }
    const headless::TRunOptions& run = options.Run;
    if (run.BoardList)
        Usage("--board takes a board's index");
    if (!run.FormatGiven)
        Usage("--format is required");
    if (!run.ChannelsGiven)
        Usage("--channels is required");
    if (!ParseNumber(std::string_view(run.ChannelText), options.Channels))
        Usage("--channels takes a whole number");
    if (run.RateGiven) {
        double rate = 0;
        if (!ParseNumber(std::string_view(run.RateText), rate) || !(rate > 0))
            Usage("--rate takes a positive number of Hz per channel");
        options.Rate = rate;
        options.RateText = run.RateText;
    }
    if (options.Rate.has_value() == options.Unthrottled)
        Usage("give either --rate or --unthrottled");
    if (!run.Seconds)
        Usage("--seconds is required");
    options.Seconds = *run.Seconds;
    if (options.Unthrottled)
        options.RateText = DefaultRate;
    return options;
}

double CpuSeconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Files of the current directory whose names end in `suffix`, with the time each was last
// changed: a log that a run made, or emptied and wrote again, differs from the snapshot before.
std::map<std::string, int64_t> FilesEndingIn(std::string_view suffix) {
    std::map<std::string, int64_t> files;
    if (DIR* directory = opendir(".")) {
        while (const dirent* entry = readdir(directory)) {
            const std::string_view name = entry->d_name;
            struct stat status {};
            if (name.size() > suffix.size() && name.ends_with(suffix) &&
                stat(entry->d_name, &status) == 0)
                files.emplace(name,
                              int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec);
        }
        closedir(directory);
    }
    return files;
}

// The files of the current directory that belong to the log `name`: the log, the files named
// after it (`name` and a dot first) and the hidden ones (a dot, `name` and a dot).
std::vector<std::string> FilesNamedAfter(const std::string& name) {
    std::vector<std::string> files;
    const std::string after = name + ".";
    const std::string hidden = "." + name + ".";
    if (DIR* directory = opendir(".")) {
        while (const dirent* entry = readdir(directory)) {
            const std::string_view file = entry->d_name;
            if (file == name || file.starts_with(after) || file.starts_with(hidden))
                files.emplace_back(file);
        }
        closedir(directory);
    }
    return files;
}

// CPU seconds of this process's threads by their names (the run's threads name themselves; the
// main thread goes by "main"), from the scheduler's nanosecond totals. Threads of one name are
// added up.
std::map<std::string, double> ThreadCpuSeconds() {
    std::map<std::string, double> threads;
    DIR* directory = opendir("/proc/self/task");
    if (!directory)
        return threads;
    const auto firstLine = [](const std::string& path) {
        char line[256] = {};
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            if (!std::fgets(line, sizeof line, file))
                line[0] = 0;
            std::fclose(file);
        }
        return std::string(line, std::strcspn(line, "\n"));
    };
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        unsigned long long runNs = 0;
        if (std::sscanf(firstLine(task + "/schedstat").c_str(), "%llu", &runNs) != 1)
            continue;
        const std::string name =
            std::atol(entry->d_name) == getpid() ? std::string("main") : firstLine(task + "/comm");
        threads[name] += static_cast<double>(runNs) / 1e9;
    }
    closedir(directory);
    return threads;
}

// A number as JSON: shortest text that reads back the same.
std::string Number(double value) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "null";
}

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

uint64_t ThreadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

int64_t Nanoseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// The acquisition thread's loop seen from inside: its page faults and its own time per
// transfer. The first transfer is the warm-up (first touches of code and stack) and is
// reported apart. Everything it writes during the loop is allocated and touched before.
class TRtMonitor final : public acquisition::TLoopObserver {
public:
    static constexpr std::size_t Bins = 100000; // 1 µs each; the last one takes the rest

    TRtMonitor() : FHistogram(Bins, 0), FCpuHistogram(Bins, 0) {}

    void LoopStarted() override {
        FStartFaults = ThreadPageFaults();
        FTransfers = 0;
    }
    void Woke() override { FWokeCpuNs = ThreadCpuNs(); }
    void TransferHandled(TClock::time_point woke, TClock::time_point issued) override {
        const int64_t work = Nanoseconds(issued - woke);
        const int64_t cpu = ThreadCpuNs() - FWokeCpuNs;
        if (FTransfers++ == 0) {
            FWarmupWorkNs = work;
            FWarmFaults = ThreadPageFaults();
            return;
        }
        ++FCpuHistogram[std::min<std::size_t>(
            static_cast<std::size_t>(std::max<int64_t>(cpu, 0)) / 1000, Bins - 1)];
        FMaxCpuNs = std::max(FMaxCpuNs, cpu);
        ++FHistogram[std::min<std::size_t>(
            static_cast<std::size_t>(std::max<int64_t>(work, 0)) / 1000, Bins - 1)];
        FMaxWorkNs = std::max(FMaxWorkNs, work);
    }
    void LoopEnded() override {
        FEndFaults = ThreadPageFaults();
        if (FTransfers == 0)
            FWarmFaults = FEndFaults;
    }

    // After the run.
    uint64_t WarmupFaults() const { return FWarmFaults - FStartFaults; }
    uint64_t LoopFaults() const { return FEndFaults - FWarmFaults; }
    uint64_t Transfers() const { return FTransfers; }
    double WarmupWorkUs() const { return FWarmupWorkNs / 1e3; }
    double MaxWorkUs() const { return FMaxWorkNs / 1e3; }
    double MaxCpuUs() const { return FMaxCpuNs / 1e3; }
    // The 99.9th percentile, as the upper edge of its 1 µs bin: of the time on the clock, or of
    // the thread's CPU time (the same work without the time it was kept from running).
    double WorkQuantileUs(double quantile) const { return Quantile(FHistogram, quantile); }
    double CpuQuantileUs(double quantile) const { return Quantile(FCpuHistogram, quantile); }

private:
    static int64_t ThreadCpuNs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    }
    double Quantile(const std::vector<uint64_t>& histogram, double quantile) const {
        const uint64_t counted = FTransfers > 1 ? FTransfers - 1 : 0;
        if (counted == 0)
            return 0;
        const auto rank = static_cast<uint64_t>(std::ceil(quantile * static_cast<double>(counted)));
        uint64_t seen = 0;
        for (std::size_t bin = 0; bin < Bins; ++bin) {
            seen += histogram[bin];
            if (seen >= rank)
                return static_cast<double>(bin + 1);
        }
        return static_cast<double>(Bins);
    }

    std::vector<uint64_t> FHistogram;
    std::vector<uint64_t> FCpuHistogram;
    int64_t FWokeCpuNs = 0;
    int64_t FMaxCpuNs = 0;
    uint64_t FStartFaults = 0, FWarmFaults = 0, FEndFaults = 0;
    uint64_t FTransfers = 0;
    int64_t FWarmupWorkNs = 0;
    int64_t FMaxWorkNs = 0;
};

// A thread at the acquisition thread's priority that only sleeps 1 ms at a time and notes how
// late it wakes: what the platform does to a time-critical thread during the run.
class TProbe {
public:
    explicit TProbe(double seconds) {
        FWakes.reserve(static_cast<std::size_t>(std::min(seconds + 120, 3600.0) * 1000));
        FWakes.resize(FWakes.capacity());
        FThread = std::thread([this] { Body(); });
    }
    ~TProbe() { Stop(); }

    void Stop() {
        FStop.store(true);
        if (FThread.joinable())
            FThread.join();
    }
    // After Stop.
    const latency::TWake* begin() const { return FWakes.data(); }
    const latency::TWake* end() const { return FWakes.data() + FCount; }
    latency::TLateSummary Summary() const {
        latency::TLateSummary summary;
        for (const latency::TWake& wake : *this)
            summary.Add(wake.Late);
        return summary;
    }

private:
    void Body() {
        platform::SetCurrentThreadName("adlog-probe");
        platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical);
        latency::TWakeBeat beat;
        latency::TWake wake{};
        while (!FStop.load(std::memory_order_relaxed) && beat.Next(wake) == 0) {
            if (FCount < FWakes.size())
                FWakes[FCount++] = wake;
        }
    }

    std::vector<latency::TWake> FWakes;
    std::size_t FCount = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Whether the probe saw the platform hold it, during the time no read was issued before the
// gap, for about as long as the buffering covered then. The probe sleeps in 1 ms steps, so a
// stall can show up to 1 ms shorter than it was.
bool Explained(const boardsim::TBoardGap& gap, const TProbe& probe) {
    const auto cover = gap.Overflow - gap.PreviousIssue;
    const auto tolerance = std::chrono::milliseconds(1);
    return std::any_of(probe.begin(), probe.end(), [&](const latency::TWake& wake) {
        return wake.Late + tolerance >= cover && wake.Due <= gap.Issue &&
               wake.Due + wake.Late >= gap.PreviousIssue;
    });
}

} // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);

    // Log files go to the current directory, as in the program.
    std::string directory = options.Run.Directory;
    bool madeDirectory = false;
    if (directory.empty()) {
        const char* temp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(temp && *temp ? temp : "/tmp") + "/adlog-throughput.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "adlog-throughput: cannot make a directory: %s\n",
                         std::strerror(errno));
            return ExitRunFailed;
        }
        directory = pattern;
        madeDirectory = true;
    } else if (mkdir(directory.c_str(), 0755) == 0) {
        madeDirectory = true;
    } else if (errno != EEXIST) {
        std::fprintf(stderr, "adlog-throughput: cannot make %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return ExitRunFailed;
    }
    if (chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "adlog-throughput: cannot enter %s: %s\n", directory.c_str(),
                     std::strerror(errno));
        return ExitRunFailed;
    }

    // Without --keep nothing of the run stays behind, whatever way it ends: each log and every
    // file named after it (its run record, the record's room for its last write).
    const auto cleanUp = [&](const std::vector<std::string>& logs) {
        if (options.Keep)
            return;
        for (const auto& name : logs)
            for (const std::string& file : FilesNamedAfter(name))
                unlink(file.c_str());
        if (madeDirectory && chdir("/") == 0)
            rmdir(directory.c_str());
    };

    boardsim::SetUnthrottled(options.Unthrottled);
    // Go learns the transfer size from the board's register $20, in units of 8 bytes.
    if (options.TransferSize != 0)
        boardsim::SetRegister20Readback(options.TransferSize / 8);
    if (options.FifoWords != 0)
        boardsim::SetFifoWords(options.FifoWords);

    headless::THeadlessWindow window;
    window.Settings = options.Run.WindowSettings();
    window.Settings.ChannelText = std::to_string(options.Channels);
    window.Settings.RateText = options.RateText;
    acquisition::TRunControl control(window);
    window.Messages.RunControl = &control;
    TRtMonitor monitor;
    control.LoopObserver = &monitor;
    control.FlushPeriod = options.Run.FlushPeriod();
    control.StreamEndpoint = options.Run.StreamEndpoint;

    const std::string_view suffix = logging::LogFileSuffix(options.Run.LogFormat);
    const auto before = FilesEndingIn(suffix);

    // Run: Go, the window's message handling for the run's length (or until the automatic halt
    // stops it), then Stop, which returns once the log file is closed.
    TProbe probe(options.Seconds);
    rusage usageBefore{};
    getrusage(RUSAGE_SELF, &usageBefore);
    const auto started = Clock::now();
    control.GoButtonClick();
    if (!window.StopEnabled()) {
        std::fprintf(stderr, "adlog-throughput: Go did not start a run\n");
        for (const auto& line : window.Errors())
            std::fprintf(stderr, "  error: %s\n", line.c_str());
        for (const auto& line : window.Memo())
            std::fprintf(stderr, "  memo: %s\n", line.c_str());
        cleanUp({});
        return ExitRunFailed;
    }
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.Seconds));
    while (window.StopEnabled()) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::min<std::chrono::milliseconds>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
            std::chrono::milliseconds(100));
        if (options.PollMilliseconds == 0) {
            window.ProcessMessages(left);
        } else {
            window.ProcessMessages(std::chrono::milliseconds(0));
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                left, std::chrono::milliseconds(options.PollMilliseconds)));
        }
    }
    std::map<std::string, double> threadCpu;
    if (window.StopEnabled()) {
        threadCpu = ThreadCpuSeconds();
        control.StopButtonClick();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    probe.Stop();
    rusage usageAfter{};
    getrusage(RUSAGE_SELF, &usageAfter);
    const double userSeconds = CpuSeconds(usageAfter.ru_utime) - CpuSeconds(usageBefore.ru_utime);
    const double systemSeconds = CpuSeconds(usageAfter.ru_stime) - CpuSeconds(usageBefore.ru_stime);
    std::optional<double> haltSeconds;
    for (std::size_t i = 0; i < window.Memo().size(); ++i)
        if (window.Memo()[i] == "Logging too backed up, risk of memory overflow. Halting.")
            haltSeconds = std::chrono::duration<double>(window.MemoTimes()[i] - started).count();
    for (const auto& line : window.Memo())
        std::fprintf(stderr, "memo: %s\n", line.c_str());

    // Check: exactly one new log of this format, against what the board delivered.
    const int64_t board = control.Settings().BoardIndex;
    const boardsim::TBoardState state = boardsim::BoardState(board);
    TRunFacts facts;
    facts.Stream.Channels = options.Channels;
    facts.Stream.Differential = options.Run.Differential;
    facts.Stream.Range = window.Settings.RangeIndex;
    facts.LogFormat = options.Run.LogFormat;
    facts.DMADataSize = control.Settings().DMADataSize;
    facts.BoardNextIndex = state.NextIndex;
    facts.BoardLostWords = state.LostWords;
    const std::vector<boardsim::TBoardGap> gaps = boardsim::Gaps(board);
    const auto explained = std::count_if(gaps.begin(), gaps.end(),
                                         [&](const auto& gap) { return Explained(gap, probe); });
    const auto beforeFirstRead = std::count_if(gaps.begin(), gaps.end(),
                                               [](const auto& gap) { return gap.BeforeFirstRead; });
    // Each gap on standard error: how long no read was issued, what the buffering covered, and
    // the probe's worst lateness in that time.
    for (const boardsim::TBoardGap& gap : gaps) {
        Clock::duration worst{};
        for (const latency::TWake& wake : probe)
            if (wake.Due <= gap.Issue && wake.Due + wake.Late >= gap.PreviousIssue)
                worst = std::max(worst, wake.Late);
        std::fprintf(stderr,
                     "gap: %llu words at %.3f s; no read issued for %.2f ms, covered %.2f ms; "
                     "probe late up to %.2f ms then%s%s\n",
                     static_cast<unsigned long long>(gap.Words),
                     Nanoseconds(gap.Issue - started) / 1e9,
                     Nanoseconds(gap.Issue - gap.PreviousIssue) / 1e6,
                     Nanoseconds(gap.Overflow - gap.PreviousIssue) / 1e6, Nanoseconds(worst) / 1e6,
                     Explained(gap, probe) ? " (explained)" : "",
                     gap.BeforeFirstRead ? " (before the first read)" : "");
    }

    std::vector<std::string> made;
    for (const auto& [name, changed] : FilesEndingIn(suffix)) {
        const auto old = before.find(name);
        if (old == before.end() || old->second != changed)
            made.push_back(name);
    }
    TLogCheck check;
    std::string logName;
    if (made.size() != 1) {
        check.Reason = "expected one new log file, found " + std::to_string(made.size());
    } else {
        logName = made.front();
        check = CheckLog(logName, facts);
    }
    cleanUp(made);

    std::string json =
        "{\"format\":" + Quoted(std::string(logging::LogFormatWord(options.Run.LogFormat)));
    json += ",\"channels\":" + std::to_string(options.Channels);
    json += ",\"differential\":" + std::string(options.Run.Differential ? "true" : "false");
    json += ",\"rate\":" + (options.Rate ? Number(*options.Rate) : std::string("null"));
    json += ",\"unthrottled\":" + std::string(options.Unthrottled ? "true" : "false");
    json += ",\"seconds\":" + Number(options.Seconds);
    json += ",\"elapsed_s\":" + Number(elapsed);
    json += ",\"dma_data_size\":" + std::to_string(facts.DMADataSize);
    json += ",\"fifo_words\":" +
            std::to_string(options.FifoWords ? options.FifoWords : boardsim::DEFAULT_FIFO_WORDS);
    if (options.PollMilliseconds != 0)
        json += ",\"poll_ms\":" + std::to_string(options.PollMilliseconds);
    json += ",\"buffers\":" + std::to_string(check.Buffers);
    json += ",\"words\":" + std::to_string(check.Words);
    json += ",\"words_per_s\":" + Number(elapsed > 0 ? check.Words / elapsed : 0.0);
    json += ",\"bytes_written\":" + std::to_string(check.Bytes);
    json += ",\"max_queue_depth\":" + std::to_string(window.MaxDepth());
    json += ",\"depth_messages\":" + std::to_string(window.DepthMessages());
    json += ",\"halted\":" + std::string(haltSeconds ? "true" : "false");
    if (haltSeconds)
        json += ",\"halt_s\":" + Number(*haltSeconds);
    json += ",\"lost_words\":" + std::to_string(check.LostWords);
    json += ",\"verified\":" + std::string(check.Verified ? "true" : "false");
    if (!check.Verified)
        json += ",\"reason\":" + Quoted(check.Reason);
    json += ",\"cpu_s\":" + Number(userSeconds + systemSeconds);
    json += ",\"user_s\":" + Number(userSeconds);
    json += ",\"sys_s\":" + Number(systemSeconds);
    json +=
        ",\"context_switches\":" + std::to_string((usageAfter.ru_nvcsw - usageBefore.ru_nvcsw) +
                                                  (usageAfter.ru_nivcsw - usageBefore.ru_nivcsw));
    // Taken just before Stop; a halted run has ended its threads before it could be taken.
    if (!threadCpu.empty()) {
        const std::pair<const char*, const char*> keys[] = {
            {"main", "main"},           {"adlog-acquire", "acquisition"},
            {"adlog-writer", "writer"}, {"adlog-flush", "flusher"},
            {"adlog-record", "record"}, {"boardsim-dma", "board"},
            {"adlog-probe", "probe"}};
        std::string split;
        for (const auto& [name, key] : keys) {
            if (const auto found = threadCpu.find(name); found != threadCpu.end())
                split += std::string(split.empty() ? "" : ",") + "\"" + key +
                         "\":" + Number(found->second);
        }
        json += ",\"thread_cpu_s\":{" + split + "}";
    }
    json += ",\"rt_transfers\":" + std::to_string(monitor.Transfers());
    json += ",\"rt_page_faults\":" + std::to_string(monitor.LoopFaults());
    json += ",\"rt_warmup_page_faults\":" + std::to_string(monitor.WarmupFaults());
    json += ",\"rt_warmup_work_us\":" + Number(monitor.WarmupWorkUs());
    json += ",\"rt_work_p50_us\":" + Number(monitor.WorkQuantileUs(0.5));
    json += ",\"rt_work_p999_us\":" + Number(monitor.WorkQuantileUs(0.999));
    json += ",\"rt_work_max_us\":" + Number(monitor.MaxWorkUs());
    json += ",\"rt_work_cpu_p999_us\":" + Number(monitor.CpuQuantileUs(0.999));
    json += ",\"rt_work_cpu_max_us\":" + Number(monitor.MaxCpuUs());
    const latency::TLateSummary late = probe.Summary();
    json += ",\"probe_max_late_ms\":" + Number(late.MaxMs());
    json += ",\"probe_late_over_ms\":" + latency::LateOverJson(late);
    json += ",\"gaps\":" + std::to_string(gaps.size());
    json += ",\"gaps_explained\":" + std::to_string(explained);
    json += ",\"gaps_before_first_read\":" + std::to_string(beforeFirstRead);
    const logging::TRunCounters* counters = control.Counters();
    json += ",\"pool_dry_takes\":" +
            std::to_string(counters ? counters->DryPoolTakes.load() : uint64_t{0});
    json += ",\"mailbox_overflows\":" + std::to_string(window.MailboxOverflows());
    if (options.Keep)
        json += ",\"log\":" + Quoted(directory + "/" + logName);
    json += "}";
    std::puts(json.c_str());
    return check.Verified ? 0 : ExitVerifyFailed;
}
