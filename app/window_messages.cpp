#include "app/window_messages.h"

#include <QCoreApplication>

namespace app {

void TWindowMessageTarget::PostStatusText(std::unique_ptr<std::string> text) {
    QCoreApplication::postEvent(FReceiver, new TStatusTextEvent(std::move(text)));
}

void TWindowMessageTarget::PostQueueDepth(int32_t depth) {
    QCoreApplication::postEvent(FReceiver, new TQueueDepthEvent(depth));
}

} // namespace app
