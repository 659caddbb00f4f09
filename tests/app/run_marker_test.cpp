// Markers from the window: Ctrl+M during a run opens the field, Enter marks the moment with its
// text (shown in the status bar), Esc closes the field and leaves the run going; the markers
// are in the run's record.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "boardsim/boardsim_control.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Plays one session of markers through the window: keys go to the form and its marker field, and
// the effect is read from the label, the run control and at last the run's record. The steps build
// on each other. The window must be active before keys are sent, words must have arrived before
// the first marker, and the record is read only once Go is enabled again.
constexpr int HungMs = 30000;

} // namespace

class TRunMarkerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void ctrlMMarksTheRunWithTheTextTyped();

private:
    // Holds both the settings and the logs of the run.
    QTemporaryDir FFolder;
    QString FOriginal;
};

void TRunMarkerTest::initTestCase() {
    QVERIFY(FFolder.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, FFolder.path());
    FOriginal = QDir::currentPath();
    QVERIFY(QDir::setCurrent(FFolder.path()));
    boardsim::Reset();
}

void TRunMarkerTest::cleanupTestCase() {
    QDir::setCurrent(FOriginal);
}

void TRunMarkerTest::ctrlMMarksTheRunWithTheTextTyped() {
    TMainForm form;
    form.SetErrorPresenter([](const QString& message) { QFAIL(qPrintable(message)); });
    form.show();
    form.activateWindow();
    // Shortcuts reach only an active window, so a key sent earlier could be lost.
    QVERIFY(QTest::qWaitForWindowActive(&form, HungMs));
    QCOMPARE(form.MarkerLabel->text(), QStringLiteral("Ctrl+M marks a run"));
    // Between runs there is nothing to mark.
    QTest::keyClick(&form, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(!form.MarkerEdit->isVisible());

    form.GoButton->click();
    QVERIFY(form.StopButton->isEnabled());
    QCOMPARE(form.MarkerLabel->text(), QStringLiteral("Ctrl+M marks this moment"));
    // LiveCounters() can still be null just after Go, so it is tested before it is read. Waiting
    // for words ensures that the first marker's position is above 0, as checked at the end.
    QTRY_VERIFY_WITH_TIMEOUT(form.RunControl().LiveCounters() &&
                                 form.RunControl().LiveCounters()->Words.load() > 0,
                             HungMs);

    QTest::keyClick(&form, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(form.MarkerEdit->isVisible());
    QTest::keyClicks(form.MarkerEdit, QStringLiteral("stimulus on"));
    QTest::keyClick(form.MarkerEdit, Qt::Key_Return);
    QVERIFY(!form.MarkerEdit->isVisible());
    // Confirmed once the run's journal holds it.
    QTRY_VERIFY_WITH_TIMEOUT(
        QRegularExpression(QStringLiteral("^Marker 1 at [0-9]+:[0-9]{2}:[0-9]{2}"))
            .match(form.MarkerLabel->text())
            .hasMatch(),
        HungMs);
    // The label confirms a marker only when it is durable, so this needs no wait of its own.
    QVERIFY(form.RunControl().MarkersDurable() >= 1);
    QVERIFY(form.MarkerLabel->text().endsWith(QStringLiteral(": stimulus on")));

    // Esc closes the field; the run goes on.
    QTest::keyClick(&form, Qt::Key_M, Qt::ControlModifier);
    QTest::keyClicks(form.MarkerEdit, QStringLiteral("never mind"));
    QTest::keyClick(form.MarkerEdit, Qt::Key_Escape);
    QVERIFY(!form.MarkerEdit->isVisible());
    QVERIFY(form.StopButton->isEnabled());

    QTest::keyClick(&form, Qt::Key_M, Qt::ControlModifier);
    // Enter on an empty field still marks, with an empty text. With "never mind" dropped by Esc,
    // that makes two markers, not three.
    QTest::keyClick(form.MarkerEdit, Qt::Key_Enter);
    QCOMPARE(form.RunControl().Markers().size(), std::size_t{2});

    form.StopButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(form.GoButton->isEnabled(), HungMs);
    const auto& record = form.RunControl().LastRunRecord();
    QVERIFY(record);
    QCOMPARE(record->Markers.size(), std::size_t{2});
    QCOMPARE(record->Markers[0].Text, std::string("stimulus on"));
    QCOMPARE(record->Markers[1].Text, std::string());
    QVERIFY(record->Markers[0].Position > 0);
    // Equal positions are allowed: no words need arrive between two markers.
    QVERIFY(record->Markers[1].Position >= record->Markers[0].Position);
    // A marker may sit at the very end of the run but not beyond its words.
    QVERIFY(record->Markers[1].Position <= record->Words);
}

QTEST_MAIN(TRunMarkerTest)
#include "run_marker_test.moc"
