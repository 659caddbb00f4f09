// The window with the real run control on the simulated board: the keys start and stop a run,
// the automatic halt stops one from inside the depth handler, and closing waits for the run.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "app/session_end.h"
#include "boardsim/boardsim_control.h"
#include "tests/app/memo_lines.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

namespace {

using apptest::HaltLine1;
using apptest::HaltLine2;
using apptest::MemoLines;

// Only ever reached by a hung test: its runs last well under a second.
constexpr int HungMs = 20000;

const QString Marker = QStringLiteral("-- handled during Stop --");

// Sees the marker line as the window takes it, and notes whether the window was still open.
class TMarkerWatch : public QObject {
public:
    explicit TMarkerWatch(QWidget& window) : FWindow(window) { window.installEventFilter(this); }
    std::promise<bool> Seen; // the window's visibility at that moment

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == app::StatusTextEventType) {
            const auto& text = static_cast<app::TStatusTextEvent*>(event)->Text;
            if (text && *text == Marker.toStdString())
                Seen.set_value(FWindow.isVisible());
        }
        return false;
    }

private:
    QWidget& FWindow;
};

// Plays a driver that keeps the run's reads until the window has taken the marker line (or the
// bound runs out), so everything posted before the marker is handled inside Stop's wait.
class THoldReadsUntilMarker {
public:
    explicit THoldReadsUntilMarker(QWidget& window)
        : FWatch(window), FSeen(FWatch.Seen.get_future()) {
        boardsim::IgnoreStopAndCancel(true);
        FReleaser = std::thread([this] {
            FSeen.wait_for(std::chrono::milliseconds(HungMs));
            boardsim::ReleaseIgnoredReads();
        });
    }
    ~THoldReadsUntilMarker() { Join(); }

    void Join() {
        if (FReleaser.joinable())
            FReleaser.join();
    }
    // After Join: the window's visibility when it took the marker.
    std::future<bool>& Seen() { return FSeen; }

private:
    TMarkerWatch FWatch;
    std::future<bool> FSeen;
    std::thread FReleaser;
};

} // namespace

class TRunWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void enterStartsAndEscapeStopsARun();
    void rejectedSettingReachesThePresenter();
    void goSaysWhetherTheRunWillHoldBeforeItStartsWithTheWindowAlive();
    void haltStopsTheRunOnceWhileMoreDeepMessagesArrive();
    void closingDuringARunStopsItFirst();
    void closingWhileStopWaitsClosesAfterIt();
    void endSignalEndsTheRunAsClosingDoes_data();
    void endSignalEndsTheRunAsClosingDoes();

private:
    void StartRun(TMainForm& form);

    std::unique_ptr<QTemporaryDir> FDirectory;
    QStringList FErrors;
};

void TRunWindowTest::initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
}

void TRunWindowTest::init() {
    boardsim::Reset();
    FErrors.clear();
    // Each test's log files in a directory of their own.
    FDirectory = std::make_unique<QTemporaryDir>();
    QVERIFY(FDirectory->isValid());
    QVERIFY(QDir::setCurrent(FDirectory->path()));
}

void TRunWindowTest::cleanup() {
    boardsim::Reset(); // gives back any read a failed test left ignored
    QVERIFY(QDir::setCurrent(QDir::tempPath()));
    FDirectory.reset();
}

void TRunWindowTest::StartRun(TMainForm& form) {
    form.SetErrorPresenter([this](const QString& message) { FErrors << message; });
    form.GoButton->click();
    QVERIFY2(form.StopButton->isEnabled(), qPrintable(form.LogMemo->toPlainText()));
    QVERIFY(form.RunControl().HasDataThread());
}

