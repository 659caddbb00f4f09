#pragma once
// What Go and Stop do. Runs on the main thread only, against the window interface, so it works
// the same behind the Qt window and behind a test's fake window.

#include "acquisition/queue_forecast.h"
#include "acquisition/run_settings.h"
#include "acquisition/run_window.h"
#include "logging/live_stream.h"
#include "logging/run_counters.h"
#include "logging/run_progress.h"
#include "logging/run_record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace acquisition {

class TBoardLock;
class TDataThread;
class TLoopObserver;

// How a run went, for the line the window keeps after it.
struct TRunSummary {
    double DurationSeconds = 0;
    uint64_t Bytes = 0;        // of its log
    uint64_t InvalidWords = 0; // marker words
    uint64_t LostWords = 0;    // samples lost in gaps
    bool LostWordsLowerBound = false;
    std::string Ending;  // "stopped", "halted", "failed: <why>" or "ended: <the thread's line>"
    std::string LogFile; // its name; empty when it made none
    // The line that said its final record could not be written; empty when it was (or none was
    // to be written).
    std::string RecordFailure;
};

class TRunControl {
public:
    explicit TRunControl(IRunWindow& window);
    ~TRunControl(); // ends a run still going, boundedly
    TRunControl(const TRunControl&) = delete;
    TRunControl& operator=(const TRunControl&) = delete;

    void GoButtonClick();
    void StopButtonClick();

    // Notes the moment in the run under way with `text` (UTF-8): its position is the words the
    // writer has written so far, read from the run's published counters; its seconds count
    // from the start of the board's sample clock, so that they match the log's time axis up to
    // the words still on their way to the log. Each is made durable in the run's journal with
    // the log's next flush (within the flush period), and goes into the run's record when it
    // ends. None between runs, for a run that writes no log and past
    // logging::MaxRunMarkers (said once in the memo). The text is kept to one line of at most
    // logging::MaxMarkerTextBytes: control characters become spaces, a longer text is cut at a
    // character's start.
    std::optional<logging::TRunMarker> AddMarker(std::string text);
    // The markers of the run under way, in the order made.
    const std::vector<logging::TRunMarker>& Markers() const { return FMarkers; }
    // How many of them are on the disk (the run's journal, or its final record): a marker is
    // confirmed to the user only then. Main thread; never blocks.
    std::size_t MarkersDurable() const { return FProgress ? FProgress->MarkersDurable() : 0; }

    // The window's depth handler calls this after updating its label: the automatic halt.
    void QueueDepthChanged(int32_t depth);
    // The window's status-line handler calls this after appending the line. When the run can
    // no longer record (its acquisition thread has ended on its own, or its writer stopped on a
    // failed write), the run is ended as the automatic halt ends it, through Stop.
    void StatusTextShown();

    // The window is asked to close. True: close now. False: keep it open for now; run control
    // calls IRunWindow::CloseWindow once the run has ended and its log file is complete.
    bool CloseQuery();

    // For a program that has to end without its window (the display connection is gone):
    // Stop's board steps and the end of the run's threads, with every queued buffer written,
    // touching nothing of the window. The window's message target must no longer deliver.
    // Blocks until the run has ended (the clean-up of a run is bounded).
    void EndRunWithoutWindow();

    // Whether a run's acquisition thread is held (between Go and the end of its Stop).
    bool HasDataThread() const { return DataThread != nullptr; }
    // The settings the last Go wrote.
    const TRunSettings& Settings() const { return FSettings; }
    // When a queue depth arrives, for the forecast of the halt; set before Go (tests script it).
    std::function<std::chrono::steady_clock::time_point()> ForecastClock =
        std::chrono::steady_clock::now;
    // How often each run's log is made durable; set before Go (the programs' setting).
    std::chrono::nanoseconds FlushPeriod = logging::DefaultFlushPeriod;
    // The live stream's address as the user gave it (see logging::ParseLiveStreamEndpoint);
    // empty: no stream. Set before Go (the programs' setting). Go binds it, or refuses with the
    // reason in the memo, and keeps it bound across runs while the setting stays the same.
    std::string StreamEndpoint;
    // Main thread. The stream bound for the runs, nullptr while there is none.
    const logging::TLiveStream* LiveStream() const { return FLiveStream.get(); }
    // What the user says of each run: channels' names, units and scales, the session's fields;
    // set before Go, read by Go into the run's record (cleaned and bounded there). Main thread.
    logging::TRunDescription Description;
    // The figures of the current run, or of the last one once it has ended; nullptr before the
    // first run. Each Go that starts a thread makes a fresh set, which lives at least as long
    // as that run's threads. Main thread; the figures themselves may be read from any thread.
    const logging::TRunCounters* Counters() const { return FCounters.get(); }

