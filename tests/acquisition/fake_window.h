#pragma once
// A window for run-control tests: records the memo, the enabled states and the errors, and
// delivers the worker threads' posted messages when run control handles messages, as the real
// window does.

#include "acquisition/run_control.h"
#include "acquisition/run_window.h"
#include "headless/message_pump.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TFakeWindow : public acquisition::IRunWindow {
public:
    TFakeWindow();
    TFakeWindow(const TFakeWindow&) = delete;
    TFakeWindow& operator=(const TFakeWindow&) = delete;

    // Settings, as the controls would hold them (the window's defaults).
    int32_t Device = 0;
    int32_t Range = 1;
    bool IsDifferential = false;
    std::string Channels = "16";
    std::string Rate = "62500";
    int32_t Format = 1;
    // A code no item selects, given as a tool gives it (Format is then only shown).
    std::optional<uint8_t> FormatCode;

    // What run control did to the window.
    std::vector<std::string> Memo;
    std::vector<std::string> Errors;
    std::vector<int32_t> Depths;
    bool SettingsEnabled = true;
    bool StopIsEnabled = false;
    int CloseWindowCalls = 0;
    int IdleCount = 0; // times the settings were enabled again
    // The worker threads' messages; set Messages.RunControl for the automatic halt.
    headless::TMessagePump Messages{*this};
    // Called once per ProcessMessages round, for tests that act during a wait.
    std::function<void()> OnProcessMessages;

    // Maps Format as the window maps its items: 0 raw, 1 all channels, any other none.
    acquisition::TWindowSettings ReadSettings() override;
    platform::HWND Handle() override { return &Messages; }
    void AppendMemoLine(const std::string& line) override { Memo.push_back(line); }
    void SetSettingsEnabled(bool enabled) override {
        SettingsEnabled = enabled;
        IdleCount += enabled ? 1 : 0;
    }
    void SetStopEnabled(bool enabled) override { StopIsEnabled = enabled; }
    bool StopEnabled() override { return StopIsEnabled; }
    void ShowError(const std::string& message) override { Errors.push_back(message); }
    void CloseWindow() override { ++CloseWindowCalls; }
    void ProcessMessages(std::chrono::milliseconds maxWait) override;

    // Main thread: delivers posted messages until `done` holds; false if `limit` ran out. The
    // default fits what a run shows within a few seconds (its start, buffers, its end), also
    // under the sanitizers on a busy machine.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(20));
    bool MemoHas(const std::string& line) const;
};
