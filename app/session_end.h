#pragma once
// Ways the program can be told to end besides the window's own close: the signals of a logout,
// a shutdown or Ctrl+C in the terminal, and the window destroyed under it. Each ends the
// program as closing the window does, so a run in progress goes through Stop first and its
// log is complete.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <memory>

class QSocketNotifier;
class QWidget;

namespace app {

class TSessionEnd final : public QObject, public QAbstractNativeEventFilter {
public:
    // Main thread, once, after the application object exists: catches SIGTERM, SIGINT and
    // SIGHUP (each one not ignored when the program started, so nohup keeps working) and
    // watches `window`'s native window. Either closes `window`, from the event loop.
    explicit TSessionEnd(QWidget& window);
    ~TSessionEnd() override; // the signals back to their earlier handlers

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void SignalArrived();
    void CloseWindowSoon();

    QWidget& FWindow;
    QSocketNotifier* FNotifier = nullptr;
    bool FClosing = false;
};

} // namespace app
