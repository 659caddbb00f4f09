/*
 * Posts from the workers go straight into the mailbox. ProcessMessages drains it, and Drain calls
 * back into StatusText and QueueDepth, so the window and run control are reached only from the
 * draining thread.
 */
#include "headless/message_pump.h"

#include <poll.h>

#include <algorithm>

namespace headless {

void TMessagePump::PostStatusText(std::unique_ptr<std::string> text) {
    FMailbox.PostStatusText(std::move(text));
}

void TMessagePump::PostQueueDepth(int32_t depth) {
    FMailbox.PostQueueDepth(depth);
}

void TMessagePump::ProcessMessages(std::chrono::milliseconds maxWait) {
    if (FMailbox.Drain(*this) != 0 || maxWait.count() <= 0)
        return;
    // While the mailbox's clock runs, posts do not wake us: look every drain period.
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        // Rounded up: 0.3 ms left polls for 1 ms, where 0 would spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        const auto wait =
            FMailbox.ClockRunning() ? std::min(left, platform::TMailbox::DrainPeriod) : left;
        pollfd wake{FMailbox.WakeHandle(), POLLIN, 0};
        // The result is not needed: after a wake, a timeout or a signal the loop drains and
        // measures the time left again, so a wait cut to 2^30 ms simply continues.
        poll(&wake, 1,
             static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                 wait.count(), std::chrono::milliseconds::rep{1} << 30)));
        if (FMailbox.Drain(*this) != 0)
            return;
    }
}

void TMessagePump::StatusText(std::unique_ptr<std::string> text) {
    FWindow.AppendMemoLine(text ? *text : std::string());
    if (RunControl)
        RunControl->StatusTextShown();
}

void TMessagePump::QueueDepth(int32_t depth) {
    if (OnDepth)
        OnDepth(depth);
    if (RunControl)
        RunControl->QueueDepthChanged(depth);
}

} // namespace headless
