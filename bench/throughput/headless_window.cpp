#include "headless_window.h"

#include <algorithm>

void THeadlessWindow::AppendMemoLine(const std::string& line) {
    FMemo.push_back(line);
    FMemoTimes.push_back(std::chrono::steady_clock::now());
}

void THeadlessWindow::PostStatusText(std::unique_ptr<std::string> text) {
    Post({std::move(text), 0});
}

void THeadlessWindow::PostQueueDepth(int32_t depth) {
    Post({nullptr, depth});
}

void THeadlessWindow::Post(TPosted message) {
    bool wake;
    {
        std::lock_guard lock(FMutex);
        FQueue.push_back(std::move(message));
        wake = FWaiting;
        FWaiting = false;
    }
    // Posters include the time-critical acquisition thread: wake the main thread only when it
    // actually sleeps, not once per message.
    if (wake)
        FPosted.notify_one();
}

void THeadlessWindow::ProcessMessages(std::chrono::milliseconds maxWait) {
    std::vector<TPosted> batch;
    {
        std::unique_lock lock(FMutex);
        if (FQueue.empty()) {
            FWaiting = true;
            FPosted.wait_for(lock, maxWait, [&] { return !FQueue.empty(); });
            FWaiting = false;
        }
        batch.swap(FQueue);
    }
    for (TPosted& message : batch) {
        if (message.Text) {
            AppendMemoLine(*message.Text);
            continue;
        }
        ++FDepthMessages;
        FMaxDepth = std::max(FMaxDepth, message.Depth);
        if (RunControl)
            RunControl->QueueDepthChanged(message.Depth);
    }
}
