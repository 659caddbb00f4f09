#pragma once
// The program's one window: the settings of a run, Go and Stop, the log memo and the depth of
// the log queue. What Go and Stop do lives in acquisition::TRunControl, which reaches the
// window only through acquisition::IRunWindow.

#include "acquisition/run_window.h"
#include "app/radio_group.h"
#include "app/run_status_bar.h"
#include "app/window_messages.h"
#include "logging/run_description.h"

#include <QMainWindow>
#include <QTimer>

#include <QTimer>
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
namespace app {
class TWindowPort;
}

// Shows a rejected setting to the user.
using TErrorPresenter = std::function<void(const QString& message)>;
// Asks the user for a folder, starting at `current`; empty when cancelled.
using TFolderPicker = std::function<QString(const QString& current)>;
// The description dialog: the description taken, none when cancelled.
using TDescriptionEditor =
    std::function<std::optional<logging::TRunDescription>(const logging::TRunDescription& current)>;
// Starts the viewer with `arguments` in `folder`; returns why it could not be started (one memo
// line), empty when it was.
using TViewerLauncher = std::function<QString(const QStringList& arguments, const QString& folder)>;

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
    // In the status bar: the folder logs go to, which opens the folder dialog (Ctrl+O), and
    // the viewer following the run (F2).
    QPushButton* FolderButton;
    QPushButton* ViewButton;
    // The command port: off, on, or how many programs are connected; a click turns it on or
    // off, remembered for the next start.
    QPushButton* PortButton;
    // What the runs record (channels' names, units and scales; the session): the dialog.
    QPushButton* DescribeButton;
    // Markers: during a run Ctrl+M opens MarkerEdit, Enter marks the moment with its text, Esc
    // closes it; MarkerLabel tells the key, then the last marker made once it is on the disk.
    QLabel* MarkerLabel;
    QLineEdit* MarkerEdit;

    void FormCreate();
    void DifferentialCheckClick();
    void GoButtonClick();
    void StopButtonClick();
    void WMStatusText(app::TStatusTextEvent& message);
    void WMQueueDepth(const app::TQueueDepthEvent& message);

    // A message box in the program; tests put a recorder in its place.
    void SetErrorPresenter(TErrorPresenter presenter) { FErrorPresenter = std::move(presenter); }
    // A folder dialog and the viewer's start in the program; tests put recorders in their place.
    void SetFolderPicker(TFolderPicker picker) { FFolderPicker = std::move(picker); }
    void SetViewerLauncher(TViewerLauncher launcher) { FViewerLauncher = std::move(launcher); }
    void SetDescriptionEditor(TDescriptionEditor editor) { FDescriptionEditor = std::move(editor); }
    // Between runs: the description dialog; what it takes goes to the next runs and is
    // remembered for the next start.
    void EditRunDescription();

    // The log folder: the current directory, where runs write their logs.
    QString LogFolder() const;
    // Between runs: the folder dialog, then SetLogFolder with the choice.
    void ChooseLogFolder();
    // Makes `folder` the log folder and remembers it for the next start; a folder logs cannot
    // be written to is refused, the error presenter saying why. True when taken.
    bool SetLogFolder(const QString& folder);
    // The folder of the run under way, else of the last run, else the log folder.
    QString RunFolder() const;
    // Opens or closes the command port and remembers the choice for the next start.
    void TogglePort();
    app::TWindowPort& Port() { return *FPort; }
    // Starts the viewer on the run under way (following it), else on the last run's log, else
    // on the newest log in the log folder.
    void ViewRun();
    // During a run: opens the marker's text field.
    void OpenMarkerEdit();
    // Marks the run under way with the field's text and closes the field.
    void MarkerEditReturn();
    acquisition::TRunControl& RunControl() { return *FRunControl; }
    // Whether the run Go is about to start is expected to hold, as one memo line (empty: none);
    // called on a thread of its own while the window goes on drawing, never blocking Go. Set by
    // the program; left empty, Go starts the run at once.
    std::function<std::string(const acquisition::TWindowSettings& settings)> CheckBeforeGo;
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
    // The folder remembered from an earlier start, entered if it can still be used.
    void RestoreLogFolder();
    // The description remembered from an earlier start (what of it can be read).
    void RestoreRunDescription();
    void ShowLogFolder();
    void ShowMarkerHint();
    // Shows the last marker made once the run says it is on the disk (within milliseconds).
    void ConfirmMarker();

    app::TWindowMessageTarget* FMessageTarget = app::TWindowMessageTarget::Create(this);
    std::unique_ptr<acquisition::TRunControl> FRunControl;
    app::TWindowPort* FPort = nullptr;
    TErrorPresenter FErrorPresenter;
    TFolderPicker FFolderPicker;
    TViewerLauncher FViewerLauncher;
    TDescriptionEditor FDescriptionEditor;
    QString FRunFolder; // the log folder of the run under way or the last one
    // The last marker made, its number, and the look that waits for it to reach the disk.
    QString FMarkerText;
    std::size_t FMarkerNumber = 0;
    QTimer* FMarkerTimer = nullptr;
    // Counts the window messages handled, so that ProcessMessages can tell whether any came.
    uint64_t FMessagesHandled = 0;
    bool FChecking = false; // Go waits for the check before the run
};

// The program's window, set by the program's entry.
extern TMainForm* MainForm;
