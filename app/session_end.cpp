#include "app/session_end.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QWidget>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace app {

namespace {

constexpr std::array<int, 3> EndSignals{SIGTERM, SIGINT, SIGHUP};

// The handler may only do what is safe in a signal handler: one write to a socket that the
// event loop watches. Both ends live as long as the process.
int SignalSockets[2] = {-1, -1};
struct sigaction EarlierActions[EndSignals.size()];
bool Installed[EndSignals.size()] = {};

void OnEndSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(SignalSockets[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TSessionEnd::TSessionEnd(QWidget& window) : FWindow(window) {
    if (SignalSockets[0] < 0 &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalSockets) != 0) {
        SignalSockets[0] = SignalSockets[1] = -1;
    }
    if (SignalSockets[0] >= 0) {
        FNotifier = new QSocketNotifier(SignalSockets[0], QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, [this] { SignalArrived(); });
        for (std::size_t i = 0; i < EndSignals.size(); ++i) {
            struct sigaction current {};
            if (sigaction(EndSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = OnEndSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            Installed[i] = sigaction(EndSignals[i], &action, &EarlierActions[i]) == 0;
        }
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TSessionEnd::~TSessionEnd() {
    QCoreApplication::instance()->removeNativeEventFilter(this);
    for (std::size_t i = 0; i < EndSignals.size(); ++i) {
        if (Installed[i])
            sigaction(EndSignals[i], &EarlierActions[i], nullptr);
        Installed[i] = false;
    }
}

void TSessionEnd::SignalArrived() {
    char bytes[64];
    while (read(SignalSockets[0], bytes, sizeof bytes) > 0) {
    }
    CloseWindowSoon();
}

bool TSessionEnd::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // A window destroyed by another client (xdotool windowclose, a killed window manager's
    // doing) gets no close request; without this the logger would write on, invisible.
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_DESTROY_NOTIFY)
        return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    if (FWindow.testAttribute(Qt::WA_WState_Created) &&
        destroyed->window == static_cast<xcb_window_t>(FWindow.winId()))
        CloseWindowSoon();
    return false;
}

void TSessionEnd::CloseWindowSoon() {
    // Queued: this may be reached inside Stop's wait, which handles events; the close then
    // comes when the loop is back at the top, or is put off by run control until the run
    // has ended. A second signal while closing adds nothing.
    if (FClosing)
        return;
    FClosing = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            FClosing = false;
            // A window closed at once (no run, or one Stop has ended) ends the program here,
            // also when the toolkit never saw it as shown; one whose close run control put off
            // ends it when run control closes it.
            if (FWindow.close())
                QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}

} // namespace app
