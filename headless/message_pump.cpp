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
    pollfd wake{FMailbox.WakeHandle(), POLLIN, 0};
    poll(&wake, 1,
         static_cast<int>(std::min<std::chrono::milliseconds::rep>(
             maxWait.count(), std::chrono::milliseconds::rep{1} << 30)));
    FMailbox.Drain(*this);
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
