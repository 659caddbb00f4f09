// The status bar on its own, with counters, a clock and a file system the test sets: what it
// shows during a run and the summary it keeps after one.

#include "app/run_status_bar.h"

#include <QLabel>
#include <QTest>

#include <chrono>
#include <cmath>

using namespace std::chrono_literals;

// Feeds TRunStatusBar from a fixture that holds its input, clock and free space, so that times and
// rates come out exact. Tests change those values and call Refresh, then read the labels. With
// counters set, the bar shows the run under way; without them, it shows the summary of the last
// one. Rates come from earlier refreshes as well as the present one, so the steps of a test cannot
// be reordered.
class TRunStatusBarTest : public QObject {
    Q_OBJECT

private slots:
    void formatsSizesTimesAndRates_data();
    void formatsSizesTimesAndRates();
    void showsTheRunUnderWayFromItsCounters();
    void keepsASummaryOfTheLastRun();
    void figuresStayReadableAtTheWindowsWidth();
};

namespace {

// The lambdas keep a pointer to this object, so a fixture must stay where it was built and not be
// copied or moved.
struct TFixture {
    TFixture() {
        Bar.SetClock([this] { return Now; });
        Bar.SetFreeSpace([this](const std::string&) { return Free; });
    }
    logging::TRunCounters Counters;
    app::TRunStatusInput Input;
    // Stands still until a test advances it, so several refreshes can happen at the same instant.
    std::chrono::steady_clock::time_point Now{1000s};
    // Empty stands for a file system that cannot tell its free space.
    std::optional<uint64_t> Free = 8'000'000'000;
    // Declared last, so the values its lambdas read are built before it and destroyed after it.
    app::TRunStatusBar Bar{[this] { return Input; }};
};

} // namespace

