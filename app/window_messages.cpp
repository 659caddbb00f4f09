#include "app/window_messages.h"

#include <QCoreApplication>

#include <vector>

namespace app {

TWindowMessageTarget* TWindowMessageTarget::Create(QObject* receiver) {
    // Never freed, and reachable to the end, also while static objects are destroyed.
    static auto* targets = new std::vector<std::unique_ptr<TWindowMessageTarget>>;
    targets->push_back(std::unique_ptr<TWindowMessageTarget>(new TWindowMessageTarget(receiver)));
    return targets->back().get();
}

void TWindowMessageTarget::Detach() {
    std::lock_guard lock(FMutex);
    FReceiver = nullptr;
}

void TWindowMessageTarget::PostStatusText(std::unique_ptr<std::string> text) {
    Post(new TStatusTextEvent(std::move(text)));
}

void TWindowMessageTarget::PostQueueDepth(int32_t depth) {
    Post(new TQueueDepthEvent(depth));
}

void TWindowMessageTarget::Post(QEvent* event) {
    std::unique_lock lock(FMutex);
    if (FReceiver) {
        QCoreApplication::postEvent(FReceiver, event);
        return;
    }
    lock.unlock();
    delete event;
}

} // namespace app
