#include "app/MainUnit.h"

#include "acquisition/board_list.h"
#include "acquisition/log_folder.h"
#include "acquisition/run_control.h"
#include "app/cp1252.h"
#include "app/run_description_dialog.h"
#include "app/viewer_launch.h"
#include "app/window_port.h"
#include "board/input_ranges.h"
#include "logging/log_folder_setting.h"
#include "logging/log_format_codes.h"
#include "platform/convert.h"
#include "platform/cp1252.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <future>

TMainForm* MainForm = nullptr;

namespace {

// The width of the control column; the memo takes the rest of the window.
constexpr int ColumnWidth = 212;

QFrame* NewPanel(QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(QFrame::NoFrame);
    return panel;
}

QLabel* NewCentredLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QSettings LogFolderSettings() {
    return QSettings(QString::fromLatin1(logging::LogFolderSettingsOrganization),
                     QString::fromLatin1(logging::LogFolderSettingsApplication));
}

// Whether the command port is on, in the same settings as the log folder; absent: off.
constexpr char CommandPortSettingsKey[] = "CommandPort";

} // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("A/D Logging Demo"));
    CreateControls();
    SetFocusOrder();
    // The window opens with the focus on the first control of the order, not the memo, so that
    // Enter presses Go at once.
    DeviceCombo->setFocus();
    FErrorPresenter = [this](const QString& message) {
        QMessageBox::critical(this, QApplication::applicationDisplayName(), message);
    };
    FFolderPicker = [this](const QString& current) {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Log folder"), current);
    };
    FViewerLauncher = [](const QStringList& arguments, const QString& folder) {
        return app::StartViewer(QCoreApplication::applicationDirPath(),
                                qEnvironmentVariable("PATH"), arguments, folder);
    };
    FDescriptionEditor =
        [this](const logging::TRunDescription& current) -> std::optional<logging::TRunDescription> {
        app::TRunDescriptionDialog dialog(current, this);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.Description();
    };
    FRunControl = std::make_unique<acquisition::TRunControl>(*this);
    // A slow network disk may want a wider power-loss window than the default.
    bool isNumber = false;
    const double flushSeconds = LogFolderSettings()
                                    .value(QString::fromLatin1(logging::FlushSecondsSettingsKey))
                                    .toDouble(&isNumber);
    if (isNumber && flushSeconds >= 0.01 && flushSeconds <= 3600)
        FRunControl->FlushPeriod = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(flushSeconds));
    // Other programs of a lab's rig follow the runs live; Go says where, or why not.
    FRunControl->StreamEndpoint = LogFolderSettings()
                                      .value(QString::fromLatin1(logging::StreamSettingsKey))
                                      .toString()
                                      .toStdString();
    FormCreate();
    RestoreLogFolder();
    RestoreRunDescription();
    FPort = new app::TWindowPort(*this, PortButton);
    if (LogFolderSettings().value(QString::fromLatin1(CommandPortSettingsKey)).toBool())
        FPort->SetOn(true);
}

TMainForm::~TMainForm() {
    // No command may come while run control ends a run, handling the window's events.
    delete FPort;
    FPort = nullptr;
    // Run control may still end a run, and that needs the controls.
    FRunControl.reset();
    FMessageTarget->Detach();
}

