/*
 * Shows the live figures of a run, or the summary of the last one, in rows of labels that a timer
 * refreshes. Refresh() asks FInput for the current state and chooses by whether it carries
 * counters: ShowRun reads them and feeds FRates, ShowIdle clears FRates and shows the summary.
 * Both go through SetLost and ShowFreeSpace for the labels they share. The counters are read with
 * relaxed atomic loads, so the figures of one refresh may belong to slightly different moments.
 */
#include "app/run_status_bar.h"

#include "acquisition/run_figures.h"
#include "app/cp1252.h"

#include <QBoxLayout>
#include <QLabel>
#include <QTimer>

namespace app {

namespace {

// The acquisition:: prefix matters here and in the three Format functions below: without it the
// name would find the wrapper itself.
QString LostText(uint64_t lostWords, bool lowerBound, std::string_view what) {
    return QString::fromStdString(acquisition::LostText(lostWords, lowerBound, what));
}

QLabel* NewFigure(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

QString FormatBytes(uint64_t bytes) {
    return QString::fromStdString(acquisition::FormatBytes(bytes));
}

QString FormatDuration(double seconds) {
    return QString::fromStdString(acquisition::FormatDuration(seconds));
}

QString FormatSampleRate(double wordsPerSecond) {
    return QString::fromStdString(acquisition::FormatSampleRate(wordsPerSecond));
}

// The clock and the free-space query are held as members, and the refresh goes through them
// instead of calling the system directly. The labels must all exist before the closing Refresh(),
// which fills the bar without waiting for the first tick.
TRunStatusBar::TRunStatusBar(TInputSource input, QWidget* parent)
    : QStatusBar(parent), FInput(std::move(input)), FClock(std::chrono::steady_clock::now),
      FFreeSpace(acquisition::FreeSpace) {
    setSizeGripEnabled(false);
    auto* rows = new QWidget(this);
    auto* column = FColumn = new QVBoxLayout(rows);
    column->setContentsMargins(2, 0, 2, 0);
    column->setSpacing(0);
    auto* figures = new QHBoxLayout;
    auto* disk = new QHBoxLayout;
    for (QHBoxLayout* row : {figures, disk}) {
        row->setSpacing(12);
        column->addLayout(row);
    }
    ElapsedLabel = NewFigure(rows);
    BytesLabel = NewFigure(rows);
    RateLabel = NewFigure(rows);
    LostLabel = NewFigure(rows);
    LostLabel->setObjectName(QStringLiteral("LostLabel"));
    SummaryLabel = NewFigure(rows);
    FreeSpaceLabel = NewFigure(rows);
    FileLabel = NewFigure(rows);
    // A long name or summary must not widen the window; the whole text is in the tool tip.
    for (QLabel* label : {SummaryLabel, FileLabel}) {
        // Ignored makes the layout disregard the width of the text, and the explicit minimum of 1
        // replaces the label's own minimum, which would otherwise be as wide as its text.
        label->setMinimumWidth(1);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    for (QLabel* label : {ElapsedLabel, BytesLabel, RateLabel, LostLabel})
        figures->addWidget(label);
    figures->addWidget(SummaryLabel, 1);
    // While a run hides the summary, this spacer takes the spare width and keeps the figures at
    // the left; with the summary visible, its stretch of 1 wins over the 0 here.
    figures->addStretch(0);
    disk->addWidget(FreeSpaceLabel);
    disk->addWidget(FileLabel, 1);
    addWidget(rows, 1);

    FTimer = new QTimer(this);
    connect(FTimer, &QTimer::timeout, this, &TRunStatusBar::Refresh);
    FTimer->start(RefreshInterval);
    Refresh();
}

void TRunStatusBar::AddRow(QWidget* row) {
    // The inner column is activated before the bar's own layout, since the outer size is worked
    // out from the inner one.
    FColumn->addWidget(row);
    // The bar's height is asked for at once (the window sizes itself by it), before any
    // layout pass would have taken the new row into account.
    FColumn->activate();
    if (layout())
        layout()->activate();
}

void TRunStatusBar::Refresh() {
    // Taken once per refresh, so that the choice below and the figures shown come from the same
    // answer.
    const TRunStatusInput input = FInput();
    if (input.Counters)
        ShowRun(input, FClock());
    else
        ShowIdle(input);
}

void TRunStatusBar::ShowRun(const TRunStatusInput& input,
                            std::chrono::steady_clock::time_point now) {
    const logging::TRunCounters& counters = *input.Counters;
    const uint64_t words = counters.Words.load(std::memory_order_relaxed);
    const uint64_t bytes = counters.BytesWritten.load(std::memory_order_relaxed);
    const double elapsed = std::chrono::duration<double>(now - input.Started).count();
    // Called on every refresh of a run, as the rates come from the samples collected here. Either
    // rate may be absent, in which case the sample rate is shown as a dash.
    const acquisition::TRecentRates::TRates rates = FRates.Add(now, input.Started, words, bytes);
    const std::optional<double> wordRate = rates.WordsPerSecond;
    const std::optional<double> byteRate = rates.BytesPerSecond;

    SummaryLabel->hide();
    for (QLabel* label : {ElapsedLabel, BytesLabel, RateLabel, LostLabel})
        label->show();
    ElapsedLabel->setText(FormatDuration(elapsed));
    BytesLabel->setText(FormatBytes(bytes));
    RateLabel->setText(wordRate ? FormatSampleRate(*wordRate) : QStringLiteral("- S/s"));
    // Gaps are passed separately so that a gap raises the alert even while the count of lost words
    // is still 0.
    SetLost(counters.LostWords.load(std::memory_order_relaxed),
            counters.LostWordsLowerBound.load(std::memory_order_relaxed),
            counters.Gaps.load(std::memory_order_relaxed) != 0);
    ShowFreeSpace(input.LogFile, byteRate);
    // Must follow ShowFreeSpace, which replaces the label's text; that replacement also keeps the
    // forecast from piling up refresh after refresh.
    if (!input.QueueForecast.empty())
        FreeSpaceLabel->setText(FreeSpaceLabel->text() + QStringLiteral("; ") +
                                QString::fromStdString(input.QueueForecast));
}

void TRunStatusBar::ShowIdle(const TRunStatusInput& input) {
    // Drops the finished run's samples so that the next run's rates do not start from them.
    FRates.Clear();
    for (QLabel* label : {ElapsedLabel, BytesLabel, RateLabel, LostLabel})
        label->hide();
    SetLost(0, false, false);
    if (input.LastRun) {
        const acquisition::TRunSummary& run = *input.LastRun;
        // A single arg() call with all the texts fills the places in one pass, so a percent sign
        // and digit inside the ending would not be taken for a place.
        SummaryLabel->setText(
            QStringLiteral("Last run: %1, %2, %3, %4")
                .arg(FormatDuration(run.DurationSeconds), FormatBytes(run.Bytes),
                     LostText(run.LostWords, run.LostWordsLowerBound, "samples lost"),
                     QString::fromStdString(run.Ending)));
        SummaryLabel->setToolTip(SummaryLabel->text());
        // Lost samples stay in sight after the run too.
        const bool lost = run.LostWords != 0 || run.InvalidWords != 0;
        // Invalid words count as a loss here: with 0 lost and 5 invalid words the alert is still
        // raised.
        SetLost(run.LostWords, run.LostWordsLowerBound, lost);
        // The summary borrows the style SetLost has just given the hidden LostLabel, so this has
        // to come after that call.
        if (lost)
            SummaryLabel->setStyleSheet(LostLabel->styleSheet());
        else
            SummaryLabel->setStyleSheet(QString());
        SummaryLabel->show();
    } else {
        SummaryLabel->setText(QStringLiteral("No run yet"));
        SummaryLabel->show();
    }
    // With no run under way there is no write rate to pass; before the first run the file name is
    // empty too.
    ShowFreeSpace(input.LastRun ? input.LastRun->LogFile : std::string(), std::nullopt);
}

void TRunStatusBar::SetLost(uint64_t lostWords, bool lowerBound, bool anyGap) {
    LostLabel->setText(LostText(lostWords, lowerBound, "lost"));
    const bool alert = lostWords != 0 || anyGap;
    // The alert property remembers the state last styled, so the style sheet is set only on a
    // change, which spares Qt from restyling the label at each refresh. On the first call the
    // property is not valid yet, so the style is set whatever the state.
    const QVariant shown = LostLabel->property("alert");
    if (shown.isValid() && shown.toBool() == alert)
        return;
    LostLabel->setProperty("alert", alert);
    LostLabel->setStyleSheet(
        alert ? QStringLiteral("QLabel { color: white; background-color: #c00000; }") : QString());
}

// Asking for the current directory each time means that a change of log folder shows at the next
// refresh.
void TRunStatusBar::ShowFreeSpace(const std::string& logFile,
                                  std::optional<double> bytesPerSecond) {
    // The log goes to the current directory; its name has no directory part.
    const QString text =
        QString::fromStdString(acquisition::FreeSpaceText(FFreeSpace("."), bytesPerSecond));
    FreeSpaceLabel->setText(text);
    // The system's name of the file: UTF-8.
    const QString name = QString::fromStdString(logFile);
    FileLabel->setText(name);
    FileLabel->setToolTip(name);
}

} // namespace app
