/*
 * Shows one log at a time, with its lanes, status line and cursor readout, and can move on through
 * the logs of a folder. OpenLog, OpenDialog and the folder watch all lead to Show, which takes
 * ownership of the document, hands the lanes a raw pointer and starts the timer. Tick then polls
 * the document's status, while signals from the lanes drive UpdateReadout. The lanes have to be
 * given nullptr before FDocument is replaced or destroyed. FUserMoved decides whether growth or a
 * newer log may take over the view; Show clears it for each document.
 */
#include "viewer/view_window.h"

#include "logging/log_format.h"

#include "viewer/lanes_widget.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStringList>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Inserts commas from the right, so earlier insertions never shift the places still to come:
// 1234567 becomes 1234,567 at 4, then 1,234,567 at 1. Three digits or fewer skip the loop.
QString Grouped(uint64_t value) {
    QString text = QString::number(value);
    for (int at = text.size() - 3; at > 0; at -= 3)
        text.insert(at, ',');
    return text;
}

} // namespace

TViewWindow::TViewWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle("adlog-view");
    resize(1000, 700);

    FStack = new QStackedWidget(this);
    Lanes = new TLanesWidget(FStack);
    MessageLabel = new QLabel(FStack);
    MessageLabel->setAlignment(Qt::AlignCenter);
    MessageLabel->setWordWrap(true);
    MessageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FStack->addWidget(MessageLabel);
    FStack->addWidget(Lanes);
    // The readout wraps between channels, so that every channel shows at any width.
    ReadoutLabel = new QLabel(this);
    ReadoutLabel->setWordWrap(true);
    // Channel names come from files: a name that looks like markup is shown as it is.
    ReadoutLabel->setTextFormat(Qt::PlainText);
    ReadoutLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ReadoutLabel->setContentsMargins(6, 2, 6, 2);
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(FStack, 1);
    column->addWidget(ReadoutLabel);
    setCentralWidget(central);
    // Needs FStack and MessageLabel, so it comes after both are built.
    ShowMessage("No log open. Open one with File (Ctrl+O).");

    QToolBar* tools = addToolBar("View");
    tools->setMovable(false);
    QAction* open = tools->addAction("Open…", this, &TViewWindow::OpenDialog);
    open->setShortcut(QKeySequence::Open);
    // Moving the view by hand stops following, and a log that grows does not restart it.
    auto byHand = [this](auto move) {
        return [this, move] {
            FUserMoved = true;
            Lanes->SetFollowing(false);
            move();
        };
    };
    WholeFileAction =
        tools->addAction("Whole file", Lanes, byHand([this] { Lanes->ShowWholeFile(); }));
    WholeFileAction->setToolTip("Whole file (Home)");
    tools
        ->addAction("Zoom in", Lanes, byHand([this] {
                        // Zooms about the middle of the plot: with a left edge of 60 and a width
                        // of 800, the fixed point is x = 460.
                        Lanes->Zoom(2.0, Lanes->PlotLeft() + Lanes->PlotWidth() / 2.0);
                    }))
        ->setToolTip("Zoom in (+, wheel, or drag a range with the right button)");
    tools
        ->addAction("Zoom out", Lanes, byHand([this] {
                        Lanes->Zoom(0.5, Lanes->PlotLeft() + Lanes->PlotWidth() / 2.0);
                    }))
        ->setToolTip("Zoom out (-)");
    AutoScaleAction = tools->addAction("Auto-scale", Lanes, &TLanesWidget::AutoScaleAll);
    AutoScaleAction->setToolTip("Fit every lane to what is shown (A; double-click one lane; "
                                "Ctrl+wheel zooms a lane; 0 resets to full scale)");
    tools->addAction("Full scale", Lanes, &TLanesWidget::ResetScales);
    tools->addSeparator();
    // Runs on the action's triggered signal, which a click or shortcut emits but setChecked does
    // not. FollowingChanged can therefore update the check mark below without calling back into
    // SetFollowing.
    FollowAction = tools->addAction("Follow", Lanes, [this](bool on) { Lanes->SetFollowing(on); });
    FollowAction->setCheckable(true);
    FollowAction->setToolTip("Follow the end of a growing log (F)");
    auto* seconds = FSecondsBox = new QDoubleSpinBox(tools);
    seconds->setRange(0.01, 3600);
    seconds->setDecimals(2);
    seconds->setSuffix(" s");
    // Set before valueChanged is connected, so filling the box with the lanes' own value does not
    // send it back to them.
    seconds->setValue(Lanes->FollowSeconds());
    seconds->setToolTip("Seconds shown while following");
    tools->addWidget(seconds);
    connect(seconds, &QDoubleSpinBox::valueChanged, Lanes, &TLanesWidget::SetFollowSeconds);
    connect(Lanes, &TLanesWidget::FollowingChanged, FollowAction, &QAction::setChecked);
    connect(Lanes, &TLanesWidget::UserNavigated, this, [this] { FUserMoved = true; });
    connect(Lanes, &TLanesWidget::CursorMoved, this, &TViewWindow::UpdateReadout);
    // The values under a resting cursor are read again with the last sweep; after the cursor has
    // left, that sweep is negative and the old text stays.
    connect(Lanes, &TLanesWidget::ViewChanged, this, [this] { UpdateReadout(FCursorSweep); });

    FileLabel = new QLabel(this);
    CountsLabel = new QLabel(this);
    RunLabel = new QLabel(this);
    RunLabel->setStyleSheet("color: #b00000");
    NoticeLabel = new QLabel(this);
    Progress = new QProgressBar(this);
    // Steps of a thousandth, finer than the percentage shown: a value of 250 reads as 25%.
    Progress->setRange(0, 1000);
    Progress->setMaximumWidth(160);
    Progress->setFormat("summary %p%");
    Progress->hide();
    statusBar()->addWidget(NoticeLabel, 1);
    statusBar()->addPermanentWidget(RunLabel);
    statusBar()->addPermanentWidget(CountsLabel);
    statusBar()->addPermanentWidget(Progress);
    statusBar()->addPermanentWidget(FileLabel);

    // The document is polled: the builder thread never touches the window.
    FTimer = new QTimer(this);
    FTimer->setInterval(100);
    connect(FTimer, &QTimer::timeout, this, &TViewWindow::Tick);
    FFolderWatch =
        std::make_unique<TFolderWatch>([this](TFolderLook look) { LookedInFolder(look); });
}

