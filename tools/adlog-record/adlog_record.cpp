// adlog-record: records one run from the command line, through the same Go and Stop as the
// window, for unattended and scripted work; with its command port, the runs another program of
// the user starts, marks and stops.

#include "acquisition/board_list.h"
#include "acquisition/board_lock.h"
#include "acquisition/log_folder.h"
#include "acquisition/run_check.h"
#include "acquisition/run_control.h"
#include "acquisition/run_figures.h"
#include "board/bremlo.h"
#include "headless/command_port.h"
#include "headless/description_options.h"
#include "headless/headless_window.h"
#include "headless/run_options.h"
#include "latency_rate.h"
#include "platform/command_line.h"
#include "platform/cp1252.h"
#include "platform/mailbox.h"
#include "wake_probe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr std::string_view ProgramName = "adlog-record";

const char UsageText[] =
    "Usage: adlog-record [--board N] [--range N] [--differential] [--channels N] [--rate HZ]\n"
    "                    [--format raw|all] [--dir DIR] [--seconds S] [--flush-seconds S]\n"
    "                    [--stream ENDPOINT]\n"
    "                    [--port] [--port-name NAME]\n"
    "                    [--check] [--force-space]\n"
    "                    [--channel-name N=TEXT] [--channel-unit N=UNIT]\n"
    "                    [--channel-scale N=SCALE,OFFSET] [--subject TEXT]\n"
    "                    [--experimenter TEXT] [--notes TEXT] [--session KEY=VALUE]\n"
    "                    [--preset FILE.json]\n"
    "       adlog-record --board list\n"
    "       adlog-record --help | --version\n"
    "\n"
    "Records one run, as the logger's window would with the same settings, until S seconds\n"
    "have passed or SIGINT, SIGTERM or SIGHUP arrives; either ends it through Stop. The log\n"
    "and its run record go to DIR (default: the current directory); the log's path is printed\n"
    "when the run has ended. The logger's messages go to standard error. Each line on standard\n"
    "input marks the run at that moment, with the line as the marker's text.\n"
    "\n"
    "  --board N       board index (default 0); 'list' prints the boards and exits\n"
    "  --range N       input range index, 0 to 6 (default 1)\n"
    "  --differential  differential inputs\n"
    "  --channels N    channel count (default 16)\n"
    "  --rate HZ       speed per channel (default 62500)\n"
    "  --format F      raw (.bin) or all (All Channels .csv, the default)\n"
    "  --dir DIR       the folder for the log\n"
    "  --seconds S     end the run after S seconds\n"
    "  --flush-seconds S  make the log durable every S seconds (default 1; 0.01 to 3600;\n"
    "                  0 only at the end): a power cut loses at most about that much\n"
    "  --stream ENDPOINT  publish the words live on a ZeroMQ socket: ipc (a socket in\n"
    "                  XDG_RUNTIME_DIR), ipc://PATH, a port on the loopback address, or\n"
    "                  tcp://HOST:PORT (the address you name)\n"
    "  --port          start no run, but open the command port (NAME.sock in\n"
    "                  $XDG_RUNTIME_DIR, else in /tmp/adlog-UID) and record the runs other\n"
    "                  programs start there, with these settings unless they give others;\n"
    "                  --seconds then ends each run; a signal ends the program\n"
    "  --port-name NAME  the port's name (default adlog-record); implies --port\n"
    "  --check         say whether the run is expected to hold (the disk's write rate, the\n"
    "                  buffering against this machine's wake-up lateness, the free space for\n"
    "                  S seconds), in about 2 s, and exit: 0 when it is, 1 when not\n"
    "  --force-space   start a run of S seconds that the free space cannot hold\n"
    "\n"
    "What was recorded, kept in the run record (each option may be repeated; N is a channel\n"
    "number from 0 to 15; options override the preset whatever their order):\n"
    "  --channel-name N=TEXT   channel N's name (at most 64 bytes)\n"
    "  --channel-unit N=UNIT   channel N's unit (at most 16 bytes; default V)\n"
    "  --channel-scale N=SCALE,OFFSET  channel N in its unit: volts x SCALE + OFFSET, where\n"
    "                  volts = counts x full scale / 32768 (default 1,0)\n"
    "  --subject TEXT, --experimenter TEXT  the session's (at most 200 bytes each)\n"
    "  --notes TEXT    the session's notes (at most 4000 bytes; line feeds and tabs kept)\n"
    "  --session KEY=VALUE  a free field (KEY: letters, digits, '_', '-', '.'; at most 32)\n"
    "  --preset FILE.json  all of these as the run record writes them: {\"channels_info\":\n"
    "                  [{\"index\", \"name\", \"unit\", \"scale\", \"offset\"}...], \"session\":\n"
    "                  {\"subject\", \"experimenter\", \"notes\", \"fields\": {KEY: VALUE}}}\n"
    "\n"
    "Exit status: 0 for a run ended by its duration or a signal, 1 for a run that failed,\n"
    "halted or could not start, 2 for bad options or settings. With --port: 0 when every run\n"
    "ended as asked, 1 when one did not or the port could not be opened.\n";