// The format functions run here, as the rows are built; the test itself only compares the two
// strings.
void TRunStatusBarTest::formatsSizesTimesAndRates_data() {
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no bytes") << app::FormatBytes(0) << "0 B";
    QTest::newRow("bytes") << app::FormatBytes(999) << "999 B";
    QTest::newRow("a kilobyte") << app::FormatBytes(1000) << "1.00 kB";
    // Three digits are kept: 999.499 kB rounds down to 999 and stays in its unit.
    QTest::newRow("just under a megabyte") << app::FormatBytes(999'499) << "999 kB";
    // 999.996 kB would round to 1000 kB, a fourth digit, so the value moves on to the next unit.
    QTest::newRow("rounds up to a megabyte") << app::FormatBytes(999'996) << "1.00 MB";
    // 9.996 rounds to 10.00, which has four digits, so one decimal is dropped. The decimals have
    // to be chosen after rounding.
    QTest::newRow("rounds up to the next digit") << app::FormatBytes(9'996) << "10.0 kB";
    QTest::newRow("megabytes") << app::FormatBytes(12'345'678) << "12.3 MB";
    QTest::newRow("gigabytes") << app::FormatBytes(123'456'789'012) << "123 GB";
    QTest::newRow("largest") << app::FormatBytes(UINT64_MAX) << "18.4 EB";
    QTest::newRow("no time") << app::FormatDuration(0) << "0:00:00";
    QTest::newRow("negative") << app::FormatDuration(-3) << "0:00:00";
    // NaN fails every ordinary comparison, so a test for negative values alone would not catch it.
    QTest::newRow("not a number") << app::FormatDuration(std::nan("")) << "0:00:00";
    QTest::newRow("seconds cut, not rounded") << app::FormatDuration(5.9) << "0:00:05";
    QTest::newRow("under an hour") << app::FormatDuration(3599) << "0:59:59";
    QTest::newRow("hours") << app::FormatDuration(86'399) << "23:59:59";
    // 100000 s is one day of 86400 s and 13600 s more; that is 3.8 hours, cut to 3.
    QTest::newRow("a day and more") << app::FormatDuration(100'000) << "1 d 03 h";
    QTest::newRow("no rate") << app::FormatSampleRate(0) << "0 S/s";
    QTest::newRow("samples") << app::FormatSampleRate(950) << "950 S/s";
    QTest::newRow("kilosamples") << app::FormatSampleRate(62'500) << "62.5 kS/s";
    QTest::newRow("megasamples") << app::FormatSampleRate(1'000'000) << "1.00 MS/s";
}

void TRunStatusBarTest::formatsSizesTimesAndRates() {
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    QCOMPARE(shown, expected);
}

void TRunStatusBarTest::showsTheRunUnderWayFromItsCounters() {
    TFixture fixture;
    // The bar gets a pointer, so later changes to the counters show at the next Refresh without
    // setting the input again.
    fixture.Input.Counters = &fixture.Counters;
    fixture.Input.Started = fixture.Now;
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.ElapsedLabel->text(), QStringLiteral("0:00:00"));
    // No time has passed, so there is nothing to divide by; a dash tells this apart from a
    // measured rate of 0.
    QCOMPARE(fixture.Bar.RateLabel->text(), QStringLiteral("- S/s"));
    QCOMPARE(fixture.Bar.FreeSpaceLabel->text(), QStringLiteral("8.00 GB free"));
    QCOMPARE(fixture.Bar.FileLabel->text(), QString());

    // A second in: the rate is the run's average so far.
    fixture.Now += 1s;
    fixture.Counters.Words = 1'000'000;
    fixture.Counters.BytesWritten = 4'000'000;
    fixture.Input.LogFile = "20261215_142509 62500 Hz @ 1 Raw.bin";
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.ElapsedLabel->text(), QStringLiteral("0:00:01"));
    QCOMPARE(fixture.Bar.BytesLabel->text(), QStringLiteral("4.00 MB"));
    QCOMPARE(fixture.Bar.RateLabel->text(), QStringLiteral("1.00 MS/s"));
    QCOMPARE(fixture.Bar.FileLabel->text(), QStringLiteral("20261215_142509 62500 Hz @ 1 Raw.bin"));
    QCOMPARE(fixture.Bar.LostLabel->text(), QStringLiteral("0 lost"));
    QCOMPARE(fixture.Bar.LostLabel->property("alert").toBool(), false);

    // Then the rate over the last two seconds, and the time the disk lasts at it: 8 GB at
    // 6 MB/s.
    fixture.Now += 1s;
    // Measured from the first refresh, two seconds back: 3000000 words in 2 s is 1.50 MS/s, and
    // 12000000 bytes is 6 MB/s. 8 GB at that speed lasts 1333 s, which is 0:22:13.
    fixture.Counters.Words = 3'000'000;
    fixture.Counters.BytesWritten = 12'000'000;
    // Samples lost, not the marker words that say so.
    fixture.Counters.InvalidWords = 6;
    fixture.Counters.Gaps = 2;
    // Differs from InvalidWords and Gaps on purpose: only this count may appear in the label.
    fixture.Counters.LostWords = 678'422;
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.RateLabel->text(), QStringLiteral("1.50 MS/s"));
    QCOMPARE(fixture.Bar.FreeSpaceLabel->text(), QStringLiteral("8.00 GB free, 0:22:13 left"));
    QCOMPARE(fixture.Bar.LostLabel->text(), QStringLiteral("678422 lost"));
    QCOMPARE(fixture.Bar.LostLabel->property("alert").toBool(), true);
    QVERIFY(!fixture.Bar.LostLabel->styleSheet().isEmpty());
    // Markers without counts give a lower bound, and say so.
    fixture.Counters.LostWordsLowerBound = true;
    // The clock has not moved since the last refresh. The time left stays at 0:22:13 below, so a
    // repeated refresh at one instant must not upset the rate.
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.LostLabel->text(), QStringLiteral("at least 678422 lost"));
    // A queue growing towards the halt: its forecast beside the disk's.
    fixture.Input.QueueForecast = "Queue 40 and rising: halt in about 2 min";
    fixture.Bar.Refresh();
    QCOMPARE(
        fixture.Bar.FreeSpaceLabel->text(),
        QStringLiteral("8.00 GB free, 0:22:13 left; Queue 40 and rising: halt in about 2 min"));
    // Cleared so that the label below holds the disk's part alone.
    fixture.Input.QueueForecast.clear();

    // A stalled writer: no time left to give, and a file system that cannot say.
    fixture.Now += 3s;
    // Nothing was written in the 3 s since the last refresh, so the rate is 0 and yields no time
    // left. Elapsed time still counts on from the start, 2 s and 3 s making 5.
    fixture.Free.reset();
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.RateLabel->text(), QStringLiteral("0 S/s"));
    QCOMPARE(fixture.Bar.FreeSpaceLabel->text(), QStringLiteral("free space unknown"));
    QCOMPARE(fixture.Bar.ElapsedLabel->text(), QStringLiteral("0:00:05"));
}

void TRunStatusBarTest::keepsASummaryOfTheLastRun() {
    TFixture fixture;
    // Neither counters nor a last run are set: the state before the first Go.
    fixture.Bar.Refresh();
    QCOMPARE(fixture.Bar.SummaryLabel->text(), QStringLiteral("No run yet"));
    QCOMPARE(fixture.Bar.FreeSpaceLabel->text(), QStringLiteral("8.00 GB free"));

    struct TCase {
        // Filled by position: seconds, bytes, a count that the summary leaves out (424 in the
        // second case), samples lost, whether that is a lower bound, how the run ended, and the
        // file.
        acquisition::TRunSummary Run;
        QString Summary;
        // Follows lost samples, not the way the run ended: the last case failed but lost none and
        // gives no alert, while the third was stopped normally and lost 4.
        bool Alert;
        // In the cases below, literals are split after \x9F because a hex escape takes in all hex
        // digits that follow, and the "e" would be one.
        QString File;
    };
    // Names of files and folders are the system's bytes, UTF-8.
    const TCase cases[] = {
        {{12.5, 4'000'000, 0, 0, false, "stopped", "a Raw.bin"},
         QStringLiteral("Last run: 0:00:12, 4.00 MB, 0 samples lost, stopped"),
         false,
         QStringLiteral("a Raw.bin")},
        {{3, 30720, 424, 7'763'444, false,
          "failed: Cannot write file a Raw.bin: File too large. Logging stopped.", "a Raw.bin"},
         QStringLiteral("Last run: 0:00:03, 30.7 kB, 7763444 samples lost, failed: Cannot write "
                        "file a Raw.bin: File too large. Logging stopped."),
         true,
         QStringLiteral("a Raw.bin")},
        {{1, 30720, 4, 4, true, "stopped", "a Raw.bin"},
         QStringLiteral("Last run: 0:00:01, 30.7 kB, at least 4 samples lost, stopped"),
         true,
         QStringLiteral("a Raw.bin")},
        {{1, 0, 0, 0, false,
          "failed: Cannot write file Gr\xC3\xBC\xC3\x9F"
          "e Raw.bin: No space left on device "
          "(directory /home/Gr\xC3\xBC\xC3\x9F"
          "e). Logging stopped.",
          "Gr\xC3\xBC\xC3\x9F"
          "e Raw.bin"},
         QString::fromUtf8("Last run: 0:00:01, 0 B, 0 samples lost, failed: Cannot write file "
                           "Grüße Raw.bin: No space left on device (directory /home/Grüße). "
                           "Logging stopped."),
         false,
         QString::fromUtf8("Grüße Raw.bin")},
    };
    // One bar serves all cases, so each must replace what the case before left. The last one has
    // no alert right after one that had, which shows that the style is cleared again.
    for (const TCase& test : cases) {
        fixture.Input.LastRun = test.Run;
        fixture.Bar.Refresh();
        QCOMPARE(fixture.Bar.SummaryLabel->text(), test.Summary);
        QCOMPARE(fixture.Bar.SummaryLabel->styleSheet().isEmpty(), !test.Alert);
        QCOMPARE(fixture.Bar.FileLabel->text(), test.File);
        // The bar is never shown in this test, so isVisible() would be false for each label;
        // isHidden() tells whether the label itself was hidden.
        QVERIFY(fixture.Bar.ElapsedLabel->isHidden());
        QVERIFY(!fixture.Bar.SummaryLabel->isHidden());
    }
}

void TRunStatusBarTest::figuresStayReadableAtTheWindowsWidth() {
    TFixture fixture;
    fixture.Bar.resize(372, fixture.Bar.sizeHint().height());
    fixture.Bar.show();
    // Widths and positions mean something only once the bar is on screen and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.Bar));
    // Idle first, as in the window before the first Go; then the widest figures of a run.
    fixture.Bar.Refresh();
    QCoreApplication::processEvents();
    fixture.Input.Counters = &fixture.Counters;
    fixture.Input.Started = fixture.Now;
    fixture.Input.LogFile = "20261215_142509 62500 Hz @ 1 All.csv";
    // Long enough for the form with days, "1 d 03 h".
    fixture.Now += 100'000s;
    fixture.Counters.Words = 999'000'000'000;
    fixture.Counters.BytesWritten = 888'000'000'000;
    fixture.Counters.InvalidWords = 4'000'000'000;
    fixture.Counters.Gaps = 2'000'000'000;
    fixture.Counters.LostWords = 999'000'000'000;
    fixture.Counters.LostWordsLowerBound = true;
    fixture.Bar.Refresh();
    fixture.Now += 1s;
    fixture.Bar.Refresh();
    // Changed texts only request a new layout; it is done in the event loop, so without this the
    // old geometry would be measured.
    QCoreApplication::processEvents();

    // Labels of a row stand from left to right, as the gap check compares each with the next. The
    // shorter row is padded with nullptr, which ends the inner loop.
    const QLabel* const rows[][4] = {
        {fixture.Bar.ElapsedLabel, fixture.Bar.BytesLabel, fixture.Bar.RateLabel,
         fixture.Bar.LostLabel},
        {fixture.Bar.FreeSpaceLabel, fixture.Bar.FileLabel, nullptr, nullptr}};
    for (const auto& row : rows) {
        for (int i = 0; i < 4 && row[i]; ++i) {
            const QLabel* label = row[i];
            // Checked first, since a hidden label may still hold an old geometry that would pass.
            QVERIFY2(label->isVisible(), qPrintable(label->text()));
            // sizeHint() is the width the full text needs; a narrower label would cut off digits.
            // For the gap below, right() is the label's last pixel: one ending at 99 needs its
            // neighbour at 104 or later, leaving 4 pixels free.
            if (label != fixture.Bar.FileLabel) // the name may be cut; its tool tip has it all
                QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->text()));
            // Figures that touch read as one ("1.00 MS/s3 lost").
            if (i + 1 < 4 && row[i + 1])
                QVERIFY2(label->geometry().right() + 4 < row[i + 1]->x(),
                         qPrintable(label->text()));
        }
    }
}

// The class is defined in this .cpp, so the moc output has to be included after it for the test to
// link.
QTEST_MAIN(TRunStatusBarTest)
#include "run_status_bar_test.moc"
