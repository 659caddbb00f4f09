#include "headless_window.h"

#include <poll.h>

#include <algorithm>

void THeadlessWindow::AppendMemoLine(const std::string& line) {
    FMemo.push_back(line);
    FMemoTimes.push_back(std::chrono::steady_clock::now());
}

void THeadlessWindow::PostStatusText(std::unique_ptr<std::string> text) {
    FMailbox.PostStatusText(std::move(text));
}

void THeadlessWindow::PostQueueDepth(int32_t depth) {
    FMailbox.PostQueueDepth(depth);
}

void THeadlessWindow::ProcessMessages(std::chrono::milliseconds maxWait) {
    if (FMailbox.Drain(*this) != 0 || maxWait.count() <= 0)
        return;
    pollfd wake{FMailbox.WakeHandle(), POLLIN, 0};
    poll(&wake, 1,
         static_cast<int>(std::min<std::chrono::milliseconds::rep>(
             maxWait.count(), std::chrono::milliseconds::rep{1} << 30)));
    FMailbox.Drain(*this);
}

void THeadlessWindow::StatusText(std::unique_ptr<std::string> text) {
    AppendMemoLine(text ? *text : std::string());
}

void THeadlessWindow::QueueDepth(int32_t depth) {
    ++FDepthMessages;
    FMaxDepth = std::max(FMaxDepth, depth);
    if (RunControl)
        RunControl->QueueDepthChanged(depth);
}
