/*
 * Carries posts from worker threads to a Qt object on the main thread. Posts only enter FMailbox;
 * its wake descriptor or the drain timer then triggers DeliverWaiting, which drains the mailbox
 * back into StatusText and QueueDepth, and these send the events. After each drain the timer is
 * matched to the mailbox's clock.
 */
#include "app/window_messages.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <vector>

namespace app {

TWindowMessageTarget* TWindowMessageTarget::Create(QObject* receiver) {
    // Never freed, and reachable to the end, also while static objects are destroyed.
    static auto* targets = new std::vector<std::unique_ptr<TWindowMessageTarget>>;
    // The constructor is private, out of make_unique's reach. The vector holds pointers, so its
    // growth never moves a target already handed out.
    targets->push_back(std::unique_ptr<TWindowMessageTarget>(new TWindowMessageTarget(receiver)));
    return targets->back().get();
}

TWindowMessageTarget::TWindowMessageTarget(QObject* receiver)
    : FReceiver(receiver),
      FNotifier(new QSocketNotifier(FMailbox.WakeHandle(), QSocketNotifier::Read)),
      FDrainTimer(new QTimer) {
    QObject::connect(FNotifier, &QSocketNotifier::activated, [this] { DeliverWaiting(); });
    FDrainTimer->setTimerType(Qt::PreciseTimer);
    FDrainTimer->setInterval(platform::TMailbox::DrainPeriod);
    QObject::connect(FDrainTimer, &QTimer::timeout, [this] { DeliverWaiting(); });
}

// Clears FReceiver first, so a drain still in progress drops its remaining messages.
void TWindowMessageTarget::Detach() {
    FReceiver = nullptr;
    FMailbox.Close();
    delete FNotifier;
    FNotifier = nullptr;
    delete FDrainTimer;
    FDrainTimer = nullptr;
}

void TWindowMessageTarget::PostStatusText(std::unique_ptr<std::string> text) {
    FMailbox.PostStatusText(std::move(text));
}

void TWindowMessageTarget::PostQueueDepth(int32_t depth) {
    FMailbox.PostQueueDepth(depth);
}

std::size_t TWindowMessageTarget::DeliverWaiting() {
    if (!FReceiver)
        return 0;
    const std::size_t handed = FMailbox.Drain(*this);
    // A handler may have detached the window meanwhile (closing ends the run inside it).
    FollowClock();
    return handed;
}

void TWindowMessageTarget::HoldClock(bool hold) {
    if (!FReceiver)
        return;
    FMailbox.HoldClock(hold);
    FollowClock();
}

void TWindowMessageTarget::FollowClock() {
    if (!FDrainTimer)
        return;
    // Starting an active timer would begin its interval anew and put off the next drain.
    if (!FMailbox.ClockRunning())
        FDrainTimer->stop();
    else if (!FDrainTimer->isActive())
        FDrainTimer->start();
}

void TWindowMessageTarget::StatusText(std::unique_ptr<std::string> text) {
    // sendEvent returns after the receiver has handled the event, so it can live on the stack;
    // text not moved out dies with it.
    TStatusTextEvent event(std::move(text));
    if (FReceiver)
        QCoreApplication::sendEvent(FReceiver, &event);
}

void TWindowMessageTarget::QueueDepth(int32_t depth) {
    TQueueDepthEvent event(depth);
    if (FReceiver)
        QCoreApplication::sendEvent(FReceiver, &event);
}

} // namespace app
