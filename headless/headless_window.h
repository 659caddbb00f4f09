#pragma once
// A window without a screen for whole runs: holds the settings Go reads, records the memo and
// the queue depths, and hands each depth to run control as the real window's depth handler
// does, so the automatic halt works as in the program. The throughput tool and the recorder
// drive their runs through it.

#include "acquisition/run_control.h"
#include "acquisition/run_window.h"
#include "headless/message_pump.h"
#include "logging/log_format_codes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace headless {

class THeadlessWindow : public acquisition::IRunWindow {
public:
    THeadlessWindow();
    THeadlessWindow(const THeadlessWindow&) = delete;
    THeadlessWindow& operator=(const THeadlessWindow&) = delete;

    // The settings, as the controls would hold them; any log format code, as a tool gives it.
    acquisition::TWindowSettings Settings{0, 1, false, "16", "62500", -1, logging::lfAllCsv, {}};

    // Main thread, set before Go: told each memo line and each rejected setting as it comes.
    std::function<void(const std::string&)> OnMemoLine;
    std::function<void(const std::string&)> OnError;

    // The worker threads' messages; set Messages.RunControl before Go for the automatic halt.
    TMessagePump Messages{*this};

    // Main thread: what the run did to the window.
    const std::vector<std::string>& Memo() const { return FMemo; }
    // When each memo line arrived, in step with Memo().
    const std::vector<std::chrono::steady_clock::time_point>& MemoTimes() const {
        return FMemoTimes;
    }
    const std::vector<std::string>& Errors() const { return FErrors; }
    int32_t MaxDepth() const { return FMaxDepth; }
    uint64_t DepthMessages() const { return FDepthMessages; }

    // Main thread only, as run control calls them.
    acquisition::TWindowSettings ReadSettings() override { return Settings; }
    platform::HWND Handle() override { return &Messages; }
    void AppendMemoLine(const std::string& line) override;
    void SetSettingsEnabled(bool enabled) override { FSettingsEnabled = enabled; }
    // Whether Go could be pressed now.
    bool SettingsEnabled() const { return FSettingsEnabled; }
    // Stop is enabled exactly while a run goes: the mailbox's clock is held as long.
    void SetStopEnabled(bool enabled) override {
        FStopEnabled = enabled;
        Messages.HoldClock(enabled);
    }
    bool StopEnabled() override { return FStopEnabled; }
    void ShowError(const std::string& message) override;
    void CloseWindow() override {}
    // Reentrant: the automatic halt runs a whole Stop, with its own message handling, from
    // inside a depth handler.
    void ProcessMessages(std::chrono::milliseconds maxWait) override {
        Messages.ProcessMessages(maxWait);
    }

    // Posts that found the mailbox full and allocated.
    std::size_t MailboxOverflows() const { return Messages.Overflows(); }

private:
    std::vector<std::string> FMemo;
    std::vector<std::chrono::steady_clock::time_point> FMemoTimes;
    std::vector<std::string> FErrors;
    bool FSettingsEnabled = true;
    bool FStopEnabled = false;
    int32_t FMaxDepth = 0;
    uint64_t FDepthMessages = 0;
};

} // namespace headless