    // What the window shows of the run under way; main thread. The counters of the run whose
    // thread is held (nullptr between runs), its log's name once the log exists (nullptr before
    // and for lfNone), and when its thread was started.
    const logging::TRunCounters* LiveCounters() const {
        return DataThread ? FCounters.get() : nullptr;
    }
    const std::string* LiveLogFileName() const;
    std::chrono::steady_clock::time_point RunStartTime() const { return FRunStart; }
    // "Queue 40 and rising: halt in about 2 min" while the run under way's queue grows towards
    // the automatic halt; empty otherwise. Main thread.
    std::string QueueForecastText(std::chrono::steady_clock::time_point now) const {
        return DataThread && FQueueForecast ? FQueueForecast->Text(now) : std::string();
    }
    // The last run that has ended; none before the first.
    const std::optional<TRunSummary>& LastRun() const { return FLastRun; }
    // The record of the last run that made a log, as written at its end.
    const std::optional<logging::TRunRecord>& LastRunRecord() const { return FLastRecord; }

    // For measurements: handed to each run's acquisition thread (see TLoopObserver).
    TLoopObserver* LoopObserver = nullptr;
    // Where each run locks its board against other processes (see TBoardLock); set by the
    // programs before the first Go. None takes no lock: tests that run many processes at once,
    // each with its own simulated board 0.
    std::optional<std::string> BoardLockFolder;

    // Go's settings once checked.
    struct TGoSettings {
        int64_t BoardIndex = -1;
        int32_t Range = 0;
        bool Differential = false;
        uint32_t Channels = 0;
        double Rate = 0; // per channel
        uint8_t LogFormat = 0;
        std::string DeviceName;
    };
    // The settings of the last run whose thread Go started (the run under way, while its
    // thread is held); main thread.
    const TGoSettings& RunGoSettings() const { return FRunGoSettings; }

private:
    // Go's steps: the window read once, its settings checked (a rejected one is shown and
    // yields nothing), then the board programmed and the run started.
    std::optional<TGoSettings> CheckSettings(const TWindowSettings& window);
    // The stream StreamEndpoint asks for, bound; false (said in the memo) when it cannot be.
    bool OpenLiveStream();
    void StartRun(const TGoSettings& go, std::shared_ptr<TBoardLock> lock);

    enum class TWaitMode { HandleMessages, Quiet };
    // Asks the acquisition thread to end and waits for it; with HandleMessages the window
    // handles its messages meanwhile (Stop, closing), Quiet handles none (Go). A negative limit
    // waits as long as it takes. True once it is done.
    bool WaitForDataThread(std::chrono::milliseconds limit, TWaitMode mode);
    // Stop's board steps: the stop words, then the DMA stop command, whose result it returns.
    uint32_t StopBoard();
    // Ends the run's thread, if there is one, waiting as long as it takes.
    void EndDataThread(TWaitMode mode);
    void FinishClose();
    // The run's thread has ended: completes its record and lets the thread go. A record that
    // cannot be written is said in the memo when `reportToWindow`.
    void ReleaseDataThread(bool reportToWindow = true);

    IRunWindow& FWindow;
    TRunSettings FSettings;
    TGoSettings FRunGoSettings;
    // Before DataThread, so that it outlives the run's writer. FLiveStreamAsked: the setting it
    // was bound for; FStreaming: the run of DataThread feeds it.
    std::unique_ptr<logging::TLiveStream> FLiveStream;
    std::string FLiveStreamAsked;
    bool FStreaming = false;
    std::unique_ptr<TDataThread> DataThread;
    std::unique_ptr<logging::TRunCounters> FCounters;
    std::unique_ptr<logging::TRunProgress> FProgress; // with FCounters
    std::shared_ptr<TBoardLock> FBoardLock; // the board of the run's thread, while it is held
    std::chrono::steady_clock::time_point FRunStart{};
    std::chrono::steady_clock::time_point FClockStart{}; // the board's sample clock started
    std::optional<TQueueForecast> FQueueForecast;        // of the run under way
    bool FHalting = false;                               // the automatic halt pressed Stop
    std::optional<TRunSummary> FLastRun;
    std::optional<logging::TRunRecord> FLastRecord;
    std::vector<logging::TRunMarker> FMarkers;
    bool FMarkersFullSaid = false;
    bool FStopping = false;
    bool FCloseRequested = false;
    bool FClosing = false;
};

} // namespace acquisition
