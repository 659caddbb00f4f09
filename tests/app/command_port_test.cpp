// The window's command port, served on the window's event loop: off until the status bar's
// Port button turns it on (remembered for the next start), how many programs are connected,
// the protocol's table on two connections, a refused setting that reaches the client and the
// memo rather than a message box, and a whole session from the documented Python client.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "app/window_port.h"
#include "boardsim/boardsim_control.h"
#include "tests/support/port_client.h"
#include "tests/support/port_protocol_steps.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <memory>

#include <sys/stat.h>

namespace {

constexpr int HungMs = 30000;

// The next answer on `client`, the window's events handled meanwhile.
std::optional<std::string> AwaitAnswer(testsupport::TPortClient& client) {
    std::optional<std::string> line;
    QTest::qWaitFor([&] { return (line = client.TryAnswer()).has_value() || client.Closed(); },
                    HungMs);
    return line;
}

bool MemoHasLine(TMainForm& form, const QString& line) {
    return form.LogMemo->toPlainText().split(QLatin1Char('\n')).contains(line);
}

} // namespace

class TCommandPortTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void offUntilTurnedOnRememberedAndCountsItsPrograms();
    void aSecondWindowLeavesTheFirstOnesPortAlone();
    void answersTheProtocolTableOnTwoConnections();
    void aPythonClientStartsMarksAndStopsARun();

private:
    std::unique_ptr<TMainForm> NewForm();

    QTemporaryDir FFolder;
    QString FOriginal;
    QString FRunFolder;
    std::string FSocket;
};

