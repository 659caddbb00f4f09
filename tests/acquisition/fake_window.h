#pragma once
// A window for run-control tests: records the memo, the enabled states and the errors, and
// delivers the worker threads' posted messages when run control handles messages, as the real
// window does.

#include "acquisition/run_control.h"
#include "acquisition/run_window.h"
#include "platform/message_target.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TFakeWindow : public acquisition::IRunWindow, public platform::TMessageTarget {
public:
    // Settings, as the controls would hold them (the window's defaults).
    int32_t Device = 0;
    int32_t Range = 1;
    bool IsDifferential = false;
    std::string Channels = "16";
    std::string Rate = "62500";
    int32_t Format = 1;

    // What run control did to the window.
    std::vector<std::string> Memo;
    std::vector<std::string> Errors;
    std::vector<int32_t> Depths;
    bool SettingsEnabled = true;
    bool StopIsEnabled = false;
    int CloseWindowCalls = 0;
    int IdleCount = 0; // times the settings were enabled again
    // Told of every depth and status line delivered, after it is recorded, as the window's
    // handlers tell it.
    acquisition::TRunControl* RunControl = nullptr;
    // Called once per ProcessMessages round, for tests that act during a wait.
    std::function<void()> OnProcessMessages;

    int32_t DeviceIndex() override { return Device; }
    int32_t RangeIndex() override { return Range; }
    bool Differential() override { return IsDifferential; }
    std::string ChannelText() override { return Channels; }
    std::string RateText() override { return Rate; }
    int32_t LogFormatIndex() override { return Format; }
    platform::HWND Handle() override { return this; }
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

    // Any thread.
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    // Main thread: delivers posted messages until `done` holds; false if `limit` ran out.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60));
    bool MemoHas(const std::string& line) const;

private:
    struct TPosted {
        bool IsText;
        std::unique_ptr<std::string> Text;
        int32_t Depth;
    };
    std::mutex FMutex;
    std::condition_variable FPosted;
    std::deque<TPosted> FQueue;
};