void TRunWindowTest::enterStartsAndEscapeStopsARun() {
    TMainForm form;
    form.SetErrorPresenter([this](const QString& message) { FErrors << message; });
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    form.HzEdit->setFocus();

    QTest::keyClick(form.HzEdit, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(form.StopButton->isEnabled(), HungMs);
    QVERIFY(!form.GoButton->isEnabled());
    QVERIFY(MemoLines(form).contains(QStringLiteral("Start/Stop = FCEF/FCEE")));
    QVERIFY(boardsim::WaitUntilProduced(0, 50000, std::chrono::milliseconds(HungMs)));

    QTest::keyClick(form.HzEdit, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(MemoLines(form).contains(QStringLiteral("Done.")), HungMs);
    QVERIFY(form.GoButton->isEnabled());
    QVERIFY(!form.StopButton->isEnabled());
    QVERIFY(!form.RunControl().HasDataThread());
    QVERIFY(!boardsim::BoardState(0).EngineRunning);
    QCOMPARE(QDir().entryList({QStringLiteral("* 62500 Hz @ 1 All.csv")}, QDir::Files).size(), 1);
    QVERIFY(FErrors.isEmpty());
}

void TRunWindowTest::rejectedSettingReachesThePresenter() {
    TMainForm form;
    form.SetErrorPresenter([this](const QString& message) { FErrors << message; });
    form.ChEdit->setText(QStringLiteral("abc"));
    form.GoButton->click();
    QCOMPARE(FErrors, QStringList{QStringLiteral("'abc' is not a valid integer value.")});
    QVERIFY(form.GoButton->isEnabled());
    QVERIFY(!form.StopButton->isEnabled());
}

void TRunWindowTest::goSaysWhetherTheRunWillHoldBeforeItStartsWithTheWindowAlive() {
    TMainForm form;
    form.ChEdit->setText(QStringLiteral("8"));
    std::string channels;
    std::promise<void> windowRan;
    std::future<void> ran = windowRan.get_future();
    form.CheckBeforeGo = [&](const acquisition::TWindowSettings& settings) {
        channels = settings.ChannelText;
        // Answered only by the window's own loop: a check that froze it would wait here.
        QMetaObject::invokeMethod(
            &form, [&] { windowRan.set_value(); }, Qt::QueuedConnection);
        return ran.wait_for(std::chrono::milliseconds(HungMs)) == std::future_status::ready
                   ? std::string("Expected to hold: disk x3.1, buffering x12, space for 41 h.")
                   : std::string("the window froze");
    };
    StartRun(form);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(channels, std::string("8"));
    QCOMPARE(MemoLines(form).value(0),
             QStringLiteral("Expected to hold: disk x3.1, buffering x12, space for 41 h."));
    form.StopButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(MemoLines(form).contains(QStringLiteral("Done.")), HungMs);
    QVERIFY(FErrors.isEmpty());
}

void TRunWindowTest::haltStopsTheRunOnceWhileMoreDeepMessagesArrive() {
    TMainForm form;
    StartRun(form);
    if (QTest::currentTestFailed())
        return;
    // The run cannot end before the test lets it, so what is posted below is handled while
    // the halt's Stop waits for it.
    THoldReadsUntilMarker hold(form);

    form.Handle()->PostQueueDepth(256);
    form.Handle()->PostQueueDepth(300);
    platform::PostStatusText(form.Handle(), Marker.toStdString());
    form.Handle()->PostQueueDepth(1000);
    QTRY_VERIFY_WITH_TIMEOUT(MemoLines(form).contains(QStringLiteral("Done.")), HungMs);
    hold.Join();

    const QStringList lines = MemoLines(form);
    QCOMPARE(lines.count(HaltLine1), 1);
    QCOMPARE(lines.count(HaltLine2), 1);
    const qsizetype halt = lines.indexOf(HaltLine1);
    QCOMPARE(lines.value(halt + 1), HaltLine2);
    QVERIFY(halt < lines.indexOf(Marker));
    QVERIFY(lines.indexOf(Marker) < lines.indexOf(QStringLiteral("Done.")));
    QVERIFY(!form.RunControl().HasDataThread());
    QVERIFY(form.GoButton->isEnabled());
    QVERIFY(!form.StopButton->isEnabled());
}

void TRunWindowTest::closingDuringARunStopsItFirst() {
    TMainForm form;
    form.show();
    StartRun(form);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(boardsim::WaitUntilProduced(0, 50000, std::chrono::milliseconds(HungMs)));

    QVERIFY(form.close());
    QVERIFY(!form.isVisible());
    QVERIFY(MemoLines(form).contains(QStringLiteral("Done.")));
    QVERIFY(!form.RunControl().HasDataThread());
    QVERIFY(!boardsim::BoardState(0).EngineRunning);
}

void TRunWindowTest::closingWhileStopWaitsClosesAfterIt() {
    TMainForm form;
    form.show();
    StartRun(form);
    if (QTest::currentTestFailed())
        return;
    THoldReadsUntilMarker hold(form);

    // The user asks to close while the Stop pressed by Esc waits for the run.
    QMetaObject::invokeMethod(&form, &QWidget::close, Qt::QueuedConnection);
    platform::PostStatusText(form.Handle(), Marker.toStdString());
    form.StopButton->click();
    hold.Join();

    QCOMPARE(hold.Seen().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    QVERIFY2(hold.Seen().get(), "the window closed while the run was still ending");
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), HungMs);
    QVERIFY(MemoLines(form).contains(QStringLiteral("Done.")));
    QVERIFY(!form.RunControl().HasDataThread());
}

void TRunWindowTest::endSignalEndsTheRunAsClosingDoes_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TRunWindowTest::endSignalEndsTheRunAsClosingDoes() {
    QFETCH(int, signalNumber);
    struct sigaction current {};
    QCOMPARE(sigaction(signalNumber, nullptr, &current), 0);
    if (current.sa_handler == SIG_IGN)
        QSKIP("ignored since the test started (nohup, a background job): left ignored");
    TMainForm form;
    app::TSessionEnd sessionEnd(form);
    form.show();
    StartRun(form);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(boardsim::WaitUntilProduced(0, 50000, std::chrono::milliseconds(HungMs)));

    QCOMPARE(raise(signalNumber), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), HungMs);
    const QStringList lines = MemoLines(form);
    QCOMPARE(lines.count(QStringLiteral("Done.")), 1);
    QVERIFY(lines.indexOf(QStringLiteral("Worker thread was stopped.")) >= 0);
    QVERIFY(!form.RunControl().HasDataThread());
    QVERIFY(!boardsim::BoardState(0).EngineRunning);
    const logging::TRunCounters* counters = form.RunControl().Counters();
    QVERIFY(counters != nullptr);
    QVERIFY(counters->Buffers.load() > 0);
    // Every buffer the board completed went to the file.
    QCOMPARE(counters->Words.load(), boardsim::BoardState(0).NextIndex);
}

QTEST_MAIN(TRunWindowTest)
#include "run_window_test.moc"