TViewWindow::~TViewWindow() {
    // The watch's callback holds this window, so the watch goes first.
    FFolderWatch.reset();
    // FDocument is destroyed with the members, before QWidget deletes its children; without this
    // the lanes would outlive the document they point to.
    Lanes->SetDocument(nullptr);
}

// The box rounds to two decimals and clamps to its range, and passes that value on through
// valueChanged. The direct call comes second so that the lanes end with the exact figure: for
// 1.234 the box shows 1.23 and the lanes are given 1.234. It also covers a box whose value did not
// change and so sent no signal.
void TViewWindow::SetFollowSeconds(double seconds) {
    FSecondsBox->setValue(seconds);
    Lanes->SetFollowSeconds(seconds);
}

void TViewWindow::ShowMessage(const QString& text) {
    MessageLabel->setText(text);
    FStack->setCurrentWidget(MessageLabel);
}

QString TViewWindow::Message() const {
    return FStack->currentWidget() == MessageLabel ? MessageLabel->text() : QString();
}

// Lets go of the current log before trying the new one, so a failure leaves no document, a stopped
// timer and the error text in place of the lanes.
bool TViewWindow::OpenLog(const QString& path) {
    FTimer->stop();
    Lanes->SetDocument(nullptr);
    FDocument.reset();
    std::string error;
    std::unique_ptr<logread::TLogDocument> document =
        logread::TLogDocument::Open(path.toStdString(), error);
    if (!document) {
        setWindowTitle("adlog-view");
        ShowMessage(QString::fromStdString(error));
        FileLabel->clear();
        CountsLabel->clear();
        RunLabel->clear();
        Progress->hide();
        return false;
    }
    Show(std::move(document), path);
    return true;
}

