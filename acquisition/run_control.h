#pragma once
// What Go and Stop do. Runs on the main thread only, against the window interface, so it works
// the same behind the Qt window and behind a test's fake window.

#include "acquisition/run_window.h"
#include "logging/run_counters.h"
#include "logging/run_settings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace acquisition {

class TDataThread;
class TLoopObserver;

class TRunControl {
public:
    explicit TRunControl(IRunWindow& window);
    ~TRunControl(); // ends a run still going, boundedly
    TRunControl(const TRunControl&) = delete;
    TRunControl& operator=(const TRunControl&) = delete;

    void GoButtonClick();
    void StopButtonClick();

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
    const logging::TRunSettings& Settings() const { return FSettings; }
    // The figures of the current run, or of the last one once it has ended; nullptr before the
    // first run. Each Go that starts a thread makes a fresh set, which lives at least as long
    // as that run's threads. Main thread; the figures themselves may be read from any thread.
    const logging::TRunCounters* Counters() const { return FCounters.get(); }
    // For measurements: handed to each run's acquisition thread (see TLoopObserver).
    TLoopObserver* LoopObserver = nullptr;

private:
    // Go's settings once checked.
    struct TGoSettings {
        int64_t BoardIndex = -1;
        int32_t Range = 0;
        bool Differential = false;
        uint32_t Channels = 0;
        double Rate = 0;
        uint8_t LogFormat = 0;
    };
    // Go's steps: the window read once, its settings checked (a rejected one is shown and
    // yields nothing), then the board programmed and the run started.
    std::optional<TGoSettings> CheckSettings(const TWindowSettings& window);
    void StartRun(const TGoSettings& go);

    enum class TWaitMode { HandleMessages, Quiet };
    // Asks the acquisition thread to end and waits for it; with HandleMessages the window
    // handles its messages meanwhile (Stop, closing), Quiet handles none (Go). A negative limit
    // waits as long as it takes. True once it is done.
    bool WaitForDataThread(std::chrono::milliseconds limit, TWaitMode mode);
    // Ends the run's thread, if there is one, waiting as long as it takes.
    void EndDataThread(TWaitMode mode);
    void FinishClose();

    IRunWindow& FWindow;
    logging::TRunSettings FSettings;
    std::unique_ptr<TDataThread> DataThread;
    std::unique_ptr<logging::TRunCounters> FCounters;
    bool FStopping = false;
    bool FCloseRequested = false;
    bool FClosing = false;
};

} // namespace acquisition
