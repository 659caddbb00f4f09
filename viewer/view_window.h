#pragma once
// The viewer's window: the lanes, a toolbar (whole file, follow, zoom, auto-scale), and a
// status line with the file's progress, its invalid words and gaps, a run that failed or was
// interrupted, and the cursor readout.
// A file that cannot be shown leaves a message in the window instead. Main thread only.

#include "logread/log_document.h"
#include "viewer/folder_watch.h"

#include <QMainWindow>

#include <QStringList>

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
    // Shows the newest log in `directory`, and moves on to the next run's log when one
    // appears there (unless the view was moved by hand and is not following), saying so.
    // Looks in the folder once here; later looks are the folder watch's, off this thread.
    // False when there was no log in it yet.
    bool FollowFolder(const QString& directory);
    void SetFollowSeconds(double seconds);
    // The message shown in place of the lanes, or empty.
    QString Message() const;
    const logread::TLogDocument* Document() const { return FDocument.get(); }

    TLanesWidget* Lanes;
    QLabel* MessageLabel;
    QLabel* FileLabel;
    QLabel* CountsLabel;
    QLabel* RunLabel;     // how the log's run ended, when it did not end as it should
    QLabel* ReadoutLabel; // below the lanes, as many lines as the channels need
    QLabel* NoticeLabel;
    QProgressBar* Progress;
    QAction* WholeFileAction;
    QAction* FollowAction;
    QAction* AutoScaleAction;

private:
    void ShowMessage(const QString& text);
    void Show(std::unique_ptr<logread::TLogDocument> document, const QString& path);
    void Tick();
    void LookedInFolder(const TFolderLook& look);
    void UpdateReadout(double sweep);
    void OpenDialog();

    std::unique_ptr<logread::TLogDocument> FDocument;
    QStackedWidget* FStack;
    QDoubleSpinBox* FSecondsBox;
    QTimer* FTimer;
    std::unique_ptr<TFolderWatch> FFolderWatch;
    QString FFolder;   // followed for new logs, or empty
    QStringList FLeft; // logs of the folder moved on from: never gone back to
    QString FRefused;  // a newest log that could not be opened yet, at FRefusedSize
    qint64 FRefusedSize = -1;
    uint64_t FLastBytes = 0;
    uint64_t FLastDone = 0;
    bool FLastComplete = false;
    uint64_t FLastMarkerChanges = 0;
    bool FUserMoved = false;
    double FCursorSweep = -1;
};
