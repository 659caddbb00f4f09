// The window's start of the viewer: the one beside the logger first, else the search path's,
// with the arguments and in the folder given; where there is none, or it cannot be started, the
// reason names where it looked or what the system said.

#include "app/viewer_launch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Bounds the wait for the started viewer's report. The wait ends as soon as the file is there, so
// a passing run does not spend it.
constexpr int HungMs = 30000;

// A stand-in viewer that writes its name, its arguments and its working folder to `report`.
void MakeViewer(const QString& folder, const QString& name, const QString& report) {
    QFile file(QDir(folder).filePath(QStringLiteral("adlog-view")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The script writes to a .part file and renames it, so the report appears only when it is
    // complete and can be read as soon as it exists. $* joins the arguments with spaces, and $PWD
    // tells the folder the script runs in.
    file.write(QStringLiteral("#!/bin/sh\necho \"%1 $* in $PWD\" >'%2.part' && mv '%2.part' '%2'\n")
                   .arg(name, report)
                   .toUtf8());
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
}

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
// Trimming drops the newline that echo adds.
QString ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

} // namespace

class TViewerLaunchTest : public QObject {
    Q_OBJECT

private slots:
    void theViewerBesideTheLoggerComesBeforeThePathsOne_data();
    void theViewerBesideTheLoggerComesBeforeThePathsOne();
    void withoutAViewerTheReasonNamesWhereItLooked();
    void aViewerThatCannotRunIsNamedWithTheSystemsReason();
};

void TViewerLaunchTest::theViewerBesideTheLoggerComesBeforeThePathsOne_data() {
    QTest::addColumn<bool>("beside");
    QTest::addColumn<bool>("besideExecutable");
    QTest::addColumn<QString>("started");
    QTest::newRow("beside and on the path") << true << true << QStringLiteral("beside");
    // A file of the right name without the execute bit must be passed over, not reported as a
    // viewer that fails to start.
    QTest::newRow("beside, not executable") << true << false << QStringLiteral("path");
    QTest::newRow("on the path only") << false << false << QStringLiteral("path");
}

void TViewerLaunchTest::theViewerBesideTheLoggerComesBeforeThePathsOne() {
    QFETCH(bool, beside);
    QFETCH(bool, besideExecutable);
    QFETCH(QString, started);
    QTemporaryDir logger, empty, onPath, logs, reports;
    const QString report = reports.filePath(QStringLiteral("started"));
    if (beside) {
        MakeViewer(logger.path(), QStringLiteral("beside"), report);
        if (!besideExecutable)
            QVERIFY(QFile::setPermissions(logger.filePath(QStringLiteral("adlog-view")),
                                          QFile::ReadOwner | QFile::WriteOwner));
    }
    MakeViewer(onPath.path(), QStringLiteral("path"), report);
    // The viewer is in the second folder of the path, so the search has to go on past a folder
    // that has none.
    const QString path = empty.path() + QLatin1Char(':') + onPath.path();
    // An empty string means the viewer was started, not that the script has already run, so the
    // report is polled for below.
    QCOMPARE(app::StartViewer(logger.path(), path,
                              {QStringLiteral("a log.csv"), QStringLiteral("--x")}, logs.path()),
             QString());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(report), HungMs);
    // In the first row this is "beside a log.csv --x in " followed by the logs folder.
    QCOMPARE(ReadAll(report), started + QStringLiteral(" a log.csv --x in ") + logs.path());
}

void TViewerLaunchTest::withoutAViewerTheReasonNamesWhereItLooked() {
    QTemporaryDir logger, onPath;
    const QString path = onPath.path() + QStringLiteral(":/nonexistent");
    QCOMPARE(app::StartViewer(logger.path(), path, {}, logger.path()),
             QStringLiteral("There is no adlog-view in ") + logger.path() +
                 QStringLiteral(" (the logger's folder) nor on PATH (") + path +
                 QStringLiteral(")."));
    // An empty search path is still quoted in the reason, as empty brackets.
    QCOMPARE(app::StartViewer(logger.path(), QString(), {}, logger.path()),
             QStringLiteral("There is no adlog-view in ") + logger.path() +
                 QStringLiteral(" (the logger's folder) nor on PATH ()."));
}

void TViewerLaunchTest::aViewerThatCannotRunIsNamedWithTheSystemsReason() {
    QTemporaryDir logger;
    // Executable, but nothing the system can run.
    QFile file(logger.filePath(QStringLiteral("adlog-view")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The literal is in two pieces because a hex escape takes every hex digit that follows: in one
    // piece, the E would be read as part of the escape.
    file.write("\x7f"
               "ELF not really");
    file.close();
    // With the execute bit set the search accepts the file, so the failure has to come from
    // starting it.
    QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
    const QString problem = app::StartViewer(logger.path(), QString(), {}, QDir::tempPath());
    QVERIFY2(problem.startsWith(file.fileName() + QStringLiteral(": ")), qPrintable(problem));
    // The colon and the space take two characters, so a size more than three over the name's
    // leaves at least two for the system's reason.
    QVERIFY2(problem.size() > file.fileName().size() + 3, qPrintable(problem));
}

QTEST_MAIN(TViewerLaunchTest)
#include "viewer_launch_test.moc"