// What the recorder itself takes beside the run's options.
struct TRecorderOptions {
    headless::TRunOptions Run;
    bool Check = false;
    bool ForceSpace = false;
    logging::TRunDescription Description; // the preset's with the options over it
    // --port, --port-name: record the runs the command port's clients start.
    bool Port = false;
    std::string PortName = "adlog-record";
};

[[noreturn]] void Usage(const std::string& problem) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", ProgramName.data(),
                 problem.c_str(), ProgramName.data());
    std::exit(ExitUsage);
}

// Set by the end signals' handler, read by the main loop: the only thing the handler does. A
// signal also cuts the loop's wait short (poll is never restarted after a handler).
volatile std::sig_atomic_t EndRequested = 0;

void OnEndSignal(int) {
    EndRequested = 1;
}

void CatchEndSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        // An ignored hangup stays ignored, so nohup keeps working. SIGINT and SIGTERM are always
        // caught: a shell ignores SIGINT in the jobs it starts in the background, and a script
        // that runs the recorder so must still be able to end it.
        if (signal == SIGHUP &&
            (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN))
            continue;
        struct sigaction action {};
        action.sa_handler = OnEndSignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    // A reader of the output that went away must not end the run: the write fails instead. A
    // recorder in a terminal's background is not stopped for reading its marker lines (the read
    // fails, which ends the markers) or for writing its lines.
    for (const int signal : {SIGPIPE, SIGTTIN, SIGTTOU})
        std::signal(signal, SIG_IGN);
}

// The one line on a terminal that shows the run as it goes, redrawn in place; the logger's
// lines scroll above it.
class TProgressLine {
public:
    explicit TProgressLine(bool shown) : FShown(shown) {}

    void Print(const std::string& line) {
        Clear();
        std::fprintf(stderr, "%s\n", line.c_str());
        Draw();
    }

    // The figures of the run under way; nullptr between runs. `forecast`: the queue's, if any.
    void Update(const logging::TRunCounters* counters, Clock::time_point started,
                const std::string& forecast = {}) {
        if (!FShown)
            return;
        if (!counters) {
            Clear();
            FText.clear();
            FRates.Clear();
            return;
        }
        const auto now = Clock::now();
        const uint64_t words = counters->Words.load(std::memory_order_relaxed);
        const uint64_t bytes = counters->BytesWritten.load(std::memory_order_relaxed);
        const acquisition::TRecentRates::TRates rates = FRates.Add(now, started, words, bytes);
        FText = acquisition::FormatDuration(std::chrono::duration<double>(now - started).count()) +
                "  " + acquisition::FormatBytes(bytes) + "  " +
                (rates.WordsPerSecond ? acquisition::FormatSampleRate(*rates.WordsPerSecond)
                                      : std::string("- S/s")) +
                "  " +
                acquisition::LostText(counters->LostWords.load(std::memory_order_relaxed),
                                      counters->LostWordsLowerBound.load(std::memory_order_relaxed),
                                      "lost") +
                "  " +
                acquisition::FreeSpaceText(acquisition::FreeSpace("."), rates.BytesPerSecond);
        if (!forecast.empty())
            FText += "  " + forecast;
        Clear();
        Draw();
    }

