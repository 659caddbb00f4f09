#pragma once
// What run control needs of the main window. The Qt window implements it; tests use a fake.
// Every method is called on the main thread only.

#include "platform/message_target.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace acquisition {

// What Go reads of the window, unchecked.
struct TWindowSettings {
    int32_t DeviceIndex = -1;   // selected entry of DeviceCombo, -1 when none
    int32_t RangeIndex = -1;    // chosen item of RangeRadios, -1 when none
    bool Differential = false;  // DifferentialCheck
    std::string ChannelText;    // ChEdit
    std::string RateText;       // HzEdit
    int32_t LogFormatItem = -1; // chosen item of LogFormatRadios, -1 when none
    // The log format code the window's item stands for (logging::TLogFormat); none when the
    // item stands for none, which Go rejects naming LogFormatItem. A tool may give any code,
    // lfNone too (a run that writes no log).
    std::optional<uint8_t> LogFormat;
    // The selected board's name as the list shows it, without its "[i] " prefix; UTF-8. Only
    // the run record reads it.
    std::string DeviceName;
};

class IRunWindow {
public:
    virtual ~IRunWindow() = default;

    // The settings as the controls hold them; Go reads them once.
    virtual TWindowSettings ReadSettings() = 0;
    // The target of the worker threads' posted messages.
    virtual platform::HWND Handle() = 0;

    virtual void AppendMemoLine(const std::string& line) = 0; // LogMemo
    virtual void SetSettingsEnabled(bool enabled) = 0;
    virtual void SetStopEnabled(bool enabled) = 0;
    virtual bool StopEnabled() = 0;
    // Shows a rejected setting to the user (a message box in the program).
    virtual void ShowError(const std::string& message) = 0;
    // Handles every window message waiting; when none is waiting, waits up to `maxWait` for
    // one to arrive, so that a caller polling a worker does not spin.
    virtual void ProcessMessages(std::chrono::milliseconds maxWait) = 0;
    // Closes the window (asked for earlier, and put off until a run had ended).
    virtual void CloseWindow() = 0;
};

} // namespace acquisition