// Takes an opened, non-null document. It detaches the lanes itself because LookedInFolder calls it
// while the previous log is still on show.
void TViewWindow::Show(std::unique_ptr<logread::TLogDocument> document, const QString& path) {
    FTimer->stop();
    Lanes->SetDocument(nullptr);
    FDocument = std::move(document);
    FDocument->Start(true);
    // Starting from the size on disk keeps Tick from taking bytes already there for growth: a
    // 4096-byte log counts as growing only once its status reports more than 4096.
    FLastBytes = static_cast<uint64_t>(std::max<qint64>(0, QFileInfo(path).size()));
    FUserMoved = false;
    FLastDone = 0;
    FLastComplete = false;
    FLastMarkerChanges = 0;
    const QString name = path.section('/', -1);
    setWindowTitle(name + " - adlog-view");
    const logread::TLogSettings& settings = FDocument->Settings();
    // Ten significant digits keep a rate such as 1000000 from being written as 1e+06.
    QString about =
        settings.RateHz ? QString::number(*settings.RateHz, 'g', 10) + " Hz" : "rate unknown";
    about += settings.FullScaleVolts ? QString(", ±%1 V").arg(*settings.FullScaleVolts)
                                     : QString(", counts");
    // Three cases: unknown adds nothing, otherwise the value inside picks the wording.
    if (settings.Differential)
        about += *settings.Differential ? ", differential" : ", single-ended";
    FileLabel->setText(about);
    FStack->setCurrentWidget(Lanes);
    Lanes->SetDocument(FDocument.get());
    Lanes->setFocus();
    // A negative sweep makes UpdateReadout return early, so the hint below survives view changes
    // until the cursor is over the lanes.
    FCursorSweep = -1;
    ReadoutLabel->setText("Point at the lanes to read every channel's value there.");
    // Fills the status line at once instead of after the first timer interval.
    Tick();
    FTimer->start();
}

// The result tells whether a log was found, not whether it could be shown: OpenLog may fail and
// this still returns true. Clearing FLeft lets logs left behind earlier be opened again.
bool TViewWindow::FollowFolder(const QString& directory) {
    FFolder = directory;
    FLeft.clear();
    const std::string newest = logread::NewestLog(directory.toStdString());
    if (newest.empty())
        ShowMessage(
            QString("No log in %1 yet: the next run's log shows when it starts.").arg(directory));
    else
        OpenLog(QString::fromStdString(newest));
    FFolderWatch->Watch(directory);
    return !newest.empty();
}

void TViewWindow::LookedInFolder(const TFolderLook& look) {
    // A look at a folder no longer followed, delivered late.
    if (FFolder.isEmpty() || look.Folder != FFolder)
        return;
    const QString& newest = look.Newest;
    const QString current = FDocument ? QString::fromStdString(FDocument->Path()) : QString();
    // Nothing to do for an empty folder, the log on show, or one already left. If run 2 replaced
    // run 1 and is then deleted, run 1 becomes the newest again but is in FLeft, so the view stays
    // put.
    if (newest.isEmpty() || newest == current || FLeft.contains(newest))
        return;
    const QString name = newest.section('/', -1);
    // A view the user moved stays on its log until they follow again.
    if (FDocument && FUserMoved && !Lanes->Following()) {
        NoticeLabel->setText(QString("A newer log is in the folder: %1 (F follows it)").arg(name));
        return;
    }
    // The logger creates a log before its first words: it is opened once it can be shown.
    const qint64 size = look.Size;
    // A refused log is tried again only when its size changes: refused at 0 bytes, it is skipped
    // while still 0 and retried at 64.
    if (newest == FRefused && size == FRefusedSize)
        return;
    std::string error;
    std::unique_ptr<logread::TLogDocument> document =
        logread::TLogDocument::Open(newest.toStdString(), error);
    // The current log is still on show here, since Show has not run; a refusal changes nothing the
    // user sees.
    if (!document) {
        FRefused = newest;
        FRefusedSize = size;
        return;
    }
    // `current` is a copy of the path, so it stays valid when Show destroys the old document.
    if (!current.isEmpty())
        FLeft << current;
    Show(std::move(document), newest);
    // Comes after Show, so that it applies to the new document.
    Lanes->SetFollowing(true);
    NoticeLabel->setText(QString("Moved on to the next run's log: %1").arg(name));
}

void TViewWindow::Tick() {
    if (!FDocument)
        return;
    const logread::TDocumentStatus status = FDocument->Status();
    const bool grew = status.FileBytes > FLastBytes;
    // A log that grows is followed until the user moves the view themselves.
    if (grew && !Lanes->Following() && !FUserMoved)
        Lanes->SetFollowing(true);
    // The mark never goes down, so a status with a smaller size cannot make the same bytes count
    // as growth later.
    FLastBytes = std::max(FLastBytes, status.FileBytes);
    // The size check also guards the division. With 250 of 1000 bytes done the bar gets 250, shown
    // as 25%.
    if (!status.SummaryComplete && status.FileBytes > 0) {
        Progress->setValue(static_cast<int>(1000.0 * status.BytesDone / status.FileBytes));
        Progress->show();
    } else {
        Progress->hide();
    }
    QString counts = QString("%1 invalid word%2, %3 gap%4")
                         .arg(Grouped(status.InvalidWords), status.InvalidWords == 1 ? "" : "s",
                              Grouped(status.Gaps), status.Gaps == 1 ? "" : "s");
    if (status.LostWords > 0)
        counts += QString(" (%1 words lost)").arg(Grouped(status.LostWords));
    if (!status.Note.empty())
        counts += " — " + QString::fromStdString(status.Note);
    CountsLabel->setText(counts);
    // Stays empty for any other standing, which clears the label left from an earlier tick or log.
    QString run;
    if (status.Standing == logread::TRunStanding::Interrupted)
        run = "Interrupted run: the program ended without ending it";
    else if (status.Standing == logread::TRunStanding::Failed)
        run = "Failed run: " + QString::fromStdString(status.StandingReason);
    RunLabel->setText(run);
    // Repaint only for new data or markers: an idle window costs nothing.
    if (status.BytesDone != FLastDone || status.SummaryComplete != FLastComplete ||
        status.MarkerChanges != FLastMarkerChanges) {
        FLastDone = status.BytesDone;
        FLastComplete = status.SummaryComplete;
        FLastMarkerChanges = status.MarkerChanges;
        Lanes->Refresh();
    }
}

