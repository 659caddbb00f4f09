#pragma once
// The window's command port (headless::TCommandPort): served on the window's own event loop,
// so that a command runs the window's own Go, Stop and markers on the main thread, as its
// buttons do. The status bar's PortButton turns it on and off and shows how many programs
// are connected.

#include "headless/command_port.h"

#include <QObject>

#include <memory>
#include <string>

class QPushButton;
class QSocketNotifier;
class QTimer;
class TMainForm;

namespace app {

class TWindowPort final : public QObject, public headless::IPortHost {
    Q_OBJECT

public:
    // The port's name: adlog.sock in the user's runtime folder.
    static constexpr char Name[] = "adlog";

    // Main thread. Off until SetOn.
    TWindowPort(TMainForm& form, QPushButton* button);
    ~TWindowPort() override;

    bool IsOn() const { return FPort != nullptr; }
    // Opens or closes the port; the memo says where it is or why it stays off. Not while a
    // command is under way (its Stop may handle a click on the button): false then.
    bool SetOn(bool on);
    std::size_t Clients() const { return FPort ? FPort->Clients() : 0; }

    // The window passes on what it shows (see headless::TPortCommands).
    void MemoLine(const std::string& line);
    bool TakesError(const std::string& message);

    // headless::IPortHost, main thread.
    acquisition::TRunControl& RunControl() override;
    acquisition::IRunWindow& RunWindow() override;
    bool GoEnabled() override;
    void ApplySettings(const headless::TPortSettings& settings) override;
    void Go() override;
    void Stop() override;
    std::string LogFolder() override;
    std::string RunFolder() override;
    void ClientsChanged(std::size_t clients) override;

private:
    void HandleEvents();
    void Tick();
    void ShowState();

    TMainForm& FForm;
    QPushButton* FButton;
    std::unique_ptr<headless::TCommandPort> FPort;
    QSocketNotifier* FNotifier = nullptr;
    // Looks for markers that have reached the disk while an answer waits for one.
    QTimer* FTick;
};

} // namespace app