    void Clear() {
        if (FShown && !FText.empty())
            std::fputs("\r\033[K", stderr);
    }

private:
    void Draw() {
        if (FShown && !FText.empty()) {
            std::fputs(FText.c_str(), stderr);
            std::fflush(stderr);
        }
    }

    bool FShown;
    std::string FText;
    acquisition::TRecentRates FRates;
};

// Each line on standard input marks the run at the moment it arrives, with the line as text.
class TMarkerInput {
public:
    TMarkerInput(acquisition::TRunControl& control, TProgressLine& progress)
        : FControl(control), FProgress(progress) {}
    // What to poll; -1 once the input has ended (a run without input goes on regardless).
    int Handle() const { return FHandle; }

    // Once poll finds the input readable: one read, which then does not wait. The input is
    // left blocking, as it is shared with whoever started the program (a terminal, a shell).
    void Read() {
        char bytes[4096];
        const ssize_t got = read(FHandle, bytes, sizeof bytes);
        if (got > 0) {
            FPending.append(bytes, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = FPending.find('\n')) != std::string::npos) {
                if (!FOverlong)
                    Mark(FPending.substr(0, end));
                FOverlong = false;
                FPending.erase(0, end + 1);
            }
            // A line that never ends must not take the memory: it marks with its start (the
            // marker keeps less than this anyway), and the rest up to its end is passed over.
            if (FPending.size() > MaxPendingBytes) {
                if (!FOverlong)
                    Mark(FPending.substr(0, MaxPendingBytes));
                FOverlong = true;
                FPending.clear();
            }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (!FPending.empty() && !FOverlong)
                Mark(std::exchange(FPending, {}));
            FHandle = -1;
        }
    }

private:
    void Mark(std::string text) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const std::optional<logging::TRunMarker> marker = FControl.AddMarker(text);
        if (!marker)
            return;
        const std::size_t number = FControl.Markers().size();
        FUnconfirmed.emplace_back(number, "Marker " + std::to_string(number) + " at " +
                                              acquisition::FormatDuration(marker->Seconds) +
                                              " (word " + std::to_string(marker->Position) + ")" +
                                              (marker->Text.empty() ? "" : ": " + marker->Text));
        Confirm();
    }

public:
    // Says each marker once it is on the disk, in the order made (the run's flusher writes it
    // within milliseconds; one the disk never took is never said). The port's markers are
    // counted among the run's too.
    void Confirm() {
        const std::size_t durable = FControl.MarkersDurable();
        while (!FUnconfirmed.empty() && FUnconfirmed.front().first <= durable) {
            FProgress.Print(FUnconfirmed.front().second);
            FUnconfirmed.pop_front();
        }
    }
    // Before the next run's Go: the last run's markers are said, or never will be.
    void NewRun() {
        Confirm();
        FUnconfirmed.clear();
    }

private:
    // Each marker's number in its run, and its line.
    std::deque<std::pair<std::size_t, std::string>> FUnconfirmed;

    acquisition::TRunControl& FControl;
    TProgressLine& FProgress;
    static constexpr std::size_t MaxPendingBytes = 4096;
    int FHandle = STDIN_FILENO;
    std::string FPending;
    bool FOverlong = false; // the line under way was marked already, with its start
};