// `sweep` is a fractional position on the sample axis, negative when there is no cursor. It is
// stored before the early returns so that ViewChanged repeats the latest state.
void TViewWindow::UpdateReadout(double sweep) {
    FCursorSweep = sweep;
    if (!FDocument) {
        ReadoutLabel->clear();
        return;
    }
    // The last reading stays when the cursor leaves, so the lanes keep their height.
    if (sweep < 0)
        return;
    // The sample drawn nearest to the cursor: sample k sits at sweep k on the axis.
    const uint64_t at = static_cast<uint64_t>(std::llround(sweep));
    const double rate = Lanes->RateHz();
    // Sample 1500 at 1000 Hz gives "t = 1.500000 s"; without a known rate the sample number stands
    // instead.
    QString text =
        rate > 0 ? QString("t = %1 s").arg(at / rate, 0, 'f', 6) : QString("sample %1").arg(at);
    const auto values = FDocument->ValuesAt(at);
    const auto voltsPerCount = FDocument->VoltsPerCount();
    // Each channel's text holds together (no-break spaces); the line wraps between them.
    const QChar space(0x00A0);
    // `values` is indexed by channel number, not by position in this list. The label shows that
    // number in hexadecimal, so channel 10 is ChA.
    for (unsigned channel : FDocument->Channels()) {
        const logging::TChannelInfo info = logread::ChannelInfoOf(FDocument->Settings(), channel);
        text += QString("   Ch%1").arg(QString::number(channel, 16).toUpper()) + space;
        if (!info.Name.empty())
            text += QString::fromStdString(info.Name).replace(' ', space) + space;
        // A channel without a value at this sample shows a dash. Otherwise the scale decides: with
        // 0.001 volts per count, 1500 counts in volts read 1.5000 V; with no scale the raw count
        // is shown.
        if (!values[channel])
            text += "—";
        else if (voltsPerCount && logread::InVolts(info))
            text += QString::number(*values[channel] * *voltsPerCount, 'f', 4) + space + "V";
        else if (voltsPerCount)
            // A scale may make any size of number: six significant digits, whatever it is.
            text += QString::number(logread::ValueInUnit(info, *values[channel], *voltsPerCount),
                                    'g', 6) +
                    space + QString::fromStdString(info.Unit).replace(' ', space);
        else
            text += QString::number(*values[channel]);
    }
    ReadoutLabel->setText(text);
}

void TViewWindow::OpenDialog() {
    // The file name endings of the formats the viewer shows.
    QStringList patterns;
    // The "*" takes the place of the suffix's first character, so a suffix "x.log" would give
    // "*.log". The empty check keeps size() - 1 from wrapping round.
    for (const logging::TLogFormatInfo& format : logging::LogFormats())
        if (!format.Suffix.empty() && format.ViewerShows)
            patterns << QLatin1Char('*') +
                            QString::fromUtf8(format.Suffix.data() + 1,
                                              static_cast<qsizetype>(format.Suffix.size() - 1));
    const QString path = QFileDialog::getOpenFileName(this, "Open a log", QString(),
                                                      "Logs (" + patterns.join(QLatin1Char(' ')) +
                                                          ");;All files (*)");
    // Cancelling returns an empty path and leaves the log and the followed folder as they were.
    if (path.isEmpty())
        return;
    // A log chosen by hand is shown until the user chooses again.
    FFolder.clear();
    // With FFolder already empty, a look still on its way is dropped by LookedInFolder and cannot
    // replace the chosen log.
    FFolderWatch->Watch(QString());
    NoticeLabel->clear();
    OpenLog(path);
}
