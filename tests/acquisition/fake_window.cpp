/*
 * Presents plain fields to run control as the window's settings and delivers queued messages only
 * when a test or a wait asks for a round. PumpUntil repeats ProcessMessages, which runs the test's
 * hook before the pump, so what the hook does comes ahead of that round's messages.
 */
#include "fake_window.h"

#include "logging/log_format_codes.h"

#include <algorithm>

TFakeWindow::TFakeWindow() {
    Messages.OnDepth = [this](int32_t depth) { Depths.push_back(depth); };
}

acquisition::TWindowSettings TFakeWindow::ReadSettings() {
    acquisition::TWindowSettings settings;
    settings.DeviceIndex = Device;
    settings.RangeIndex = Range;
    settings.Differential = IsDifferential;
    settings.ChannelText = Channels;
    settings.RateText = Rate;
    settings.LogFormatItem = Format;
    if (FormatCode)
        settings.LogFormat = FormatCode;
    else if (Format == 0)
        settings.LogFormat = logging::lfRaw;
    else if (Format == 1)
        settings.LogFormat = logging::lfAllCsv;
    return settings;
}

void TFakeWindow::ProcessMessages(std::chrono::milliseconds maxWait) {
    if (OnProcessMessages)
        OnProcessMessages();
    Messages.ProcessMessages(maxWait);
}

bool TFakeWindow::PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // handling a message, even with a limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ProcessMessages(std::chrono::milliseconds(20));
    }
    return true;
}

bool TFakeWindow::MemoHas(const std::string& line) const {
    return std::find(Memo.begin(), Memo.end(), line) != Memo.end();
}