void TCommandPortTest::initTestCase() {
    QVERIFY(FFolder.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, FFolder.path());
    FOriginal = QDir::currentPath();
    QVERIFY(QDir::setCurrent(FFolder.path()));
    FRunFolder = FFolder.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkdir(FRunFolder));
    QCOMPARE(chmod(FRunFolder.toLocal8Bit().constData(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", FRunFolder.toLocal8Bit());
    FSocket = (FRunFolder + QStringLiteral("/adlog.sock")).toStdString();
    boardsim::Reset();
}

void TCommandPortTest::cleanupTestCase() {
    QDir::setCurrent(FOriginal);
}

void TCommandPortTest::init() {
    // Every case starts with the port off, as a first start has it.
    QSettings settings(QStringLiteral("adlog"), QStringLiteral("adlog"));
    settings.remove(QStringLiteral("CommandPort"));
    settings.sync();
}

std::unique_ptr<TMainForm> TCommandPortTest::NewForm() {
    auto form = std::make_unique<TMainForm>();
    form->SetErrorPresenter([](const QString& message) { QFAIL(qPrintable(message)); });
    form->show();
    return form;
}

void TCommandPortTest::offUntilTurnedOnRememberedAndCountsItsPrograms() {
    {
        const std::unique_ptr<TMainForm> form = NewForm();
        QCOMPARE(form->PortButton->text(), QStringLiteral("Port off"));
        QVERIFY(!std::filesystem::exists(FSocket));

        form->PortButton->click();
        QCOMPARE(form->PortButton->text(), QStringLiteral("Port on"));
        QVERIFY(MemoHasLine(
            *form, QStringLiteral("Command port at %1.").arg(QString::fromStdString(FSocket))));
        struct stat status {};
        QCOMPARE(lstat(FSocket.c_str(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        QCOMPARE(status.st_mode & 07777, 0600u);

        auto first = std::make_unique<testsupport::TPortClient>(FSocket);
        QVERIFY(first->Connected());
        QTRY_COMPARE_WITH_TIMEOUT(form->PortButton->text(), QStringLiteral("1 program connected"),
                                  HungMs);
        testsupport::TPortClient second(FSocket);
        QTRY_COMPARE_WITH_TIMEOUT(form->PortButton->text(), QStringLiteral("2 programs connected"),
                                  HungMs);
        first.reset();
        QTRY_COMPARE_WITH_TIMEOUT(form->PortButton->text(), QStringLiteral("1 program connected"),
                                  HungMs);
    }
    // The window's end closes the port; the next start opens it again.
    QVERIFY(!std::filesystem::exists(FSocket));
    {
        const std::unique_ptr<TMainForm> form = NewForm();
        QCOMPARE(form->PortButton->text(), QStringLiteral("Port on"));
        testsupport::TPortClient client(FSocket);
        QVERIFY(client.Connected());
        QVERIFY(client.Send(R"({"cmd":"status"})"));
        const std::optional<std::string> line = AwaitAnswer(client);
        QVERIFY(line);
        QVERIFY(testsupport::ParseAnswer(*line)["state"] == "idle");
        // Turned off: its programs are let go, and it stays off.
        form->PortButton->click();
        QCOMPARE(form->PortButton->text(), QStringLiteral("Port off"));
        QVERIFY(!std::filesystem::exists(FSocket));
        QVERIFY(client.AwaitClosed(std::chrono::milliseconds(HungMs)));
    }
    const std::unique_ptr<TMainForm> form = NewForm();
    QCOMPARE(form->PortButton->text(), QStringLiteral("Port off"));
}

void TCommandPortTest::aSecondWindowLeavesTheFirstOnesPortAlone() {
    const std::unique_ptr<TMainForm> first = NewForm();
    first->PortButton->click();
    QCOMPARE(first->PortButton->text(), QStringLiteral("Port on"));
    const std::unique_ptr<TMainForm> second = NewForm();
    second->Port().SetOn(true);
    QCOMPARE(second->PortButton->text(), QStringLiteral("Port off"));
    QVERIFY(MemoHasLine(*second, QStringLiteral("The command port is off: another program "
                                                "answers at %1.")
                                     .arg(QString::fromStdString(FSocket))));
    testsupport::TPortClient client(FSocket);
    QVERIFY(client.Send(R"({"cmd":"status"})"));
    QVERIFY(AwaitAnswer(client));
}

void TCommandPortTest::answersTheProtocolTableOnTwoConnections() {
    const std::unique_ptr<TMainForm> form = NewForm();
    form->PortButton->click();
    testsupport::TPortClient first(FSocket);
    testsupport::TPortClient second(FSocket);
    QVERIFY(first.Connected());
    QVERIFY(second.Connected());
    const testsupport::TPortStepsResult result =
        testsupport::RunPortSteps(first, second, AwaitAnswer);
    for (const std::string& mismatch : result.Mismatches)
        qWarning("%s", mismatch.c_str());
    QVERIFY(result.Mismatches.empty());
    // A setting Go refused went to its client and to the memo; the error presenter, a message
    // box in the program, was never asked (it fails the test).
    QVERIFY(MemoHasLine(*form, QStringLiteral("Can't acquire odd number of channels.")));
    // The window shows what the port set.
    QCOMPARE(form->ChEdit->text(), QStringLiteral("2"));
    QCOMPARE(form->HzEdit->text(), QStringLiteral("1000"));
    QCOMPARE(form->LogFormatRadios->ItemIndex(), 0);
    const auto& record = form->RunControl().LastRunRecord();
    QVERIFY(record);
    QCOMPARE(record->Markers.size(), std::size_t{2});
    QCOMPARE(record->Markers[0].Text, std::string("stimulus on"));
    QCOMPARE(record->Channels, 2u);
}

void TCommandPortTest::aPythonClientStartsMarksAndStopsARun() {
    const std::unique_ptr<TMainForm> form = NewForm();
    form->PortButton->click();
    QProcess client;
    client.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(ADLOG_SOURCE_DIR "/tests/docs/port_session.py"),
                  QStringLiteral("--socket"), QString::fromStdString(FSocket)});
    QVERIFY(client.waitForStarted(HungMs));
    // The window answers while the client runs: its event loop must go on.
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 4 * HungMs));
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             client.readAllStandardError().constData());
    const auto& record = form->RunControl().LastRunRecord();
    QVERIFY(record);
    QCOMPARE(record->Markers.size(), std::size_t{2});
    QCOMPARE(record->Markers[1].Text, std::string("stimulus off"));
}

QTEST_MAIN(TCommandPortTest)
#include "command_port_test.moc"