TRecorderOptions ParseOptions(int argc, char** argv) {
    TRecorderOptions options;
    headless::TDescriptionOptions described;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            if (headless::ParseRunOption(line, options.Run) ||
                headless::ParseDescriptionOption(line, described))
                continue;
            if (line.Is("--port")) {
                line.NoValue();
                options.Port = true;
                continue;
            }
            if (line.Is("--port-name")) {
                options.PortName = line.Value();
                if (!headless::ValidPortName(options.PortName))
                    Usage("--port-name takes up to 64 letters, digits, '-', '_' and '.', not "
                          "starting with '.'");
                options.Port = true;
                continue;
            }
            if (line.Is("--check")) {
                line.NoValue();
                options.Check = true;
                continue;
            }
            if (line.Is("--force-space")) {
                line.NoValue();
                options.ForceSpace = true;
                continue;
            }
            if (line.HelpOrVersion(ProgramName, UsageText))
                std::exit(0);
            Usage("unknown option '" + std::string(line.Argument()) + "'");
        }
        options.Description = described.Description();
    } catch (const platform::EUsageError& problem) {
        Usage(problem.what());
    }
    return options;
}

// The check for the recorder's run, with the simulated board's FIFO and the transfer size it
// answers Go's request with.
std::optional<acquisition::TRunCheckRequest> CheckRequest(const headless::TRunOptions& options) {
    return acquisition::CheckRequestFor(
        options.WindowSettings(), options.Seconds,
        latency::BufferWords(latency::DefaultFifoWords, latency::DefaultTransferBytes),
        latency::WorstWakeLateness);
}

// What the command port asks of the recorder: its settings, its Go and Stop.
class TRecorderPortHost final : public headless::IPortHost {
public:
    TRecorderPortHost(acquisition::TRunControl& control, headless::THeadlessWindow& window,
                      TMarkerInput& markers, std::optional<double> seconds,
                      std::optional<Clock::time_point>& deadline)
        : FControl(control), FWindow(window), FMarkers(markers), FSeconds(seconds),
          FDeadline(deadline) {}

    // Before each Go: says what the last run did, before a new one takes its place.
    std::function<void()> ReportEndedRun;

    acquisition::TRunControl& RunControl() override { return FControl; }
    acquisition::IRunWindow& RunWindow() override { return FWindow; }
    bool GoEnabled() override { return FWindow.SettingsEnabled(); }
    void ApplySettings(const headless::TPortSettings& settings) override {
        acquisition::TWindowSettings& held = FWindow.Settings;
        if (settings.Board) {
            held.DeviceIndex = *settings.Board;
            held.DeviceName = acquisition::BoardName(*settings.Board);
        }
        if (settings.Range)
            held.RangeIndex = *settings.Range;
        if (settings.Differential)
            held.Differential = *settings.Differential;
        if (settings.ChannelText)
            held.ChannelText = *settings.ChannelText;
        if (settings.RateText)
            held.RateText = *settings.RateText;
        if (settings.LogFormat)
            held.LogFormat = *settings.LogFormat;
    }
    void Go() override {
        if (ReportEndedRun)
            ReportEndedRun();
        FMarkers.NewRun();
        FControl.GoButtonClick();
        FDeadline.reset();
        // Each run's length counts from the board's clock, which Go has just started.
        if (FSeconds && FWindow.StopEnabled())
            FDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(*FSeconds));
    }
    void Stop() override { FControl.StopButtonClick(); }
    std::string LogFolder() override { return CurrentFolder(); }
    std::string RunFolder() override { return CurrentFolder(); }
    void ClientsChanged(std::size_t) override {}

private:
    // The recorder entered its log folder at its start and never leaves it.
    static std::string CurrentFolder() {
        std::string folder(4096, '\0');
        if (getcwd(folder.data(), folder.size()) == nullptr)
            return ".";
        folder.resize(folder.find('\0'));
        return folder;
    }

    acquisition::TRunControl& FControl;
    headless::THeadlessWindow& FWindow;
    TMarkerInput& FMarkers;
    std::optional<double> FSeconds;
    std::optional<Clock::time_point>& FDeadline;
};

} // namespace

