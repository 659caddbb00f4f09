#pragma once
// The program's one window: the settings of a run, Go and Stop, the log memo and the depth of
// the log queue. What Go and Stop do lives in acquisition::TRunControl, which reaches the
// window only through acquisition::IRunWindow.

#include "acquisition/run_window.h"
#include "app/radio_group.h"
#include "app/run_status_bar.h"
#include "app/window_messages.h"

#include <QMainWindow>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace acquisition {
class TRunControl;
}

// Shows a rejected setting to the user.
using TErrorPresenter = std::function<void(const QString& message)>;

class TMainForm : public QMainWindow, public acquisition::IRunWindow {
    Q_OBJECT

public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    QFrame* ControlPanel;
    QGroupBox* GroupBox1;
    QComboBox* DeviceCombo;
    app::TRadioGroup* RangeRadios;
    QFrame* Panel3;
    QCheckBox* DifferentialCheck;
    QLabel* Label3;
    QLineEdit* ChEdit;
    QLabel* Label1;
    QLineEdit* HzEdit;
    app::TRadioGroup* LogFormatRadios;
    QFrame* Panel2;
    QPushButton* GoButton;
    QPushButton* StopButton;
    QLabel* DepthLabel;
    QPlainTextEdit* LogMemo;
    // Under the client area, which keeps its size and layout: the window is that much taller.
    app::TRunStatusBar* StatusBar;

    void FormCreate();
    void DifferentialCheckClick();
    void GoButtonClick();
    void StopButtonClick();
    void WMStatusText(app::TStatusTextEvent& message);
    void WMQueueDepth(const app::TQueueDepthEvent& message);

    // A message box in the program; tests put a recorder in its place.
    void SetErrorPresenter(TErrorPresenter presenter) { FErrorPresenter = std::move(presenter); }
    acquisition::TRunControl& RunControl() { return *FRunControl; }
    // For a program ending without its display: ends a run in progress as Stop would, with no
    // message delivered to the window any more.
    void EndRunWithoutWindow();

    // The controls one by one, as ReadSettings reads them.
    int32_t DeviceIndex();
    int32_t RangeIndex();
    bool Differential();
    std::string ChannelText();
    std::string RateText();
    int32_t LogFormatIndex();
    // The selected board's name as the list shows it, without its "[i] " prefix; UTF-8.
    std::string DeviceName();

    // acquisition::IRunWindow
    acquisition::TWindowSettings ReadSettings() override;
    platform::HWND Handle() override { return FMessageTarget; }
    void AppendMemoLine(const std::string& line) override;
    void SetSettingsEnabled(bool enabled) override;
    void SetStopEnabled(bool enabled) override;
    bool StopEnabled() override;
    void ShowError(const std::string& message) override;
    void ProcessMessages(std::chrono::milliseconds maxWait) override;
    void CloseWindow() override;

protected:
    void customEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void SetFocusOrder();

    app::TWindowMessageTarget* FMessageTarget = app::TWindowMessageTarget::Create(this);
    std::unique_ptr<acquisition::TRunControl> FRunControl;
    TErrorPresenter FErrorPresenter;
    // Counts the window messages handled, so that ProcessMessages can tell whether any came.
    uint64_t FMessagesHandled = 0;
};

// The program's window, set by the program's entry.
extern TMainForm* MainForm;
