#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "viewer/folder_watch.h"
#include "viewer/lanes_widget.h"
#include "viewer/view_window.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// `sweeps` sweeps of the simulated board's 16 channels on the ±5 V range, with a gap marker
// pair after `gapAt` sweeps.
std::string BoardWords(uint64_t firstSweep, uint64_t sweeps, uint64_t gapAt = UINT64_MAX) {
    boardsim::TStreamSettings settings;
    std::vector<uint32_t> words(sweeps * 16);
    boardsim::GenerateStream(settings, firstSweep * 16, words.data(), words.size());
    if (gapAt < sweeps) {
        words[gapAt * 16] = 0x80000000u | 32;
        words[gapAt * 16 + 1] = 0x80000000u | 32;
    }
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

void Append(const QString& path, const std::string& bytes) {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pixels of the trace colour in a rectangle of the window's picture.
int TracePixels(const QImage& image, const QRect& area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.blue() > 120 && pixel.red() < 80 && pixel.green() < 110)
                ++count;
        }
    return count;
}

} // namespace

class ViewWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        QVERIFY(FDirectory.isValid());
        FWindow = std::make_unique<TViewWindow>();
        FWindow->resize(900, 700);
        FWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
    }
    void cleanup() { FWindow.reset(); }

    // Sixteen lanes, each with its trace, and the gap counted.
    void ShowsEveryChannelInItsLane() {
        QVERIFY(ShowBoardLog("20261215_142509 62500 Hz @ 1 Raw.bin", 20000, 9000));
        QTRY_VERIFY(
            FWindow->CountsLabel->text().startsWith("2 invalid words, 1 gap (32 words lost)"));
        QVERIFY(FWindow->Document());
        QCOMPARE(FWindow->Document()->Channels().size(), std::size_t{16});
        FWindow->Lanes->ShowWholeFile();
        const QImage image = FWindow->Lanes->grab().toImage();
        const int lanes = 16;
        const int plotHeight = FWindow->Lanes->height() - 22;
        for (int lane = 0; lane < lanes; ++lane) {
            const QRect area(FWindow->Lanes->PlotLeft(), plotHeight * lane / lanes,
                             FWindow->Lanes->PlotWidth(), plotHeight / lanes);
            QVERIFY2(TracePixels(image, area) > FWindow->Lanes->PlotWidth() / 2,
                     qPrintable(QString("lane %1 has no trace").arg(lane)));
        }
        QVERIFY(FWindow->windowTitle().startsWith("20261215_142509 62500 Hz @ 1 Raw.bin"));
    }

    void KeysZoomPanAndFollow() {
        QVERIFY(ShowBoardLog("20261215_142510 62500 Hz @ 1 Raw.bin", 50000));
        TLanesWidget* lanes = FWindow->Lanes;
        const double whole = lanes->SweepsPerPixel();
        QTest::keyClick(lanes, Qt::Key_Plus);
        QCOMPARE(lanes->SweepsPerPixel(), whole / 2);
        const double first = lanes->FirstSweep();
        QTest::keyClick(lanes, Qt::Key_Right);
        QVERIFY(lanes->FirstSweep() > first);
        QTest::keyClick(lanes, Qt::Key_Left);
        QCOMPARE(lanes->FirstSweep(), first);
        for (int i = 0; i < 30; ++i)
            QTest::keyClick(lanes, Qt::Key_Plus); // down to single samples, and no further
        QVERIFY(lanes->SweepsPerPixel() < 0.1);
        QTest::keyClick(lanes, Qt::Key_Home);
        QCOMPARE(lanes->FirstSweep(), 0.0);
        QCOMPARE(lanes->SweepsPerPixel(), whole);
        QTest::keyClick(lanes, Qt::Key_F);
        QVERIFY(lanes->Following());
        QVERIFY(FWindow->FollowAction->isChecked());
        QTest::keyClick(lanes, Qt::Key_Left); // panning back stops following
        QVERIFY(!lanes->Following());
        QVERIFY(!FWindow->FollowAction->isChecked());

        // A dragged range zooms to it: from the plot's pixel 100 to its pixel 300 of the whole
        // file's view.
        QTest::keyClick(lanes, Qt::Key_Home);
        QCOMPARE(lanes->SweepsPerPixel(), whole);
        const int left = lanes->PlotLeft() + 100;
        const double from = 100 * whole;
        const double to = 300 * whole;
        QTest::mousePress(lanes, Qt::RightButton, {}, QPoint(left, 50));
        QTest::mouseMove(lanes, QPoint(left + 200, 60));
        QTest::mouseRelease(lanes, Qt::RightButton, {}, QPoint(left + 200, 60));
        QVERIFY(qAbs(lanes->FirstSweep() - from) < 1e-6 * from);
        const double end = lanes->FirstSweep() + lanes->PlotWidth() * lanes->SweepsPerPixel();
        QVERIFY2(qAbs(end - to) < 1e-6 * to,
                 qPrintable(QString("ends at %1, not %2").arg(end).arg(to)));
    }

    // The cursor readout: the time and every channel's value in volts under the mouse.
    void ReadoutShowsTimeAndValues() {
        QVERIFY(ShowBoardLog("20261215_142511 62500 Hz @ 1 Raw.bin", 10000));
        TLanesWidget* lanes = FWindow->Lanes;
        lanes->SetView(0, 1.0 / 8); // sample 0 of every channel under the plot's first pixels
        QTest::mouseMove(lanes, QPoint(lanes->PlotLeft() + 2, 40));
        const QString text = FWindow->ReadoutLabel->text();
        QVERIFY2(text.startsWith("t = 0.000000 s"), qPrintable(text));
        boardsim::TStreamSettings settings;
        for (unsigned channel : {0u, 7u, 15u}) {
            const unsigned position = (channel % 8) * 2 + channel / 8;
            const int16_t counts =
                static_cast<int16_t>(boardsim::SampleWord(settings, position) & 0xFFFF);
            // Each channel's text holds together: no-break spaces.
            const QString expected = QString("Ch%1\u00A0%2\u00A0V")
                                         .arg(QString::number(channel, 16).toUpper())
                                         .arg(counts * 5.0 / 32768, 0, 'f', 4);
            QVERIFY2(text.contains(expected), qPrintable(text + " lacks " + expected));
        }
    }

    // A record that names and scales channels: the readout gives their names and their values
    // in their units; the others stay in volts.
    void ReadoutShowsValuesInTheChannelsUnits() {
        const char* name = "20261215_142515 62500 Hz @ 1 Raw.bin";
        std::ofstream(FDirectory.filePath(QString(name) + ".json").toStdString())
            << "{\"schema\":\"adlog-run/1\",\"log_file\":\"" << name
            << "\",\"channels\":16,\"range\":{\"index\":1,\"full_scale_volts\":5.0},"
            << "\"channels_info\":[{\"index\":0,\"name\":\"Kraft x\",\"unit\":\"N\","
            << "\"scale\":25.5,\"offset\":-1.25},"
            << "{\"index\":9,\"name\":\"\",\"unit\":\"kPa\",\"scale\":-0.5,\"offset\":2}]}";
        QVERIFY(ShowBoardLog(name, 10000));
        TLanesWidget* lanes = FWindow->Lanes;
        lanes->SetView(0, 1.0 / 8);
        // Not where another test left the pointer: a move there would be none.
        QTest::mouseMove(lanes, QPoint(lanes->PlotLeft() + 3, 44));
        const QString text = FWindow->ReadoutLabel->text();
        boardsim::TStreamSettings settings;
        auto counts = [&](unsigned channel) {
            const unsigned position = (channel % 8) * 2 + channel / 8;
            return static_cast<int16_t>(boardsim::SampleWord(settings, position) & 0xFFFF);
        };
        const QChar space(0x00A0);
        const QString expected[] = {
            QString("Ch0") + space + "Kraft" + space + "x" + space +
                QString::number(counts(0) * 5.0 / 32768 * 25.5 - 1.25, 'g', 6) + space + "N",
            QString("Ch9") + space + QString::number(counts(9) * 5.0 / 32768 * -0.5 + 2, 'g', 6) +
                space + "kPa",
            QString("Ch1") + space + QString::number(counts(1) * 5.0 / 32768, 'f', 4) + space + "V",
        };
        for (const QString& want : expected)
            QVERIFY2(text.contains(want), qPrintable(text + " lacks " + want));
    }

    // Sample k is drawn at sweep k of the axis (8 pixels per sample here: columns 0, 8, 16 ...
    // hold samples 0, 1, 2 ...), and the readout names the sample drawn nearest the cursor.
    void EachSampleIsDrawnAtItsOwnPlace() {
        QVERIFY(ShowBoardLog("20261215_142513 62500 Hz @ 1 Raw.bin", 100));
        TLanesWidget* lanes = FWindow->Lanes;
        lanes->SetView(0, 1.0 / 8);
        lanes->grab();
        QList<int> drawn;
        const logread::TEnvelope& envelope = lanes->LastEnvelope();
        for (int column = 0; column < 40; ++column)
            if (!envelope.Columns[static_cast<std::size_t>(column)].Lane[0].Empty())
                drawn << column;
        QCOMPARE(drawn, (QList<int>{0, 8, 16, 24, 32}));
        const struct {
            int X;
            const char* Time;
        } cursors[] = {{0, "t = 0.000000 s"}, {22, "t = 0.000048 s"}, {27, "t = 0.000048 s"}};
        for (const auto& cursor : cursors) {
            QTest::mouseMove(lanes, QPoint(lanes->PlotLeft() + cursor.X, 40));
            QVERIFY2(FWindow->ReadoutLabel->text().startsWith(cursor.Time),
                     qPrintable(FWindow->ReadoutLabel->text()));
        }
    }

    // Every channel's value shows in full whatever the window's width: the readout wraps
    // between channels and the window gives it the lines it needs.
    void ReadoutShowsEveryChannelAtAnyWidth() {
        QVERIFY(ShowBoardLog("20261215_142514 62500 Hz @ 1 Raw.bin", 1000));
        for (int width : {560, 1000, 1280}) {
            FWindow->resize(width, 700);
            TLanesWidget* lanes = FWindow->Lanes;
            QTRY_COMPARE(FWindow->width(), width);
            QTest::mouseMove(lanes, QPoint(lanes->PlotLeft() + 100, 40));
            QLabel* readout = FWindow->ReadoutLabel;
            const QString text = readout->text();
            for (const char* channel : {"Ch0", "Ch8", "Ch1", "Ch9", "Ch2", "ChA", "Ch3", "ChB",
                                        "Ch4", "ChC", "Ch5", "ChD", "Ch6", "ChE", "Ch7", "ChF"})
                QVERIFY2(text.contains(QString(channel) + QChar(0x00A0)),
                         qPrintable(QString("%1 px: %2 lacks %3").arg(width).arg(text, channel)));
            // The text laid out at the label's width takes no more room than the label has.
            auto fits = [&] {
                const QRect room = readout->contentsRect();
                const QRect needed = readout->fontMetrics().boundingRect(
                    QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, text);
                return readout->isVisible() && needed.width() <= room.width() &&
                       needed.height() <= room.height();
            };
            QTRY_VERIFY2(fits(), qPrintable(QString("%1 px: the readout is cut off").arg(width)));
        }
    }

    // Following a folder: when the logger starts the next run's log there (created empty,
    // then written), the window first finds it empty and cannot show it yet; once it holds
    // words the window moves on to it, follows it and says so.
    void FollowingAFolderMovesOnToTheNextRunsLog() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString first = folder.filePath("20261215_150000 62500 Hz @ 1 Raw.bin");
        Append(first, BoardWords(0, 1000));
        QVERIFY(FWindow->FollowFolder(folder.path()));
        QCOMPARE(FWindow->windowTitle(),
                 QString("20261215_150000 62500 Hz @ 1 Raw.bin - adlog-view"));
        // The window's try at the empty log: it opens it read-only and closes it again.
        const std::string secondName = "20261215_150100 62500 Hz @ 1 Raw.bin";
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        QVERIFY(watch >= 0);
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(folder.path()).constData(),
                                  IN_CLOSE_NOWRITE) >= 0);
        const QString second = folder.filePath(QString::fromStdString(secondName));
        Append(second, "");
        bool triedEmpty = false;
        const auto tried = [&] {
            alignas(inotify_event) char events[4096];
            ssize_t got;
            while ((got = read(watch, events, sizeof events)) > 0)
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len > 0 && secondName == event->name)
                        triedEmpty = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            return triedEmpty;
        };
        QTRY_VERIFY_WITH_TIMEOUT(tried(), 10000);
        close(watch);
        QCOMPARE(FWindow->windowTitle(),
                 QString("20261215_150000 62500 Hz @ 1 Raw.bin - adlog-view"));

        Append(second, BoardWords(0, 500));
        QTRY_COMPARE_WITH_TIMEOUT(FWindow->windowTitle(),
                                  QString("20261215_150100 62500 Hz @ 1 Raw.bin - adlog-view"),
                                  10000);
        QCOMPARE(FWindow->NoticeLabel->text(),
                 QString("Moved on to the next run's log: 20261215_150100 62500 Hz @ 1 Raw.bin"));
        QVERIFY(FWindow->Message().isEmpty());
        QVERIFY(FWindow->Lanes->Following());
        QVERIFY(FWindow->Document());
        QTRY_COMPARE_WITH_TIMEOUT(FWindow->Document()->Status().Sweeps, uint64_t{500}, 60000);
    }

    // A view moved by hand stays on its log when the next run's log appears there, and says
    // so; F follows again, and the window moves on to it.
    void AMovedViewStaysOnItsLogUntilFollowedAgain() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(!FWindow->FollowFolder(folder.path()));
        QCOMPARE(FWindow->Message(),
                 QString("No log in %1 yet: the next run's log shows when it starts.")
                     .arg(folder.path()));
        Append(folder.filePath("20261215_160000 62500 Hz @ 1 Raw.bin"), BoardWords(0, 1000));
        QVERIFY(FWindow->FollowFolder(folder.path()));
        QTest::keyClick(FWindow->Lanes, Qt::Key_Home);
        QVERIFY(!FWindow->Lanes->Following());
        Append(folder.filePath("20261215_160100 62500 Hz @ 1 Raw.bin"), BoardWords(0, 500));
        QTRY_COMPARE_WITH_TIMEOUT(
            FWindow->NoticeLabel->text(),
            QString("A newer log is in the folder: 20261215_160100 62500 Hz @ 1 Raw.bin (F "
                    "follows it)"),
            60000);
        QCOMPARE(FWindow->windowTitle(),
                 QString("20261215_160000 62500 Hz @ 1 Raw.bin - adlog-view"));
        QTest::keyClick(FWindow->Lanes, Qt::Key_F);
        QTRY_COMPARE_WITH_TIMEOUT(FWindow->windowTitle(),
                                  QString("20261215_160100 62500 Hz @ 1 Raw.bin - adlog-view"),
                                  60000);
        QCOMPARE(FWindow->NoticeLabel->text(),
                 QString("Moved on to the next run's log: 20261215_160100 62500 Hz @ 1 Raw.bin"));
    }

    // A folder that takes long to list never stalls the window: its event loop runs while a
    // look waits (here until that loop itself lets it go), and the look then reaches the
    // window's thread.
    void ASlowFolderDoesNotStallTheWindow() {
        const std::thread::id windowThread = std::this_thread::get_id();
        std::atomic<bool> started{false};
        std::promise<void> letGo;
        const std::shared_future<void> goes = letGo.get_future().share();
        std::vector<TFolderLook> looks;
        std::vector<std::thread::id> deliveredOn;
        TFolderWatch watch(
            [&](TFolderLook look) {
                deliveredOn.push_back(std::this_thread::get_id());
                looks.push_back(std::move(look));
            },
            [&started, goes](const QString& folder) {
                started = true;
                // A look on the window's thread waits here in vain and finds nothing.
                const bool freed =
                    goes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
                return TFolderLook{
                    folder, freed ? folder + "/20261215_170000 62500 Hz @ 1 Raw.bin" : QString(),
                    4000};
            },
            std::chrono::milliseconds(1));
        watch.Watch("/slow/folder");
        QTRY_VERIFY_WITH_TIMEOUT(started, 60000);
        letGo.set_value();
        QTRY_VERIFY_WITH_TIMEOUT(!looks.empty(), 60000);
        QCOMPARE(looks[0].Folder, QString("/slow/folder"));
        QCOMPARE(looks[0].Newest, QString("/slow/folder/20261215_170000 62500 Hz @ 1 Raw.bin"));
        QCOMPARE(looks[0].Size, qint64{4000});
        QVERIFY(deliveredOn[0] == windowThread);
    }

    // A log that grows is followed: its newest data shows without the user doing anything.
    void FollowsAGrowingLog() {
        const QString path = FDirectory.filePath("20261215_142512 62500 Hz @ 1 Raw.bin");
        Append(path, BoardWords(0, 1000));
        QVERIFY(FWindow->OpenLog(path));
        QVERIFY(FWindow->Document());
        QTRY_VERIFY_WITH_TIMEOUT(FWindow->Document()->Status().Sweeps == 1000, 60000);
        Append(path, BoardWords(1000, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(FWindow->Lanes->Following(), 60000);
        Append(path, BoardWords(2000, 3000));
        TLanesWidget* lanes = FWindow->Lanes;
        QTRY_VERIFY_WITH_TIMEOUT(lanes->SweepAt(lanes->PlotLeft() + lanes->PlotWidth()) >= 4999.0,
                                 60000);
    }

    // The run a followed log belongs to gains a marker (its journal a line): the window shows
    // it where the marker lies, without the log having grown.
    void ShowsTheMarkersOfTheRunItFollows() {
        const std::string name = "20261215_142513 62500 Hz @ 1 Raw.bin";
        const QString path = FDirectory.filePath(QString::fromStdString(name));
        const QString journal =
            FDirectory.filePath(QString::fromStdString("." + name + ".journal"));
        Append(path, BoardWords(0, 1000));
        Append(path + ".json",
               R"({"schema":"adlog-run/1","state":"recording","channels":16,"markers":[]})");
        Append(journal, R"({"journal":"adlog-journal/1","log_file":")" + name +
                            R"(","flush_period_s":1,"piece_bytes":16777216,)"
                            R"("piece_hash":"xxh3-64"})"
                            "\n");
        QVERIFY(FWindow->OpenLog(path));
        QVERIFY(FWindow->Document()->WaitCaughtUp(std::chrono::seconds(120)));
        TLanesWidget* lanes = FWindow->Lanes;
        // What the window last drew at sweep 300, in its lanes.
        auto markerPixels = [&] {
            const int x = lanes->PlotLeft() +
                          static_cast<int>(
                              std::lround((300 - lanes->FirstSweep()) / lanes->SweepsPerPixel()));
            const QImage shown = FWindow->screen()->grabWindow(FWindow->winId()).toImage();
            const QPoint top = lanes->mapTo(FWindow.get(), QPoint(x, 0));
            int count = 0;
            for (int y = top.y(); y < top.y() + lanes->height() && y < shown.height(); ++y) {
                const QColor pixel = shown.pixelColor(top.x(), y);
                if (pixel.red() > 140 && pixel.green() < 60 && pixel.blue() > 140)
                    ++count;
            }
            return count;
        };
        QTRY_VERIFY_WITH_TIMEOUT(lanes->LastEnvelope().Columns.size() > 0, 60000);
        QCOMPARE(markerPixels(), 0);
        Append(journal, R"({"durable":{"bytes":64000,"words":16000,"time":"2026-12-15T14:25:14"},)"
                        R"("markers":[{"position":4800,"seconds":0.3,"time":"2026-12-15T14:25:14",)"
                        R"("text":"stimulus"}],"pieces":[]})"
                        "\n");
        QTRY_VERIFY_WITH_TIMEOUT(markerPixels() > lanes->height() / 4, 60000);
    }

    // A run that did not end as it should says so beside the counts: interrupted (its record
    // left "recording" with no program writing the log, or completed from the log afterwards)
    // or failed, with the record's reason. A run still recording says nothing until its
    // program dies; a complete one, or a log without a record, nothing.
    void TellsARunThatDidNotEndAsItShould() {
        const char* interrupted = "The run was interrupted before it completed this record; "
                                  "completed from the log by adlog-info --finish.";
        struct TCase {
            const char* Name;
            const char* State; // none: no record
            const char* Reason;
            bool WriterHolds;
            const char* Shown;
        };
        const TCase cases[] = {
            {"20261215_142520 62500 Hz @ 1 Raw.bin", nullptr, nullptr, false, ""},
            {"20261215_142521 62500 Hz @ 1 Raw.bin", "complete", nullptr, false, ""},
            {"20261215_142522 62500 Hz @ 1 Raw.bin", "failed",
             "Cannot write to the log: No space left on device.", false,
             "Failed run: Cannot write to the log: No space left on device."},
            {"20261215_142523 62500 Hz @ 1 Raw.bin", "failed", interrupted, false,
             "Interrupted run: the program ended without ending it"},
            {"20261215_142524 62500 Hz @ 1 Raw.bin", "recording", nullptr, false,
             "Interrupted run: the program ended without ending it"},
            {"20261215_142525 62500 Hz @ 1 Raw.bin", "recording", nullptr, true, ""},
        };
        for (const TCase& test : cases) {
            const QString path = FDirectory.filePath(test.Name);
            Append(path, BoardWords(0, 100));
            if (test.State)
                Append(path + ".json", std::string(R"({"schema":"adlog-run/1","state":")") +
                                           test.State + "\",\"reason\":" +
                                           (test.Reason ? "\"" + std::string(test.Reason) + "\""
                                                        : std::string("null")) +
                                           "}");
            const int writer = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
            QVERIFY(writer >= 0);
            if (test.WriterHolds)
                QCOMPARE(::flock(writer, LOCK_EX), 0);
            QVERIFY(FWindow->OpenLog(path));
            QVERIFY(FWindow->Document()->WaitCaughtUp(std::chrono::seconds(60)));
            QTRY_COMPARE(FWindow->RunLabel->text(), QString(test.Shown));
            if (test.WriterHolds) {
                // Its program dies: the lock goes with it, and the record stays "recording".
                ::close(writer);
                QTRY_COMPARE_WITH_TIMEOUT(FWindow->RunLabel->text(),
                                          QString("Interrupted run: the program ended without "
                                                  "ending it"),
                                          10000);
            } else {
                ::close(writer);
            }
        }
    }

    void BadFilesLeaveAMessage() {
        QVERIFY(!FWindow->OpenLog(FDirectory.filePath("missing Raw.bin")));
        QVERIFY2(FWindow->Message().endsWith("missing Raw.bin: No such file or directory"),
                 qPrintable(FWindow->Message()));
        const QString empty = FDirectory.filePath("empty All.csv");
        Append(empty, "");
        QVERIFY(!FWindow->OpenLog(empty));
        QVERIFY(FWindow->Message().endsWith("empty All.csv: the file is empty"));
        QVERIFY(!FWindow->Lanes->isVisible());
        // A good file after a bad one shows again.
        const QString good = FDirectory.filePath("good Raw.bin");
        Append(good, BoardWords(0, 100));
        QVERIFY(FWindow->OpenLog(good));
        QVERIFY(FWindow->Message().isEmpty());
    }

private:
    // A new raw log of `sweeps` of the board's sweeps (see BoardWords), opened in the window
    // and summarized to its end.
    bool ShowBoardLog(const char* name, uint64_t sweeps, uint64_t gapAt = UINT64_MAX) {
        const QString path = FDirectory.filePath(name);
        Append(path, BoardWords(0, sweeps, gapAt));
        return FWindow->OpenLog(path) &&
               FWindow->Document()->WaitCaughtUp(std::chrono::seconds(120));
    }

    QTemporaryDir FDirectory;
    std::unique_ptr<TViewWindow> FWindow;
};

QTEST_MAIN(ViewWindowTest)
#include "view_window_test.moc"
