#pragma once
// The status bar under the window's controls: the live figures of the run under way, read from
// the counters its threads publish, and after a run a one-line summary of it. Refreshed by a
// timer on the main thread; the worker threads post nothing for it.

#include "acquisition/run_control.h"
#include "acquisition/run_figures.h"
#include "logging/run_counters.h"

#include <QStatusBar>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace app {

// What the bar reads at each refresh; main thread.
struct TRunStatusInput {
    const logging::TRunCounters* Counters = nullptr; // the run under way; nullptr between runs
    std::chrono::steady_clock::time_point Started{};
    std::string LogFile; // the log's name once it exists; empty before and for no log
    std::optional<acquisition::TRunSummary> LastRun;
    // "Queue 40 and rising: halt in about 2 min" while the queue grows; empty otherwise.
    std::string QueueForecast;
};

// "0 B", "999 B", "1.00 kB", "12.3 MB", "123 GB": decimal units, three significant digits.
QString FormatBytes(uint64_t bytes);
// "0:00:05", "27:46:40"; a day or more as "3 d 04 h".
QString FormatDuration(double seconds);
// Samples (32-bit words) per second: "0 S/s", "950 S/s", "62.5 kS/s", "1.00 MS/s".
QString FormatSampleRate(double wordsPerSecond);

class TRunStatusBar : public QStatusBar {
    Q_OBJECT

public:
    using TInputSource = std::function<TRunStatusInput()>;
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    // Free bytes for an unprivileged user on the file system holding `path`; none if unknown.
    using TFreeSpace = std::function<std::optional<uint64_t>(const std::string& path)>;

    static constexpr std::chrono::milliseconds RefreshInterval{250};

    // Main thread. Starts its own refresh timer.
    TRunStatusBar(TInputSource input, QWidget* parent = nullptr);

    // For tests: a fake clock and file system.
    void SetClock(TClock clock) { FClock = std::move(clock); }
    void SetFreeSpace(TFreeSpace freeSpace) { FFreeSpace = std::move(freeSpace); }
    // Reads the figures and updates the labels; the timer calls it.
    void Refresh();
    // Puts `row` under the figures (the window's log folder and viewer controls).
    void AddRow(QWidget* row);

    // First row: elapsed, bytes, rate, samples lost during a run; the summary after one.
    QLabel* ElapsedLabel;
    QLabel* BytesLabel;
    QLabel* RateLabel;
    QLabel* LostLabel; // samples lost in gaps, red once there is one
    QLabel* SummaryLabel;
    // Second row: free space (with the time left during a run) and the log's name.
    QLabel* FreeSpaceLabel;
    QLabel* FileLabel;

private:
    void ShowRun(const TRunStatusInput& input, std::chrono::steady_clock::time_point now);
    void ShowIdle(const TRunStatusInput& input);
    void SetLost(uint64_t lostWords, bool lowerBound, bool anyGap);
    void ShowFreeSpace(const std::string& logFile, std::optional<double> bytesPerSecond);

    QVBoxLayout* FColumn;
    TInputSource FInput;
    TClock FClock;
    TFreeSpace FFreeSpace;
    QTimer* FTimer;
    acquisition::TRecentRates FRates; // of the run under way
};

} // namespace app
