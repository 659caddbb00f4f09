#pragma once
// The two notifications of the worker threads, carried to the window as posted Qt events whose
// types are the message numbers.

#include "platform/message_target.h"

#include <QEvent>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

// Posts to one receiver from any thread. Qt queues the events of one receiver in the order
// they were posted, and the lock here is held only across the post itself, so a worker never
// waits for the window to handle anything.
class TWindowMessageTarget final : public platform::TMessageTarget {
public:
    // Main thread. The target lives as long as the process: a worker that the program gave up
    // on while closing may still hold it after the window is gone.
    static TWindowMessageTarget* Create(QObject* receiver);
    // Main thread, before the receiver is destroyed: later posts are dropped.
    void Detach();

    // Any thread.
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

private:
    explicit TWindowMessageTarget(QObject* receiver) : FReceiver(receiver) {}
    void Post(QEvent* event);

    std::mutex FMutex;
    QObject* FReceiver; // null once detached
};

} // namespace app