int main(int argc, char** argv) {
    const TRecorderOptions recorder = ParseOptions(argc, argv);
    const headless::TRunOptions& options = recorder.Run;
    if (options.BoardList) {
        for (const std::string& entry : acquisition::BoardList())
            std::printf("%s\n", entry.c_str());
        return 0;
    }
    // The window offers only the boards the driver lists.
    if (options.Board > BRD_GetHighestBoardIndex())
        Usage("no board " + std::to_string(options.Board) + " ('--board list' shows the boards)");
    if (!options.Directory.empty()) {
        const std::string problem = acquisition::EnterLogFolder(options.Directory);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s: %s\n", ProgramName.data(), options.Directory.c_str(),
                         problem.c_str());
            return ExitFailed;
        }
    }

    if (const auto request = CheckRequest(options)) {
        if (recorder.Check) {
            const acquisition::TRunCheck check = acquisition::CheckRun(*request);
            std::printf("%s\n", acquisition::RunCheckLine(check).c_str());
            return check.Holds() ? 0 : ExitFailed;
        }
        // Only the arithmetic: no measurement delays a run that fits.
        acquisition::TRunCheckInputs space;
        space.LogBytesPerSecond = acquisition::LogBytesPerSecond(
            request->LogFormat, request->Channels, request->RatePerChannel,
            static_cast<uint64_t>(options.Seconds.value_or(0) * request->RatePerChannel));
        space.PlannedSeconds = options.Seconds;
        space.FreeBytes = acquisition::FreeSpace(".");
        const acquisition::TRunCheck fit = acquisition::AssessRun(space);
        if (fit.SpaceMargin && *fit.SpaceMargin < 1 && !recorder.ForceSpace) {
            const std::string folder = options.Directory.empty() ? "." : options.Directory;
            std::fprintf(stderr,
                         "%s: %s: a run of %s needs %s, and %s are free (--force-space "
                         "starts it anyway)\n",
                         ProgramName.data(), folder.c_str(),
                         acquisition::RoughDuration(*options.Seconds).c_str(),
                         acquisition::FormatBytes(
                             static_cast<uint64_t>(fit.LogBytesPerSecond * *options.Seconds))
                             .c_str(),
                         acquisition::FormatBytes(*space.FreeBytes).c_str());
            return ExitFailed;
        }
    } else if (recorder.Check) {
        Usage("--check: the channels or the rate are no number");
    }

    TProgressLine progress(isatty(STDERR_FILENO) == 1);
    headless::THeadlessWindow window;
    std::unique_ptr<headless::TCommandPort> port;
    window.Settings = options.WindowSettings();
    window.Settings.DeviceName = acquisition::BoardName(options.Board);
    window.OnMemoLine = [&](const std::string& line) {
        progress.Print(line);
        if (port)
            port->MemoLine(line);
    };
    window.OnError = [&](const std::string& message) {
        progress.Print(std::string(ProgramName) + ": " + platform::Cp1252ToUtf8(message));
        if (port)
            port->TakesError(message);
    };
    acquisition::TRunControl control(window);
    control.BoardLockFolder = acquisition::BoardLockFolder();
    control.FlushPeriod = options.FlushPeriod();
    control.Description = recorder.Description;
    control.StreamEndpoint = options.StreamEndpoint;
    window.Messages.RunControl = &control;
    TMarkerInput markers(control, progress);
    std::optional<Clock::time_point> deadline;
    TRecorderPortHost portHost(control, window, markers, options.Seconds, deadline);

    // What each run did, said once it has ended: its log's path on standard output, and
    // whether it ended as asked.
    const logging::TRunCounters* reportedRun = nullptr;
    bool runFailed = false;
    const auto reportEndedRun = [&] {
        if (control.HasDataThread() || !control.LastRun() || control.Counters() == reportedRun)
            return;
        reportedRun = control.Counters();
        markers.Confirm();
        const acquisition::TRunSummary& run = *control.LastRun();
        // A log that another program removed is named no more: there is nothing there to read.
        struct stat status {};
        if (const auto& record = control.LastRunRecord();
            record && !run.LogFile.empty() && record->LogFile == run.LogFile &&
            lstat(record->LogFile.c_str(), &status) == 0) {
            const std::string folder = options.Directory.empty() ? "." : options.Directory;
            std::printf("%s\n", (folder + "/" + record->LogFile).c_str());
            std::fflush(stdout);
        }
        // A run whose record is not on the disk did not end as it should, however well it
        // recorded.
        if (run.Ending != "stopped" || !run.RecordFailure.empty())
            runFailed = true;
    };

    portHost.ReportEndedRun = reportEndedRun;

    // Go (or the port, whose clients press it), the window's message handling until the run's
    // time is up or a signal asks for its end (or the run ends itself: the automatic halt, a
    // failure), then Stop.
    CatchEndSignals();
    if (recorder.Port) {
        std::string line;
        port = headless::TCommandPort::Open(recorder.PortName, portHost, line);
        progress.Print(line);
        if (!port)
            return ExitFailed;
    } else {
        portHost.Go();
        if (!window.StopEnabled() && !control.HasDataThread())
            return window.Errors().empty() ? ExitFailed : ExitUsage;
    }
    constexpr auto Refresh = std::chrono::milliseconds(250);
    auto nextRefresh = Clock::now();
    bool stopFailed = false;
    while ((port || window.StopEnabled()) && !EndRequested) {
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            if (!port)
                break;
            deadline.reset();
            if (window.StopEnabled())
                control.StopButtonClick();
            continue;
        }
        if (now >= nextRefresh) {
            progress.Update(control.LiveCounters(), control.RunStartTime(),
                            control.QueueForecastText(now));
            nextRefresh = now + Refresh;
        }
        auto until = nextRefresh;
        if (deadline)
            until = std::min(until, *deadline);
        // The run's depths wake nobody: they wait for the mailbox's clock; nor does a marker
        // reaching the disk, which a port's client waits for.
        if (window.Messages.ClockRunning() || (port && port->Waiting()))
            until = std::min(until, now + platform::TMailbox::DrainPeriod);
        // The worker threads' messages, the marker lines and the port, whichever comes first.
        pollfd ready[3] = {{window.Messages.WakeHandle(), POLLIN, 0},
                           {markers.Handle(), POLLIN, 0},
                           {port ? port->Handle() : -1, POLLIN, 0}};
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                                   std::chrono::milliseconds(1));
        poll(ready, 3, static_cast<int>(wait.count()));
        window.ProcessMessages(std::chrono::milliseconds(0));
        if (ready[1].revents != 0 && window.StopEnabled())
            markers.Read();
        markers.Confirm();
        if (port) {
            if (ready[2].revents != 0)
                port->HandleEvents();
            port->Tick();
        }
        // A Stop whose stop command failed keeps the run's thread until the next Go or the end.
        if (!window.StopEnabled() && control.HasDataThread())
            stopFailed = true;
        reportEndedRun();
    }
    if (window.StopEnabled())
        control.StopButtonClick();
    markers.Confirm();
    progress.Update(nullptr, {});
    // A Stop whose stop command failed kept the run's thread; it ends once the driver lets go of
    // its reads, and its log and record are then complete.
    if (control.HasDataThread()) {
        stopFailed = true;
        control.EndRunWithoutWindow();
    }
    reportEndedRun();
    if (!recorder.Port && reportedRun == nullptr)
        runFailed = true;
    // Its clients are let go and its socket removed before the program ends.
    port.reset();
    return !runFailed && !stopFailed ? 0 : ExitFailed;
}
