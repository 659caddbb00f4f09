// Where the window's logs go: the folder chosen is shown, used by the next run and remembered
// for the next start; a folder logs cannot be written to is refused with the reason; the view
// control starts the viewer on the run under way.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "boardsim/boardsim_control.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int HungMs = 30000;

// A window whose dialogs and viewer are recorded instead of shown and started.
struct TFormFixture {
    TFormFixture() {
        Form.SetErrorPresenter([this](const QString& message) { Errors << message; });
        Form.SetFolderPicker([this](const QString&) { return Pick; });
        Form.SetViewerLauncher([this](const QStringList& arguments, const QString& folder) {
            Launches << (arguments.join(QLatin1Char('|')) + QStringLiteral(" in ") + folder);
            return LaunchProblem;
        });
    }
    TMainForm Form;
    QStringList Errors;
    QString Pick;
    QStringList Launches;
    QString LaunchProblem; // what the launcher answers
};

} // namespace

class TLogFolderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void aChosenFolderIsShownUsedAndRememberedAcrossStarts();
    void aFolderLogsCannotGoToIsRefusedWithTheReason_data();
    void aFolderLogsCannotGoToIsRefusedWithTheReason();
    void theViewControlStartsTheViewerFollowingTheRun();
    void aViewerThatCannotBeStartedIsSaidInTheMemoWithTheReason();

private:
    QTemporaryDir FSettingsHome;
    QTemporaryDir FStart; // the directory the program is started in
    QString FOriginal;
};

void TLogFolderTest::initTestCase() {
    QVERIFY(FSettingsHome.isValid());
    // The user's settings stay out of it: the window reads and writes this folder's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, FSettingsHome.path());
    FOriginal = QDir::currentPath();
}

void TLogFolderTest::init() {
    boardsim::Reset();
    QFile::remove(FSettingsHome.path() + QStringLiteral("/adlog/adlog.conf"));
    QVERIFY(QDir::setCurrent(FStart.path()));
}

void TLogFolderTest::cleanup() {
    QDir::setCurrent(FOriginal);
}

void TLogFolderTest::aChosenFolderIsShownUsedAndRememberedAcrossStarts() {
    QTemporaryDir chosen;
    {
        TFormFixture first;
        // Without a choice: the directory it was started in, as before.
        QCOMPARE(first.Form.FolderButton->text(), QStringLiteral("Folder: ") + FStart.path());
        first.Pick = chosen.path();
        first.Form.FolderButton->click();
        QCOMPARE(first.Errors, QStringList());
        QCOMPARE(first.Form.FolderButton->text(), QStringLiteral("Folder: ") + chosen.path());

        // A run logs there, and the folder cannot be changed under it.
        first.Form.GoButton->click();
        QVERIFY(first.Form.StopButton->isEnabled());
        QVERIFY(!first.Form.FolderButton->isEnabled());
        first.Form.StopButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(first.Form.GoButton->isEnabled(), HungMs);
        QCOMPARE(QDir(chosen.path()).entryList(QDir::Files).size(), 2); // the log and its record
        QCOMPARE(QDir(FStart.path()).entryList(QDir::Files), QStringList());
    }

    // The next start, from somewhere else, logs there too.
    QVERIFY(QDir::setCurrent(FStart.path()));
    TFormFixture second;
    QCOMPARE(QDir::currentPath(), chosen.path());
    QCOMPARE(second.Form.FolderButton->text(), QStringLiteral("Folder: ") + chosen.path());
    QCOMPARE(second.Form.LogMemo->toPlainText(), QString());

    // A remembered folder that is gone: said once, and the start directory is used.
    QVERIFY(QDir::setCurrent(FStart.path()));
    QVERIFY(chosen.remove());
    TFormFixture third;
    QCOMPARE(QDir::currentPath(), FStart.path());
    QCOMPARE(third.Form.LogMemo->toPlainText(),
             QStringLiteral("The log folder %1 cannot be used (No such file or directory); logs "
                            "go to %2.")
                 .arg(chosen.path(), FStart.path()));
}

void TLogFolderTest::aFolderLogsCannotGoToIsRefusedWithTheReason_data() {
    QTest::addColumn<QString>("pick");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << QStringLiteral("missing")
                             << QStringLiteral("No such file or directory");
    QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("Not a directory");
}

void TLogFolderTest::aFolderLogsCannotGoToIsRefusedWithTheReason() {
    QFETCH(QString, pick);
    QFETCH(QString, reason);
    QFile file(FStart.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    TFormFixture fixture;
    const QString absolute = QDir(FStart.path()).absoluteFilePath(pick);
    fixture.Pick = pick;
    fixture.Form.FolderButton->click();
    QCOMPARE(
        fixture.Errors,
        QStringList{QStringLiteral("Logs cannot be written to %1: %2.").arg(absolute, reason)});
    QCOMPARE(QDir::currentPath(), FStart.path());
    QCOMPARE(fixture.Form.FolderButton->text(), QStringLiteral("Folder: ") + FStart.path());
    QVERIFY(!QFile::exists(FSettingsHome.path() + QStringLiteral("/adlog/adlog.conf")));
}

void TLogFolderTest::theViewControlStartsTheViewerFollowingTheRun() {
    TFormFixture fixture;
    fixture.Form.show();
    fixture.Form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fixture.Form, HungMs));
    // No run yet: the viewer finds the newest log in the folder itself.
    QTest::keyClick(&fixture.Form, Qt::Key_F2);
    fixture.Form.GoButton->click();
    QVERIFY(fixture.Form.StopButton->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(fixture.Form.RunControl().LiveLogFileName(), HungMs);
    const QString log =
        FStart.filePath(QString::fromStdString(*fixture.Form.RunControl().LiveLogFileName()));
    fixture.Form.ViewButton->click();
    fixture.Form.StopButton->click();
    QCOMPARE(fixture.Launches, (QStringList{QStringLiteral(" in ") + FStart.path(),
                                            log + QStringLiteral(" in ") + FStart.path()}));
    // After the run the folder changes: the run's log is still shown from where it was made,
    // and the viewer starts in the new folder.
    QTemporaryDir elsewhere;
    QVERIFY(fixture.Form.SetLogFolder(elsewhere.path()));
    fixture.Launches.clear();
    fixture.Form.ViewButton->click();
    QCOMPARE(fixture.Launches, (QStringList{log + QStringLiteral(" in ") + elsewhere.path()}));
}

void TLogFolderTest::aViewerThatCannotBeStartedIsSaidInTheMemoWithTheReason() {
    TFormFixture fixture;
    fixture.LaunchProblem = QStringLiteral("There is no adlog-view in /opt/x (the logger's folder) "
                                           "nor on PATH (/usr/bin).");
    fixture.Form.ViewButton->click();
    const QStringList memo =
        fixture.Form.LogMemo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(memo.size() >= 2);
    QCOMPARE(
        memo.mid(memo.size() - 2),
        (QStringList{QStringLiteral("adlog-view could not be started."), fixture.LaunchProblem}));
}

QTEST_MAIN(TLogFolderTest)
#include "log_folder_test.moc"
