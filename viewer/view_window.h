#pragma once
// The viewer's window: the lanes, a toolbar (whole file, follow, zoom, auto-scale), and a
// status line with the file's progress, its invalid words and gaps, and the cursor readout.
// A file that cannot be shown leaves a message in the window instead. Main thread only.

#include "logread/log_document.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;
class TLanesWidget;

class TViewWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit TViewWindow(QWidget* parent = nullptr);
    ~TViewWindow() override;

    // Opens `path` (read-only) and shows it; on failure the window shows why. True on success.
    bool OpenLog(const QString& path);
    void SetFollowSeconds(double seconds);
    // The message shown in place of the lanes, or empty.
    QString Message() const;
    const logread::TLogDocument* Document() const { return FDocument.get(); }

    TLanesWidget* Lanes;
    QLabel* MessageLabel;
    QLabel* FileLabel;
    QLabel* CountsLabel;
    QLabel* ReadoutLabel;
    QProgressBar* Progress;
    QAction* WholeFileAction;
    QAction* FollowAction;
    QAction* AutoScaleAction;

private:
    void ShowMessage(const QString& text);
    void Tick();
    void UpdateReadout(double sweep);
    void OpenDialog();

    std::unique_ptr<logread::TLogDocument> FDocument;
    QStackedWidget* FStack;
    QDoubleSpinBox* FSecondsBox;
    QTimer* FTimer;
    uint64_t FLastBytes = 0;
    uint64_t FLastDone = 0;
    bool FLastComplete = false;
    bool FUserMoved = false;
    double FCursorSweep = -1;
};
