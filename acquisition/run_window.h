#pragma once
// What run control needs of the main window. The Qt window implements it; tests use a fake.
// Every method is called on the main thread only.

#include "platform/message_target.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace acquisition {

class IRunWindow {
public:
    virtual ~IRunWindow() = default;

    // The settings, read once per Go.
    virtual int32_t DeviceIndex() = 0;     // selected entry of DeviceCombo, -1 when none
    virtual int32_t RangeIndex() = 0;      // chosen item of RangeRadios, -1 when none
    virtual bool Differential() = 0;       // DifferentialCheck
    virtual std::string ChannelText() = 0; // ChEdit
    virtual std::string RateText() = 0;    // HzEdit
    virtual int32_t LogFormatIndex() = 0;  // chosen item of LogFormatRadios, -1 when none
    // The selected board's name as the list shows it, without its "[i] " prefix; UTF-8. Only
    // the run record reads it.
    virtual std::string DeviceName() { return {}; }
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
