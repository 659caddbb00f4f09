#pragma once
// The two notifications of the worker threads, carried to the window as posted Qt events whose
// types are the message numbers.

#include "platform/message_target.h"

#include <QEvent>

#include <cstdint>
#include <memory>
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
// they were posted, and posting only takes the receiver's queue lock briefly, so a worker
// never waits for the window to handle anything.
class TWindowMessageTarget final : public platform::TMessageTarget {
public:
    explicit TWindowMessageTarget(QObject* receiver) : FReceiver(receiver) {}

    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

private:
    QObject* FReceiver; // outlives every run that can post to it
};

} // namespace app
