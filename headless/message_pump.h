#pragma once
// The worker threads' messages for a window without a screen: posted from any thread, handled
// on the main thread when run control (or the owner) asks the window to handle its messages,
// exactly as the program's window handles them. A status text becomes a memo line and run
// control hears it was shown (a dead run ends); a depth goes to the window's depth handler and
// then to run control, whose automatic halt may run a whole Stop from inside it.

#include "acquisition/run_control.h"
#include "acquisition/run_window.h"
#include "platform/mailbox.h"
#include "platform/message_target.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace headless {

class TMessagePump final : public platform::TMessageTarget, private platform::TMailboxReceiver {
public:
    // Main thread. Status texts go to `window`'s AppendMemoLine.
    explicit TMessagePump(acquisition::IRunWindow& window) : FWindow(window) {}
    TMessagePump(const TMessagePump&) = delete;
    TMessagePump& operator=(const TMessagePump&) = delete;

    // Main thread, set before Go. Called for each depth before run control sees it (the
    // window's depth label).
    std::function<void(int32_t)> OnDepth;
    // Main thread, set before Go. Told of every status line shown and every depth (after
    // OnDepth), as the program's window tells it.
    acquisition::TRunControl* RunControl = nullptr;

    // Any thread, as the program's window: through a lock-free mailbox, never a wait for the
    // main thread. Messages of one poster are handled in the order posted.
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    // Main thread. Handles every message waiting; when none is waiting, first waits up to
    // `maxWait` for one, looking every TMailbox::DrainPeriod while the mailbox's clock runs.
    // Reentrant: a handler may call it again (the halt's Stop does).
    void ProcessMessages(std::chrono::milliseconds maxWait);

    // Main thread: readable while messages wait and the clock rests, for an owner that waits
    // on other files too (poll it with them, no longer than DrainPeriod while ClockRunning,
    // then ProcessMessages with no wait).
    int WakeHandle() const { return FMailbox.WakeHandle(); }
    bool ClockRunning() const { return FMailbox.ClockRunning(); }
    // Main thread: the mailbox's clock held while a run goes (TMailbox::HoldClock).
    void HoldClock(bool hold) { FMailbox.HoldClock(hold); }

    // Any thread: posts that found the mailbox full and allocated.
    std::size_t Overflows() const { return FMailbox.Overflows(); }

private:
    // platform::TMailboxReceiver, main thread.
    void StatusText(std::unique_ptr<std::string> text) override;
    void QueueDepth(int32_t depth) override;

    acquisition::IRunWindow& FWindow;
    platform::TMailbox FMailbox;
};

} // namespace headless
