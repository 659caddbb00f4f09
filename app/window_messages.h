#pragma once
// The two notifications of the worker threads, carried to the window through a lock-free
// mailbox and handed to it on the main thread as Qt events whose types are the message numbers.

#include "platform/mailbox.h"
#include "platform/message_target.h"

#include <QEvent>

#include <cstdint>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace app {

constexpr QEvent::Type StatusTextEventType = static_cast<QEvent::Type>(platform::WM_STATUSTEXT);
constexpr QEvent::Type QueueDepthEventType = static_cast<QEvent::Type>(platform::WM_QUEUEDEPTH);
static_assert(StatusTextEventType >= QEvent::User && StatusTextEventType <= QEvent::MaxUser);
static_assert(QueueDepthEventType >= QEvent::User && QueueDepthEventType <= QEvent::MaxUser);

class TStatusTextEvent : public QEvent {
public:
    explicit TStatusTextEvent(std::unique_ptr<std::string> text)
        : QEvent(StatusTextEventType), Text(std::move(text)) {}
    std::unique_ptr<std::string> Text; // may be null: an empty line
};

class TQueueDepthEvent : public QEvent {
public:
    explicit TQueueDepthEvent(int32_t depth) : QEvent(QueueDepthEventType), Depth(depth) {}
    int32_t Depth;
};

// Posts to one receiver from any thread. Posts go into a lock-free mailbox (no lock, no
// allocation for a depth), so a worker never waits for the main thread, not even for Qt's
// event queue. While messages come, the main thread drains the mailbox on a timer at display
// rate and no post wakes it; once they have stopped for a while, the first post of a batch
// wakes it through the mailbox's descriptor. Every waiting message goes, in order, to the
// receiver's customEvent.
class TWindowMessageTarget final : public platform::TMessageTarget,
                                   private platform::TMailboxReceiver {
public:
    // Main thread. The target lives as long as the process: a worker that the program gave up
    // on while closing may still hold it after the window is gone.
    static TWindowMessageTarget* Create(QObject* receiver);
    // Main thread, before the receiver is destroyed: later posts are dropped.
    void Detach();

    // Any thread; never blocks, never takes a lock.
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    // Main thread: hands the receiver what is waiting now, without waiting for the event loop,
    // and runs or rests the drain timer as the mailbox asks. Returns how many it handed over.
    std::size_t DeliverWaiting();
    // Main thread: holds the mailbox's clock, and the drain timer with it, while a run goes
    // (TMailbox::HoldClock).
    void HoldClock(bool hold);

private:
    explicit TWindowMessageTarget(QObject* receiver);
    void FollowClock(); // runs or rests the drain timer as the mailbox's clock does
    // platform::TMailboxReceiver, main thread.
    void StatusText(std::unique_ptr<std::string> text) override;
    void QueueDepth(int32_t depth) override;

    platform::TMailbox FMailbox;
    QObject* FReceiver;                   // main thread only; null once detached
    QSocketNotifier* FNotifier = nullptr; // main thread only
    QTimer* FDrainTimer = nullptr;        // main thread only
};

} // namespace app