void TMainForm::CreateControls() {
    QFont windowFont = font();
    windowFont.setPixelSize(11);
    setFont(windowFont);

    auto* clientArea = new QWidget(this);
    setCentralWidget(clientArea);
    auto* clientLayout = new QHBoxLayout(clientArea);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);

    LogMemo = new QPlainTextEdit(clientArea);
    LogMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LogMemo->setMinimumWidth(0);
    // Tab moves on to the next control here too, rather than typing a tab.
    LogMemo->setTabChangesFocus(true);

    ControlPanel = NewPanel(clientArea);
    ControlPanel->setFixedWidth(ColumnWidth);

    clientLayout->addWidget(LogMemo, 1);
    clientLayout->addWidget(ControlPanel, 0);

    // The column's width never changes, so its contents are placed once.
    GroupBox1 = new QGroupBox(QStringLiteral("Device"), ControlPanel);
    GroupBox1->setGeometry(0, 0, ColumnWidth, 38);
    DeviceCombo = new QComboBox(GroupBox1);
    DeviceCombo->setEditable(false);
    DeviceCombo->setGeometry(8, 14, 201, 21);

    QStringList rangeItems;
    for (const board::TInputRange& range : board::InputRanges)
        rangeItems.append(
            QString::fromUtf8(range.Text.data(), static_cast<qsizetype>(range.Text.size())));
    RangeRadios = new app::TRadioGroup(QStringLiteral("Range"), rangeItems, ControlPanel);
    RangeRadios->setGeometry(0, 38, ColumnWidth, 112);
    RangeRadios->SetItemIndex(1);

    Panel3 = NewPanel(ControlPanel);
    Panel3->setGeometry(0, 150, ColumnWidth, 96);
    DifferentialCheck = new QCheckBox(QStringLiteral("Differential"), Panel3);
    DifferentialCheck->setGeometry(8, 0, 196, 16);
    Label3 = NewCentredLabel(QStringLiteral("Channels"), Panel3);
    Label3->setGeometry(0, 16, 212, 17);
    ChEdit = new QLineEdit(QStringLiteral("16"), Panel3);
    ChEdit->setGeometry(8, 32, 196, 21);
    Label1 = NewCentredLabel(QStringLiteral("Speed per channel (Hz)"), Panel3);
    Label1->setGeometry(0, 56, 212, 17);
    HzEdit = new QLineEdit(QStringLiteral("62500"), Panel3);
    HzEdit->setGeometry(8, 72, 196, 21);

    LogFormatRadios = new app::TRadioGroup(
        QStringLiteral("Log Format"),
        {QStringLiteral("Raw (.bin)"), QStringLiteral("All Channels (.csv)")}, ControlPanel);
    LogFormatRadios->setGeometry(0, 246, ColumnWidth, 51);
    LogFormatRadios->SetItemIndex(1);

    Panel2 = NewPanel(ControlPanel);
    Panel2->setGeometry(0, 297, ColumnWidth, 70);
    GoButton = new QPushButton(QStringLiteral("&Go"), Panel2);
    GoButton->setGeometry(8, 8, 120, 24);
    StopButton = new QPushButton(QStringLiteral("&Stop"), Panel2);
    StopButton->setGeometry(8, 40, 120, 24);
    StopButton->setEnabled(false);
    // Enter presses whichever of the two has the focus, as a focused button does in a dialog.
    GoButton->setAutoDefault(true);
    StopButton->setAutoDefault(true);

    DepthLabel = NewCentredLabel(QString(), ControlPanel);
    DepthLabel->setGeometry(0, 367, ColumnWidth, 17);

    connect(DifferentialCheck, &QCheckBox::toggled, this, [this] { DifferentialCheckClick(); });
    connect(GoButton, &QPushButton::clicked, this, [this] { GoButtonClick(); });
    connect(StopButton, &QPushButton::clicked, this, [this] { StopButtonClick(); });

    StatusBar = new app::TRunStatusBar(
        [this] {
            app::TRunStatusInput input;
            if (!FRunControl)
                return input;
            input.Counters = FRunControl->LiveCounters();
            input.Started = FRunControl->RunStartTime();
            if (const std::string* name = FRunControl->LiveLogFileName())
                input.LogFile = *name;
            input.LastRun = FRunControl->LastRun();
            input.QueueForecast = FRunControl->QueueForecastText(std::chrono::steady_clock::now());
            return input;
        },
        this);
    setStatusBar(StatusBar);
    auto* folderRow = new QWidget(StatusBar);
    auto* folderLayout = new QHBoxLayout(folderRow);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->setSpacing(4);
    FolderButton = new QPushButton(folderRow);
    FolderButton->setFlat(true);
    FolderButton->setFocusPolicy(Qt::NoFocus);
    FolderButton->setStyleSheet(QStringLiteral("text-align: left; padding: 0 2px;"));
    // A long path must not widen the window; the whole path is in the tool tip.
    FolderButton->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    PortButton = new QPushButton(folderRow);
    PortButton->setFlat(true);
    PortButton->setFocusPolicy(Qt::NoFocus);
    ViewButton = new QPushButton(QStringLiteral("View (F2)"), folderRow);
    ViewButton->setFocusPolicy(Qt::NoFocus);
    ViewButton->setToolTip(QStringLiteral("Show the run in adlog-view while it records"));
    DescribeButton = new QPushButton(QStringLiteral("Describe"), folderRow);
    DescribeButton->setFocusPolicy(Qt::NoFocus);
    DescribeButton->setToolTip(
        QStringLiteral("Name the channels, their units and scales, and the session"));
    folderLayout->addWidget(FolderButton, 1);
    folderLayout->addWidget(PortButton, 0);
    folderLayout->addWidget(DescribeButton, 0);
    folderLayout->addWidget(ViewButton, 0);
    StatusBar->AddRow(folderRow);
    auto* markerRow = new QWidget(StatusBar);
    auto* markerLayout = new QHBoxLayout(markerRow);
    markerLayout->setContentsMargins(2, 0, 2, 0);
    MarkerLabel = new QLabel(markerRow);
    MarkerLabel->setTextFormat(Qt::PlainText);
    MarkerLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    MarkerEdit = new QLineEdit(markerRow);
    MarkerEdit->setPlaceholderText(QStringLiteral("Marker text, Enter to mark, Esc to cancel"));
    MarkerEdit->hide();
    markerLayout->addWidget(MarkerLabel, 1);
    markerLayout->addWidget(MarkerEdit, 1);
    StatusBar->AddRow(markerRow);
    connect(MarkerEdit, &QLineEdit::returnPressed, this, [this] { MarkerEditReturn(); });
    auto* markerKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+M")), this);
    connect(markerKey, &QShortcut::activated, this, [this] { OpenMarkerEdit(); });
    connect(FolderButton, &QPushButton::clicked, this, [this] { ChooseLogFolder(); });
    connect(ViewButton, &QPushButton::clicked, this, [this] { ViewRun(); });
    connect(PortButton, &QPushButton::clicked, this, [this] { TogglePort(); });
    connect(DescribeButton, &QPushButton::clicked, this, [this] { EditRunDescription(); });
    auto* folderKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+O")), this);
    connect(folderKey, &QShortcut::activated, this, [this] { ChooseLogFolder(); });
    auto* viewKey = new QShortcut(QKeySequence(Qt::Key_F2), this);
    connect(viewKey, &QShortcut::activated, this, [this] { ViewRun(); });
    ShowMarkerHint();

    resize(372, 381 + StatusBar->sizeHint().height());
    move(304, 80);
}

