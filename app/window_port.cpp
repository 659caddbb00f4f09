/*
 * Feeds socket events and timer ticks to the command port on the window's event loop, and answers
 * the port's requests through the form's own controls and click handlers. SetOn creates the port
 * together with a notifier on its handle. Each wake of the notifier runs HandleEvents, which
 * starts the tick timer when an answer is left waiting; Tick stops it once none is. A null FPort
 * is what "off" means throughout.
 */
#include "app/window_port.h"

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "logging/log_format_codes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

namespace app {

namespace {

// How often a waiting marker's answer looks at the disk: as often as the marker label does.
constexpr int TickMs = 10;

} // namespace

TWindowPort::TWindowPort(TMainForm& form, QPushButton* button)
    : QObject(&form), FForm(form), FButton(button), FTick(new QTimer(this)) {
    FTick->setInterval(TickMs);
    connect(FTick, &QTimer::timeout, this, [this] { Tick(); });
    ShowState();
}

TWindowPort::~TWindowPort() = default;

bool TWindowPort::SetOn(bool on) {
    // Refusing here keeps the port and the notifier alive for HandleEvents, which uses both again
    // after the port's call returns, even if a click on the button was handled meanwhile.
    if (FPort && FPort->Handling())
        return false;
    if (!on) {
        FTick->stop();
        // The notifier watches the port's handle, so it goes before the port does.
        delete FNotifier;
        FNotifier = nullptr;
        FPort.reset();
        ShowState();
        return true;
    }
    if (FPort)
        return true;
    std::string line;
    // A failed open leaves FPort null, yet true is still returned below: the result says only that
    // the request was not refused, and IsOn tells whether the port is open.
    FPort = headless::TCommandPort::Open(Name, *this, line);
    FForm.AppendMemoLine(line);
    if (FPort) {
        FNotifier = new QSocketNotifier(FPort->Handle(), QSocketNotifier::Read, this);
        connect(FNotifier, &QSocketNotifier::activated, this, [this] { HandleEvents(); });
    }
    ShowState();
    return true;
}

void TWindowPort::HandleEvents() {
    // A command's Stop handles the window's events while it waits; the port's must wait for it.
    FNotifier->setEnabled(false);
    FPort->HandleEvents();
    FNotifier->setEnabled(true);
    // Checked after the port has run, since handling a command can leave an answer waiting; a
    // timer already active is not restarted.
    if (FPort->Waiting() && !FTick->isActive())
        FTick->start();
}

void TWindowPort::Tick() {
    if (!FPort) {
        FTick->stop();
        return;
    }
    FNotifier->setEnabled(false);
    FPort->Tick();
    FNotifier->setEnabled(true);
    if (!FPort->Waiting())
        FTick->stop();
}

void TWindowPort::MemoLine(const std::string& line) {
    if (FPort)
        FPort->MemoLine(line);
}

bool TWindowPort::TakesError(const std::string& message) {
    return FPort && FPort->TakesError(message);
}

void TWindowPort::ShowState() {
    const std::size_t clients = Clients();
    if (!FPort) {
        FButton->setText(QStringLiteral("Port off"));
        FButton->setToolTip(
            QStringLiteral("Let your own programs start, mark and stop runs (a socket only "
                           "you can open)"));
        return;
    }
    FButton->setText(clients == 0   ? QStringLiteral("Port on")
                     : clients == 1 ? QStringLiteral("1 program connected")
                                    : QStringLiteral("%1 programs connected").arg(clients));
    FButton->setToolTip(QString::fromStdString(FPort->Path()) +
                        QStringLiteral(" (click to close the port)"));
}

acquisition::TRunControl& TWindowPort::RunControl() {
    return FForm.RunControl();
}

acquisition::IRunWindow& TWindowPort::RunWindow() {
    return FForm;
}

bool TWindowPort::GoEnabled() {
    return FForm.GoButton->isEnabled();
}

void TWindowPort::ApplySettings(const headless::TPortSettings& settings) {
    // An unset field leaves its control as it was, so a command changes only what it names.
    if (settings.Board)
        FForm.DeviceCombo->setCurrentIndex(*settings.Board);
    if (settings.Range)
        FForm.RangeRadios->SetItemIndex(*settings.Range);
    // Before the channels: ticking the box changes the channel count of its own accord.
    if (settings.Differential)
        FForm.DifferentialCheck->setChecked(*settings.Differential);
    if (settings.ChannelText)
        FForm.ChEdit->setText(QString::fromStdString(*settings.ChannelText));
    if (settings.RateText)
        FForm.HzEdit->setText(QString::fromStdString(*settings.RateText));
    // The window's items: "Raw (.bin)", "All Channels (.csv)"; the port takes no other format.
    if (settings.LogFormat)
        FForm.LogFormatRadios->SetItemIndex(*settings.LogFormat == logging::lfRaw ? 0 : 1);
}

void TWindowPort::Go() {
    FForm.GoButtonClick();
}

void TWindowPort::Stop() {
    FForm.StopButtonClick();
}

std::string TWindowPort::LogFolder() {
    return FForm.LogFolder().toStdString();
}

std::string TWindowPort::RunFolder() {
    return FForm.RunFolder().toStdString();
}

// The count passed in is not used; ShowState asks the port itself, so the button's text has one
// source.
void TWindowPort::ClientsChanged(std::size_t) {
    ShowState();
}

} // namespace app
