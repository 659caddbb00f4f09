#include "viewer/view_window.h"

#include "logging/log_format.h"

#include "viewer/lanes_widget.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <cmath>

namespace {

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
    setCentralWidget(FStack);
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
    FollowAction = tools->addAction("Follow", Lanes, [this](bool on) { Lanes->SetFollowing(on); });
    FollowAction->setCheckable(true);
    FollowAction->setToolTip("Follow the end of a growing log (F)");
    auto* seconds = FSecondsBox = new QDoubleSpinBox(tools);
    seconds->setRange(0.01, 3600);
    seconds->setDecimals(2);
    seconds->setSuffix(" s");
    seconds->setValue(Lanes->FollowSeconds());
    seconds->setToolTip("Seconds shown while following");
    tools->addWidget(seconds);
    connect(seconds, &QDoubleSpinBox::valueChanged, Lanes, &TLanesWidget::SetFollowSeconds);
    connect(Lanes, &TLanesWidget::FollowingChanged, FollowAction, &QAction::setChecked);
    connect(Lanes, &TLanesWidget::UserNavigated, this, [this] { FUserMoved = true; });
    connect(Lanes, &TLanesWidget::CursorMoved, this, &TViewWindow::UpdateReadout);
    connect(Lanes, &TLanesWidget::ViewChanged, this, [this] { UpdateReadout(FCursorSweep); });

    FileLabel = new QLabel(this);
    CountsLabel = new QLabel(this);
    ReadoutLabel = new QLabel(this);
    Progress = new QProgressBar(this);
    Progress->setRange(0, 1000);
    Progress->setMaximumWidth(160);
    Progress->setFormat("summary %p%");
    Progress->hide();
    statusBar()->addWidget(ReadoutLabel, 1);
    statusBar()->addPermanentWidget(CountsLabel);
    statusBar()->addPermanentWidget(Progress);
    statusBar()->addPermanentWidget(FileLabel);

    // The document is polled: the builder thread never touches the window.
    FTimer = new QTimer(this);
    FTimer->setInterval(100);
    connect(FTimer, &QTimer::timeout, this, &TViewWindow::Tick);
}

TViewWindow::~TViewWindow() {
    Lanes->SetDocument(nullptr);
}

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

bool TViewWindow::OpenLog(const QString& path) {
    FTimer->stop();
    Lanes->SetDocument(nullptr);
    FDocument.reset();
    std::string error;
    FDocument = logread::TLogDocument::Open(path.toStdString(), error);
    if (!FDocument) {
        setWindowTitle("adlog-view");
        ShowMessage(QString::fromStdString(error));
        FileLabel->clear();
        CountsLabel->clear();
        Progress->hide();
        return false;
    }
    FDocument->Start(true);
    FLastBytes = static_cast<uint64_t>(std::max<qint64>(0, QFileInfo(path).size()));
    FUserMoved = false;
    FLastDone = 0;
    FLastComplete = false;
    const QString name = path.section('/', -1);
    setWindowTitle(name + " - adlog-view");
    const logread::TLogSettings& settings = FDocument->Settings();
    QString about =
        settings.RateHz ? QString::number(*settings.RateHz, 'g', 10) + " Hz" : "rate unknown";
    about += settings.FullScaleVolts ? QString(", ±%1 V").arg(*settings.FullScaleVolts)
                                     : QString(", counts");
    if (settings.Differential)
        about += *settings.Differential ? ", differential" : ", single-ended";
    FileLabel->setText(about);
    FStack->setCurrentWidget(Lanes);
    Lanes->SetDocument(FDocument.get());
    Lanes->setFocus();
    Tick();
    FTimer->start();
    return true;
}

void TViewWindow::Tick() {
    if (!FDocument)
        return;
    const logread::TDocumentStatus status = FDocument->Status();
    const bool grew = status.FileBytes > FLastBytes;
    // A log that grows is followed until the user moves the view themselves.
    if (grew && !Lanes->Following() && !FUserMoved)
        Lanes->SetFollowing(true);
    FLastBytes = std::max(FLastBytes, status.FileBytes);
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
    // Repaint only for new data: an idle window costs nothing.
    if (status.BytesDone != FLastDone || status.SummaryComplete != FLastComplete) {
        FLastDone = status.BytesDone;
        FLastComplete = status.SummaryComplete;
        Lanes->Refresh();
    }
}

void TViewWindow::UpdateReadout(double sweep) {
    FCursorSweep = sweep;
    if (!FDocument || sweep < 0) {
        ReadoutLabel->clear();
        return;
    }
    const uint64_t at = static_cast<uint64_t>(sweep);
    const double rate = Lanes->RateHz();
    QString text =
        rate > 0 ? QString("t = %1 s").arg(at / rate, 0, 'f', 6) : QString("sample %1").arg(at);
    const auto values = FDocument->ValuesAt(at);
    const auto voltsPerCount = FDocument->VoltsPerCount();
    for (unsigned channel : FDocument->Channels()) {
        text += QString("   Ch%1 ").arg(QString::number(channel, 16).toUpper());
        if (!values[channel])
            text += "—";
        else if (voltsPerCount)
            text += QString::number(*values[channel] * *voltsPerCount, 'f', 4) + " V";
        else
            text += QString::number(*values[channel]);
    }
    ReadoutLabel->setText(text);
}

void TViewWindow::OpenDialog() {
    // The file name endings of the formats the viewer shows (all but Clear All text).
    QStringList patterns;
    for (const logging::TLogFormatInfo& format : logging::LogFormats())
        if (!format.Suffix.empty() && format.Code != logging::lfClearAllText)
            patterns << QLatin1Char('*') +
                            QString::fromUtf8(format.Suffix.data() + 1,
                                              static_cast<qsizetype>(format.Suffix.size() - 1));
    const QString path = QFileDialog::getOpenFileName(
        this, "Open a log", QString(),
        "Logs (" + patterns.join(QLatin1Char(' ')) + ");;All files (*)");
    if (!path.isEmpty())
        OpenLog(path);
}
