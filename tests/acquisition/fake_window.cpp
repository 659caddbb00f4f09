#include "fake_window.h"

#include <algorithm>

void TFakeWindow::PostStatusText(std::unique_ptr<std::string> text) {
    {
        std::lock_guard lock(FMutex);
        FQueue.push_back({true, std::move(text), 0});
    }
    FPosted.notify_all();
}

void TFakeWindow::PostQueueDepth(int32_t depth) {
    {
        std::lock_guard lock(FMutex);
        FQueue.push_back({false, nullptr, depth});
    }
    FPosted.notify_all();
}

void TFakeWindow::ProcessMessages(std::chrono::milliseconds maxWait) {
    if (OnProcessMessages)
        OnProcessMessages();
    std::size_t waiting;
    {
        std::unique_lock lock(FMutex);
        if (FQueue.empty())
            FPosted.wait_for(lock, maxWait, [&] { return !FQueue.empty(); });
        waiting = FQueue.size();
    }
    // One at a time, as the window's event loop takes them: a handler that handles messages
    // itself (Stop, nested in it) gets the ones still waiting, in order.
    for (; waiting > 0; --waiting) {
        TPosted message;
        {
            std::lock_guard lock(FMutex);
            if (FQueue.empty())
                return;
            message = std::move(FQueue.front());
            FQueue.pop_front();
        }
        if (message.IsText) {
            Memo.push_back(*message.Text);
            if (RunControl)
                RunControl->StatusTextShown();
        } else {
            Depths.push_back(message.Depth);
            if (RunControl)
                RunControl->QueueDepthChanged(message.Depth);
        }
    }
}

bool TFakeWindow::PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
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