void TMainForm::SetFocusOrder() {
    QList<QWidget*> order{DeviceCombo};
    for (int i = 0; i < RangeRadios->Count(); ++i)
        order.append(RangeRadios->Button(i));
    order.append({DifferentialCheck, ChEdit, HzEdit});
    for (int i = 0; i < LogFormatRadios->Count(); ++i)
        order.append(LogFormatRadios->Button(i));
    order.append({GoButton, StopButton, LogMemo});
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TMainForm::FormCreate() {
    // The toolkit's group caption is taller than the design's, so the list keeps its height only
    // as far as the group has room for it, rather than being cut off at the bottom.
    const QRect inside = GroupBox1->contentsRect();
    DeviceCombo->setGeometry(inside.left(), inside.top(), inside.width(),
                             std::min(DeviceCombo->height(), GroupBox1->height() - inside.top()));
    DifferentialCheck->setGeometry(0, 0, Panel3->width(), DifferentialCheck->height());

    DeviceCombo->clear();
    for (const std::string& entry : acquisition::BoardList())
        DeviceCombo->addItem(QString::fromStdString(entry));
    DeviceCombo->setCurrentIndex(DeviceCombo->count() > 0 ? 0 : -1);
}

void TMainForm::DifferentialCheckClick() {
    int32_t channels = 0;
    if (!platform::TryStrToInt(ChannelText(), channels))
        return;
    // Unsigned, so that a negative count counts as too many.
    const auto count = static_cast<uint32_t>(channels);
    if (DifferentialCheck->isChecked() && count > 8)
        ChEdit->setText(QStringLiteral("8"));
    else if (!DifferentialCheck->isChecked() && count == 8)
        ChEdit->setText(QStringLiteral("16"));
}

void TMainForm::GoButtonClick() {
    if (CheckBeforeGo) {
        // The window draws on while the check measures, but takes no click or key: the run
        // the user asked for starts when it is done.
        GoButton->setEnabled(false);
        FChecking = true;
        std::future<std::string> line =
            std::async(std::launch::async, CheckBeforeGo, ReadSettings());
        while (line.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        FChecking = false;
        GoButton->setEnabled(true);
        const std::string text = line.get();
        if (!text.empty())
            AppendMemoLine(text);
    }
    FRunControl->GoButtonClick();
}

void TMainForm::StopButtonClick() {
    FRunControl->StopButtonClick();
}

void TMainForm::WMStatusText(app::TStatusTextEvent& message) {
    const std::unique_ptr<std::string> text = std::move(message.Text);
    AppendMemoLine(text ? *text : std::string());
    // A run that can no longer record ends here, after the line that says why; this may run
    // a whole Stop, nested in this handler.
    FRunControl->StatusTextShown();
}

void TMainForm::WMQueueDepth(const app::TQueueDepthEvent& message) {
    const QString caption = message.Depth == 0
                                ? QString()
                                : QStringLiteral("Backed Up ") + QString::number(message.Depth);
    if (DepthLabel->text() != caption)
        DepthLabel->setText(caption);
    // The automatic halt; it may run a whole Stop, nested in this handler.
    FRunControl->QueueDepthChanged(message.Depth);
}

void TMainForm::customEvent(QEvent* event) {
    if (event->type() == app::StatusTextEventType) {
        ++FMessagesHandled;
        WMStatusText(static_cast<app::TStatusTextEvent&>(*event));
    } else if (event->type() == app::QueueDepthEventType) {
        ++FMessagesHandled;
        WMQueueDepth(static_cast<app::TQueueDepthEvent&>(*event));
    } else {
        QMainWindow::customEvent(event);
    }
}

// A main window has no default or cancel button of its own: Enter and Esc that no control
// took are handled here. The memo keeps its Enter, since it takes the key itself.
void TMainForm::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // Esc in the marker's field closes the field; it must not stop the run.
    if (plain && event->key() == Qt::Key_Escape && MarkerEdit->isVisible()) {
        MarkerEdit->hide();
        MarkerLabel->show();
        return;
    }
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        GoButton->isEnabled()) {
        GoButton->click();
        return;
    }
    if (plain && event->key() == Qt::Key_Escape && StopButton->isEnabled()) {
        StopButton->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // During a run, run control first takes it through Stop and closes the window afterwards.
    // The check before Go is short: the window stays for the run it leads to.
    if (!FChecking && FRunControl->CloseQuery())
        event->accept();
    else
        event->ignore();
}

int32_t TMainForm::DeviceIndex() {
    return DeviceCombo->currentIndex();
}

int32_t TMainForm::RangeIndex() {
    return RangeRadios->ItemIndex();
}

bool TMainForm::Differential() {
    return DifferentialCheck->isChecked();
}

std::string TMainForm::ChannelText() {
    return app::EncodeCp1252(ChEdit->text());
}

std::string TMainForm::RateText() {
    return app::EncodeCp1252(HzEdit->text());
}

std::string TMainForm::DeviceName() {
    // The entry is "[i] " and the name; the record keeps the index apart.
    const QString entry = DeviceCombo->currentText();
    const qsizetype prefixEnd = entry.indexOf(QStringLiteral("] "));
    const QString name =
        entry.startsWith(QLatin1Char('[')) && prefixEnd >= 0 ? entry.mid(prefixEnd + 2) : entry;
    return name.toStdString();
}

int32_t TMainForm::LogFormatIndex() {
    return LogFormatRadios->ItemIndex();
}

acquisition::TWindowSettings TMainForm::ReadSettings() {
    acquisition::TWindowSettings settings;
    settings.DeviceIndex = DeviceIndex();
    settings.RangeIndex = RangeIndex();
    settings.Differential = Differential();
    settings.ChannelText = ChannelText();
    settings.RateText = RateText();
    settings.LogFormatItem = LogFormatIndex();
    settings.DeviceName = DeviceName();
    // The items, in order: "Raw (.bin)", "All Channels (.csv)".
    switch (settings.LogFormatItem) {
    case 0:
        settings.LogFormat = logging::lfRaw;
        break;
    case 1:
        settings.LogFormat = logging::lfAllCsv;
        break;
    default:
        break; // no format: Go says so
    }
    return settings;
}

void TMainForm::AppendMemoLine(const std::string& line) {
    // Status lines carry the system's names of files and folders, which are UTF-8.
    LogMemo->appendPlainText(QString::fromStdString(line));
    if (FPort)
        FPort->MemoLine(line);
}

void TMainForm::SetSettingsEnabled(bool enabled) {
    // A run starts: its log is made in the folder of this moment, which cannot change until
    // it ends.
    if (!enabled)
        FRunFolder = LogFolder();
    DeviceCombo->setEnabled(enabled);
    RangeRadios->setEnabled(enabled);
    DifferentialCheck->setEnabled(enabled);
    HzEdit->setEnabled(enabled);
    GoButton->setEnabled(enabled);
    FolderButton->setEnabled(enabled);
    DescribeButton->setEnabled(enabled);
}

QString TMainForm::LogFolder() const {
    return QDir::currentPath();
}

QString TMainForm::RunFolder() const {
    return FRunFolder.isEmpty() ? LogFolder() : FRunFolder;
}

void TMainForm::TogglePort() {
    const bool on = !FPort->IsOn();
    if (!FPort->SetOn(on))
        return;
    QSettings settings = LogFolderSettings();
    settings.setValue(QString::fromLatin1(CommandPortSettingsKey), on);
    settings.sync();
}

void TMainForm::ShowLogFolder() {
    const QString folder = QDir::toNativeSeparators(LogFolder());
    FolderButton->setText(QStringLiteral("Folder: ") + folder);
    FolderButton->setToolTip(folder + QStringLiteral(" (Ctrl+O to choose another)"));
}

void TMainForm::RestoreLogFolder() {
    const QString folder =
        LogFolderSettings().value(QString::fromLatin1(logging::LogFolderSettingsKey)).toString();
    if (!folder.isEmpty()) {
        const std::string problem = acquisition::EnterLogFolder(folder.toStdString());
        if (!problem.empty())
            LogMemo->appendPlainText(
                QStringLiteral("The log folder %1 cannot be used (%2); logs go to %3.")
                    .arg(folder, QString::fromStdString(problem), LogFolder()));
    }
    ShowLogFolder();
}

void TMainForm::ChooseLogFolder() {
    // A run keeps the folder it started in: its log and record are written there by name.
    if (!FolderButton->isEnabled())
        return;
    const QString folder = FFolderPicker(LogFolder());
    if (!folder.isEmpty())
        SetLogFolder(folder);
}

bool TMainForm::SetLogFolder(const QString& folder) {
    const QString absolute = QDir(folder).absolutePath();
    const std::string problem = acquisition::EnterLogFolder(absolute.toStdString());
    if (!problem.empty()) {
        FErrorPresenter(
            QStringLiteral("Logs cannot be written to %1: %2.")
                .arg(QDir::toNativeSeparators(absolute), QString::fromStdString(problem)));
        return false;
    }
    QSettings settings = LogFolderSettings();
    settings.setValue(QString::fromLatin1(logging::LogFolderSettingsKey), LogFolder());
    settings.sync();
    ShowLogFolder();
    return true;
}

void TMainForm::RestoreRunDescription() {
    const QString text = LogFolderSettings()
                             .value(QString::fromLatin1(logging::RunDescriptionSettingsKey))
                             .toString();
    if (text.isEmpty())
        return;
    const nlohmann::json value = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (const auto description = logging::RunDescriptionFromJson(value, /*strict=*/false))
        FRunControl->Description = *description;
}

void TMainForm::EditRunDescription() {
    // A run keeps what it was started with: its record has it from Go.
    if (!DescribeButton->isEnabled())
        return;
    const std::optional<logging::TRunDescription> description =
        FDescriptionEditor(FRunControl->Description);
    if (!description)
        return;
    FRunControl->Description = *description;
    const nlohmann::json value = {
        {"channels_info", logging::ChannelsInfoJson(description->Channels)},
        {"session", logging::SessionJson(description->Session)}};
    QSettings settings = LogFolderSettings();
    settings.setValue(QString::fromLatin1(logging::RunDescriptionSettingsKey),
                      QString::fromStdString(value.dump()));
    settings.sync();
}

void TMainForm::ViewRun() {
    QStringList arguments;
    const std::string* live = FRunControl->LiveLogFileName();
    const std::optional<acquisition::TRunSummary>& last = FRunControl->LastRun();
    const std::string name = live ? *live : last ? last->LogFile : std::string();
    // The last run's log is where it was made; the folder may have been changed since.
    const QString path = QDir(FRunFolder).absoluteFilePath(app::DecodeCp1252(name));
    if (!name.empty() && QFileInfo::exists(path))
        arguments << path;
    const QString problem = FViewerLauncher(arguments, LogFolder());
    if (!problem.isEmpty()) {
        LogMemo->appendPlainText(QStringLiteral("adlog-view could not be started."));
        LogMemo->appendPlainText(problem);
    }
}

void TMainForm::ShowMarkerHint() {
    MarkerLabel->setText(StopButton->isEnabled() ? QStringLiteral("Ctrl+M marks this moment")
                                                 : QStringLiteral("Ctrl+M marks a run"));
}

void TMainForm::OpenMarkerEdit() {
    if (!StopButton->isEnabled())
        return;
    MarkerEdit->clear();
    MarkerLabel->hide();
    MarkerEdit->show();
    MarkerEdit->setFocus();
}

void TMainForm::MarkerEditReturn() {
    const std::optional<logging::TRunMarker> marker =
        FRunControl->AddMarker(MarkerEdit->text().toStdString());
    MarkerEdit->hide();
    MarkerLabel->show();
    if (!marker) {
        ShowMarkerHint();
        return;
    }
    FMarkerNumber = FRunControl->Markers().size();
    FMarkerText =
        QStringLiteral("Marker %1 at %2")
            .arg(FMarkerNumber)
            .arg(app::FormatDuration(marker->Seconds)) +
        (marker->Text.empty() ? QString()
                              : QStringLiteral(": ") + QString::fromStdString(marker->Text));
    // Said only once it is on the disk: until then a crash would lose it.
    MarkerLabel->setText(QStringLiteral("Saving marker %1...").arg(FMarkerNumber));
    MarkerLabel->setToolTip(QString());
    if (!FMarkerTimer) {
        FMarkerTimer = new QTimer(this);
        FMarkerTimer->setInterval(10);
        connect(FMarkerTimer, &QTimer::timeout, this, [this] { ConfirmMarker(); });
    }
    FMarkerTimer->start();
    ConfirmMarker();
}

void TMainForm::ConfirmMarker() {
    if (FRunControl->MarkersDurable() < FMarkerNumber)
        return;
    FMarkerTimer->stop();
    MarkerLabel->setText(FMarkerText);
    MarkerLabel->setToolTip(FMarkerText);
}

void TMainForm::SetStopEnabled(bool enabled) {
    StopButton->setEnabled(enabled);
    // Stop is enabled exactly while a run goes: the drain clock is held as long.
    FMessageTarget->HoldClock(enabled);
    if (!enabled && MarkerEdit->isVisible()) {
        MarkerEdit->hide();
        MarkerLabel->show();
    }
    ShowMarkerHint();
}

bool TMainForm::StopEnabled() {
    return StopButton->isEnabled();
}

void TMainForm::ShowError(const std::string& message) {
    // A start from the command port hears why; a message box would wait for someone at the
    // window to close it.
    if (FPort && FPort->TakesError(message)) {
        AppendMemoLine(platform::Cp1252ToUtf8(message));
        return;
    }
    FErrorPresenter(app::DecodeCp1252(message));
}

void TMainForm::ProcessMessages(std::chrono::milliseconds maxWait) {
    const uint64_t before = FMessagesHandled;
    // Directly: inside a handler the drain timer cannot fire again, and posts do not wake us
    // while it runs.
    FMessageTarget->DeliverWaiting();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (FMessagesHandled != before || maxWait.count() <= 0)
        return;
    // The timer guarantees that the wait ends even if nothing else ever arrives.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(maxWait);
    QEventLoop waiter;
    waiter.processEvents(QEventLoop::WaitForMoreEvents);
}

void TMainForm::EndRunWithoutWindow() {
    FMessageTarget->Detach();
    FRunControl->EndRunWithoutWindow();
}

void TMainForm::CloseWindow() {
    close();
}
