#include "headless/message_pump.h"

namespace headless {

void TMessagePump::PostStatusText(std::unique_ptr<std::string> text) {
    if (text)
        Post({std::move(text), 0});
}

void TMessagePump::PostQueueDepth(int32_t depth) {
    Post({nullptr, depth});
}

void TMessagePump::Post(TPosted message) {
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

void TMessagePump::ProcessMessages(std::chrono::milliseconds maxWait) {
    std::size_t waiting;
    {
        std::unique_lock lock(FMutex);
        if (FQueue.empty()) {
            FWaiting = true;
            FPosted.wait_for(lock, maxWait, [&] { return !FQueue.empty(); });
            FWaiting = false;
        }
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
        if (message.Text) {
            FWindow.AppendMemoLine(*message.Text);
            if (RunControl)
                RunControl->StatusTextShown();
            continue;
        }
        if (OnDepth)
            OnDepth(message.Depth);
        if (RunControl)
            RunControl->QueueDepthChanged(message.Depth);
    }
}

} // namespace headless
