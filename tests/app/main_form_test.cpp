// The main window on its own: controls and layout, the board list, the channel rule, the two
// posted messages and the keyboard. What Go and Stop do is tested with run control.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "boardsim/boardsim_control.h"
#include "tests/app/memo_lines.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <thread>

namespace {

using apptest::HaltLine1;
using apptest::HaltLine2;
using apptest::MemoLines;

// Only ever reached by a hung test.
constexpr int HungMs = 30000;

// Reads the entries in index order, so a comparison also checks the position of each board.
QStringList ComboEntries(const QComboBox& combo) {
    QStringList entries;
    for (int i = 0; i < combo.count(); ++i)
        entries << combo.itemText(i);
    return entries;
}

// A window whose message boxes are recorded instead of shown.
struct TFormFixture {
    // The presenter goes in once the window is built. The window reads the board list while it is
    // constructed, so a test must set up the simulated boards before it makes a fixture. The
    // callback keeps a pointer to the fixture, which therefore has to stay where it was made.
    TFormFixture() {
        Form.SetErrorPresenter([this](const QString& message) { Errors << message; });
    }
    TMainForm Form;
    QStringList Errors;
};

// The window's name for the control that has the focus; an item stands for its group.
QString FocusName(const TMainForm& form) {
    // A focused radio button is replaced by its parent, which works because the items are direct
    // children of their group. A widget missing from the table is returned with its class name, so
    // a failed comparison shows where the focus went instead.
    QWidget* focus = QApplication::focusWidget();
    if (focus && qobject_cast<QRadioButton*>(focus))
        focus = focus->parentWidget();
    const std::pair<QWidget*, const char*> controls[] = {
        {form.DeviceCombo, "DeviceCombo"},
        {form.RangeRadios, "RangeRadios"},
        {form.DifferentialCheck, "DifferentialCheck"},
        {form.ChEdit, "ChEdit"},
        {form.HzEdit, "HzEdit"},
        {form.LogFormatRadios, "LogFormatRadios"},
        {form.GoButton, "GoButton"},
        {form.StopButton, "StopButton"},
        {form.LogMemo, "LogMemo"}};
    for (const auto& [widget, name] : controls)
        if (widget == focus)
            return QString::fromLatin1(name);
    return focus ? QStringLiteral("other: ") + focus->metaObject()->className()
                 : QStringLiteral("none");
}

// Key and focus tests need the active window, because Qt gives the keyboard focus only to a widget
// in it. A failed QVERIFY records the failure but returns from this helper only; the calling test
// still goes on.
void ShowActive(TMainForm& form) {
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row. Each test makes its own
// window; the simulated boards and the current directory are shared by the whole process.
class TMainFormTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void defaults();
    void layoutKeepsTheColumnAndGivesTheMemoEveryWidthChange();
    void enablingSetsExactlyItsControls();
    void radioGroupCanChooseNone();

    void boardList_data();
    void boardList();
    void boardListAsksForEveryIndexOnce();

    void channelRule_data();
    void channelRule();

    void queueDepth_data();
    void queueDepth();
    void haltHappensOnceForARunOfDeepMessages();
    void statusLinesFromTwoThreadsArriveWholeAndInOrder();
    void processMessagesHandlesWaitingMessagesAndReturns();
    void postsOutliveTheWindowHarmlessly();
    void errorsReachThePresenter();

    void enterAndEscape_data();
    void enterAndEscape();
    void mnemonicsPressTheButtons();
    void memoKeepsItsEnter();
    void focusOrder();
    void arrowKeysMoveTheChoiceWithinAGroup();

private:
    std::unique_ptr<QTemporaryDir> FWorkingDirectory;
};

// Runs once before all the tests, and a failure here keeps them from running. The current
// directory belongs to the process, so it holds for every window made later.
void TMainFormTest::initTestCase() {
    // Anything a pressed Go writes lands here, not in the build tree.
    FWorkingDirectory = std::make_unique<QTemporaryDir>();
    QVERIFY(FWorkingDirectory->isValid());
    QVERIFY(QDir::setCurrent(FWorkingDirectory->path()));
}

// Runs before each test and also before each row of a table, so the boards, failing calls and
// journal set up by one row do not reach the next. A row's own setup has to come after this.
void TMainFormTest::init() {
    boardsim::Reset();
}

void TMainFormTest::defaults() {
    // With two boards the current index 0 is a real choice; with an empty list it would be -1, as
    // the board list test shows.
    boardsim::SetBoards({"First", "Second"});
    TFormFixture fixture;
    const TMainForm& form = fixture.Form;

    QCOMPARE(form.windowTitle(), QStringLiteral("A/D Logging Demo"));
    QCOMPARE(form.GroupBox1->title(), QStringLiteral("Device"));
    QVERIFY(!form.DeviceCombo->isEditable());
    QCOMPARE(form.DeviceCombo->currentIndex(), 0);

    QCOMPARE(form.RangeRadios->title(), QStringLiteral("Range"));
    QStringList rangeItems;
    for (int i = 0; i < form.RangeRadios->Count(); ++i)
        rangeItems << form.RangeRadios->Button(i)->text();
    // The split gives seven labels, so the default index 1 checked below is ±5V.
    QCOMPARE(rangeItems, QString::fromUtf8("±12V ±5V ±2.5V ±1.25V ±.625V ±.3125V ±10V").split(' '));
    QCOMPARE(form.RangeRadios->ItemIndex(), 1);

    QCOMPARE(form.DifferentialCheck->text(), QStringLiteral("Differential"));
    QVERIFY(!form.DifferentialCheck->isChecked());
    QCOMPARE(form.Label3->text(), QStringLiteral("Channels"));
    QCOMPARE(form.ChEdit->text(), QStringLiteral("16"));
    QCOMPARE(form.Label1->text(), QStringLiteral("Speed per channel (Hz)"));
    QCOMPARE(form.HzEdit->text(), QStringLiteral("62500"));

    QCOMPARE(form.LogFormatRadios->title(), QStringLiteral("Log Format"));
    QCOMPARE(form.LogFormatRadios->Button(0)->text(), QStringLiteral("Raw (.bin)"));
    QCOMPARE(form.LogFormatRadios->Button(1)->text(), QStringLiteral("All Channels (.csv)"));
    QCOMPARE(form.LogFormatRadios->ItemIndex(), 1);

    QCOMPARE(form.GoButton->text(), QStringLiteral("&Go"));
    QCOMPARE(form.StopButton->text(), QStringLiteral("&Stop"));
    QCOMPARE(form.DepthLabel->text(), QString());
    QVERIFY(form.LogMemo->toPlainText().isEmpty());
    QVERIFY(!form.LogMemo->isReadOnly());
    QCOMPARE(form.LogMemo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form.LogMemo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    // Idle: everything enabled but Stop.
    for (QWidget* control :
         QList<QWidget*>{form.DeviceCombo, form.RangeRadios, form.DifferentialCheck, form.ChEdit,
                         form.HzEdit, form.LogFormatRadios, form.GoButton})
        QVERIFY2(control->isEnabled(), control->metaObject()->className());
    QVERIFY(!form.StopButton->isEnabled());
    for (QLabel* label : {form.Label3, form.Label1, form.DepthLabel})
        QCOMPARE(label->alignment(), Qt::AlignCenter);
}

// Checks the geometry at the design size, then wider and taller, then narrower. The control column
// keeps its width of 212 and the memo takes what is left: 372 - 212 = 160, then 488, then 88.
void TMainFormTest::layoutKeepsTheColumnAndGivesTheMemoEveryWidthChange() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    QCOMPARE(form.pos(), QPoint(304, 80));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The status bar sits under the client area, which keeps the design's size.
    QCOMPARE(form.centralWidget()->size(), QSize(372, 381));
    QCOMPARE(form.StatusBar->y(), 381);
    // The status bar's height depends on style and font, so it is measured here. Each resize below
    // adds it to get an exact client size.
    const int statusHeight = form.height() - 381;
    QVERIFY(statusHeight > 0);

    struct TStacked {
        QWidget* Control;
        int Top, Height;
    };
    // Each top is the sum of the heights above it: 0 + 38 = 38, 38 + 112 = 150, 150 + 96 = 246,
    // 246 + 51 = 297, 297 + 70 = 367. A changed height moves every top after it.
    const TStacked column[] = {{form.GroupBox1, 0, 38}, {form.RangeRadios, 38, 112},
                               {form.Panel3, 150, 96},  {form.LogFormatRadios, 246, 51},
                               {form.Panel2, 297, 70},  {form.DepthLabel, 367, 17}};
    for (const QSize clientSize : {QSize(372, 381), QSize(700, 520), QSize(300, 381)}) {
        form.resize(clientSize + QSize(0, statusHeight));
        // The central widget gets its new size through the layout, possibly only after events are
        // handled, so the size is waited for before any geometry is read.
        QTRY_COMPARE_WITH_TIMEOUT(form.centralWidget()->size(), clientSize, HungMs);
        const int memoWidth = clientSize.width() - 212;
        QCOMPARE(form.ControlPanel->geometry(), QRect(memoWidth, 0, 212, clientSize.height()));
        QCOMPARE(form.LogMemo->geometry(), QRect(0, 0, memoWidth, clientSize.height()));
        for (const TStacked& stacked : column)
            QCOMPARE(stacked.Control->geometry(), QRect(0, stacked.Top, 212, stacked.Height));
    }

    // Window creation aligned these two to the top of their parents' inner areas.
    const QRect groupInside = form.GroupBox1->contentsRect();
    QCOMPARE(form.DeviceCombo->x(), groupInside.left());
    QCOMPARE(form.DeviceCombo->y(), groupInside.top());
    QCOMPARE(form.DeviceCombo->width(), groupInside.width());
    QCOMPARE(form.DifferentialCheck->geometry(), QRect(0, 0, 212, 16));
    // The edits leave 8 pixels on both sides of the column: 8 + 196 + 8 = 212.
    QCOMPARE(form.ChEdit->geometry(), QRect(8, 32, 196, 21));
    QCOMPARE(form.HzEdit->geometry(), QRect(8, 72, 196, 21));
    QCOMPARE(form.GoButton->geometry(), QRect(8, 8, 120, 24));
    QCOMPARE(form.StopButton->geometry(), QRect(8, 40, 120, 24));
}

void TMainFormTest::enablingSetsExactlyItsControls() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // These are the controls that SetSettingsEnabled switches. The channel edit and the log format
    // are left out on purpose: the loop below checks that they stay enabled even when the settings
    // are disabled.
    const QList<QWidget*> settings{form.DeviceCombo, form.RangeRadios, form.DifferentialCheck,
                                   form.HzEdit, form.GoButton};
    // The order matters: the loop ends with the settings enabled, and the Stop loop after it
    // relies on that when it checks that switching Stop leaves them alone.
    for (const bool enabled : {false, true}) {
        form.SetSettingsEnabled(enabled);
        for (QWidget* control : settings)
            QCOMPARE(control->isEnabled(), enabled);
        QVERIFY(!form.StopButton->isEnabled());
        QVERIFY(form.ChEdit->isEnabled());
        QVERIFY(form.LogFormatRadios->isEnabled());
    }
    for (const bool enabled : {true, false}) {
        form.SetStopEnabled(enabled);
        QCOMPARE(form.StopButton->isEnabled(), enabled);
        QCOMPARE(form.StopEnabled(), enabled);
        for (QWidget* control : settings)
            QVERIFY(control->isEnabled());
    }
}

void TMainFormTest::radioGroupCanChooseNone() {
    TFormFixture fixture;
    app::TRadioGroup& group = *fixture.Form.RangeRadios;
    // The group has seven items, so 0 to 6 are valid and -1, 7 and -5 must all read back as -1.
    // Valid and invalid indexes are mixed so that the group goes from a choice to none and back
    // again.
    for (const int index : {-1, 6, 0, 7, 3, -5}) {
        group.SetItemIndex(index);
        const int expected = index >= 0 && index < 7 ? index : -1;
        QCOMPARE(group.ItemIndex(), expected);
        // Looks at every button, not just the index. Qt does not let the checked button of an
        // exclusive group simply be unchecked, so choosing none could change the index and still
        // leave a button marked.
        for (int i = 0; i < group.Count(); ++i)
            QCOMPARE(group.Button(i)->isChecked(), i == expected);
    }
    // From none, the user's choice counts.
    group.SetItemIndex(-1);
    // A click must be taken up after the choice was cleared from code, both by the group and by
    // RangeIndex, which reads the same choice for the window.
    group.Button(4)->click();
    QCOMPARE(group.ItemIndex(), 4);
    QCOMPARE(fixture.Form.RangeIndex(), 4);
    fixture.Form.LogFormatRadios->SetItemIndex(-1);
    QCOMPARE(fixture.Form.LogFormatIndex(), -1);
}

// Each row carries its board setup as a function instead of running it here. All rows are built
// before the first one runs, and init resets the boards before each row, so a setup done here
// would be lost.
void TMainFormTest::boardList_data() {
    QTest::addColumn<std::function<void()>>("setup");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("no board") << std::function<void()>([] { boardsim::SetBoards({}); })
                              << QStringList();
    QTest::newRow("one board") << std::function<void()>([] { boardsim::SetBoards({"Alpha"}); })
                               << QStringList{"[0] Alpha"};
    // A board whose name call fails keeps its place in the list with the error as its text. Gamma
    // stays at index 2, so the entry's position still equals the board's index.
    QTest::newRow("failing name call in the middle") << std::function<void()>([] {
        boardsim::SetBoards({"Alpha", "Beta", "Gamma"});
        boardsim::FailNameCall(1, 5);
    }) << QStringList{"[0] Alpha", "[1] <Error 5 from BRD_GetName>", "[2] Gamma"};
    // The error code is printed as unsigned: 0xFFFFFFFF gives 4294967295, where a signed
    // conversion would give -1.
    QTest::newRow("all bits set, unsigned") << std::function<void()>([] {
        boardsim::SetBoards({"Alpha", "Beta"});
        boardsim::FailNameCall(0, 0xFFFFFFFFu);
    }) << QStringList{"[0] <Error 4294967295 from BRD_GetName>", "[1] Beta"};
    QTest::newRow("zero length") << std::function<void()>([] {
        boardsim::SetBoards({"Alpha"});
        boardsim::ReportNameLength(0, 0);
    }) << QStringList{"[0] "};
    // A reported length below the name's own is obeyed: 3 characters of Alpha give Alp.
    QTest::newRow("shorter length cuts the name") << std::function<void()>([] {
        boardsim::SetBoards({"Alpha"});
        boardsim::ReportNameLength(0, 3);
    }) << QStringList{"[0] Alp"};
    // Taken from the buffer only; under AddressSanitizer a read beyond it fails the test.
    QTest::newRow("length beyond the buffer") << std::function<void()>([] {
        boardsim::SetBoards({"Alpha", "Beta"});
        boardsim::ReportNameLength(0, 100000);
    }) << QStringList{"[0] Alpha", "[1] Beta"};
    // The name has 300 characters and the buffer 260, so it is full and the reported 100000 points
    // far beyond it. The entry must hold exactly the 260 that fit.
    QTest::newRow("name filling the buffer, length beyond it") << std::function<void()>([] {
        boardsim::SetBoards({std::string(300, 'n')});
        boardsim::ReportNameLength(0, 100000);
    }) << QStringList{"[0] " + QString(260, 'n')};
    // The reported 260 covers the whole buffer, yet the name ends at its first NUL: "Ab\0cd" shows
    // as Ab. The explicit 5 gets the part after the NUL into the simulated name.
    QTest::newRow("length reaching past a NUL") << std::function<void()>([] {
        boardsim::SetBoards({std::string("Ab\0cd", 5)});
        boardsim::ReportNameLength(0, 260);
    }) << QStringList{"[0] Ab"};
    QTest::newRow("Windows-1252 name")
        << std::function<void()>([] { boardsim::SetBoards({"Caf\xE9 \x80 \xB5s"}); })
        << QStringList{QString::fromUtf8("[0] Café € µs")};
    // Two-digit indexes must stay in numeric order; sorted as text, [10] would come right after
    // [1].
    QTest::newRow("twelve boards") << std::function<void()>([] {
        boardsim::SetBoards(
            {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9", "b10", "b11"});
    }) << QStringList{"[0] b0", "[1] b1", "[2] b2", "[3] b3", "[4] b4",   "[5] b5",
                      "[6] b6", "[7] b7", "[8] b8", "[9] b9", "[10] b10", "[11] b11"};
}

void TMainFormTest::boardList() {
    QFETCH(std::function<void()>, setup);
    QFETCH(QStringList, entries);
    // Has to run before the fixture is made, because the window reads the list in its constructor.
    setup();
    TFormFixture fixture;
    QCOMPARE(ComboEntries(*fixture.Form.DeviceCombo), entries);
    QCOMPARE(fixture.Form.DeviceCombo->currentIndex(), entries.isEmpty() ? -1 : 0);
    QCOMPARE(fixture.Form.DeviceIndex(), entries.isEmpty() ? -1 : 0);
}

// The journal is switched on after the setup and before the window exists, so it holds just the
// calls made by construction. One call per index is expected, each offering 260 characters; the
// failing index 1 is not asked again and does not keep index 2 from being asked.
void TMainFormTest::boardListAsksForEveryIndexOnce() {
    boardsim::SetBoards({"Alpha", "Beta", "Gamma"});
    boardsim::FailNameCall(1, 5);
    boardsim::EnableJournal(true);
    TFormFixture fixture;
    const std::vector<std::string> expected{"BRD_GetHighestBoardIndex()", "BRD_GetNameA(0, 260)",
                                            "BRD_GetNameA(1, 260)", "BRD_GetNameA(2, 260)"};
    QCOMPARE(boardsim::Journal(), expected);
}

// Checking the box turns a number above 8, or the negative one, into 8 and leaves 6 and 8 alone.
// Unchecking turns just the value 8 into 16. The text counts by its value: " $10" is hexadecimal
// 16, and 0x8 and +8 are both 8. Text that does not convert stays as typed, such as "16 " with its
// trailing space or 99999999999, which does not fit 32 bits.
void TMainFormTest::channelRule_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const struct {
        bool Checked;
        const char* Text;
        const char* Expected;
    } rows[] = {
        {true, "16", "8"},
        {true, "10", "8"},
        {true, "-2", "8"},
        {true, " $10", "8"},
        {true, "9", "8"},
        {true, "8", "8"},
        {true, "6", "6"},
        {true, "abc", "abc"},
        {true, "", ""},
        {true, "16 ", "16 "},
        {true, "99999999999", "99999999999"},
        {false, "8", "16"},
        {false, "0x8", "16"},
        {false, "+8", "16"},
        {false, "6", "6"},
        {false, "20", "20"},
        {false, "-8", "-8"},
        {false, "abc", "abc"},
    };
    for (const auto& row : rows)
        QTest::addRow("%s '%s'", row.Checked ? "checked" : "unchecked", row.Text)
            << row.Checked << QString::fromLatin1(row.Text) << QString::fromLatin1(row.Expected);
}

void TMainFormTest::channelRule() {
    QFETCH(bool, checked);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // The box first gets the opposite state, so that the click below brings it to the wanted one.
    // This comes before the text is set, so it cannot alter the text under test.
    form.DifferentialCheck->setChecked(!checked);
    form.ChEdit->setText(text);
    form.DifferentialCheck->click();
    QCOMPARE(form.DifferentialCheck->isChecked(), checked);
    QCOMPARE(form.ChEdit->text(), expected);
    // Text that is no number is left alone silently: neither a message box nor a memo line.
    QVERIFY(fixture.Errors.isEmpty());
    QVERIFY(form.LogMemo->toPlainText().isEmpty());
}

// Depth 256 is the first that halts a run, and only while Stop is enabled; 255 just shows in the
// label. Depth 0 clears the label, and -1 is shown as a signed number without halting.
void TMainFormTest::queueDepth_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("stopEnabled");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("halts");

    for (const bool stopEnabled : {true, false}) {
        const char* state = stopEnabled ? "Stop enabled" : "Stop disabled";
        QTest::addRow("0, %s", state) << 0 << stopEnabled << QString() << false;
        QTest::addRow("1, %s", state) << 1 << stopEnabled << "Backed Up 1" << false;
        QTest::addRow("255, %s", state) << 255 << stopEnabled << "Backed Up 255" << false;
        QTest::addRow("256, %s", state) << 256 << stopEnabled << "Backed Up 256" << stopEnabled;
        QTest::addRow("-1, %s", state) << -1 << stopEnabled << "Backed Up -1" << false;
    }
}

void TMainFormTest::queueDepth() {
    QFETCH(int, depth);
    QFETCH(bool, stopEnabled);
    QFETCH(QString, label);
    QFETCH(bool, halts);
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // The label starts out empty and depth 0 empties it too. With this text in place, an empty
    // label proves that the message was handled.
    form.DepthLabel->setText(QStringLiteral("before"));
    // Running, as far as the window can tell.
    form.SetSettingsEnabled(!stopEnabled);
    form.SetStopEnabled(stopEnabled);

    // Posting only queues the depth; the label changes once the event loop runs, which the wait
    // below lets it do.
    form.Handle()->PostQueueDepth(depth);
    QTRY_COMPARE_WITH_TIMEOUT(form.DepthLabel->text(), label, HungMs);

    const QStringList lines = MemoLines(form);
    if (halts) {
        // The halt lines, then whatever Stop itself reports.
        QVERIFY(lines.size() >= 2);
        // Only the first two lines are compared, since Stop adds its own after them.
        QCOMPARE(lines.mid(0, 2), (QStringList{HaltLine1, HaltLine2}));
        QCOMPARE(lines.count(HaltLine1), 1);
        QVERIFY(!form.StopButton->isEnabled());
    } else {
        QCOMPARE(lines, QStringList());
        QCOMPARE(form.StopButton->isEnabled(), stopEnabled);
    }
}

// The first depth, 300, halts and leaves Stop disabled, so 256, 1000 and 400 find nothing left to
// halt. The 255 among them must not arm the halt again.
void TMainFormTest::haltHappensOnceForARunOfDeepMessages() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    form.SetSettingsEnabled(false);
    form.SetStopEnabled(true);
    for (const int depth : {300, 256, 1000, 255, 400})
        form.Handle()->PostQueueDepth(depth);
    // Messages are handled in the order posted, so once the last depth shows, all five have been
    // dealt with and the halt lines can be counted.
    QTRY_COMPARE_WITH_TIMEOUT(form.DepthLabel->text(), QStringLiteral("Backed Up 400"), HungMs);
    const QStringList lines = MemoLines(form);
    QCOMPARE(lines.count(HaltLine1), 1);
    QCOMPARE(lines.count(HaltLine2), 1);
}

void TMainFormTest::statusLinesFromTwoThreadsArriveWholeAndInOrder() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    constexpr int LinesPerPoster = 400;
    // The handle is fetched on the window's own thread and copied into the posters, which never
    // touch the form itself.
    platform::HWND target = form.Handle();
    auto poster = [target](char name) {
        for (int i = 0; i < LinesPerPoster; ++i)
            platform::PostStatusText(target, std::string(1, name) + ' ' + std::to_string(i) +
                                                 " of a line long enough to wrap in the memo");
    };
    std::thread first(poster, 'A');
    std::thread second(poster, 'B');
    // Both threads are joined before the window handles any message. This works only because a
    // post does not wait for the window; if it did, the test would stop here.
    first.join();
    second.join();

    QTRY_COMPARE_WITH_TIMEOUT(MemoLines(form).size(), 2 * LinesPerPoster, HungMs);
    QStringList seenA, seenB;
    // The two threads may interleave in any way, so no order between them is expected. The lines
    // are sorted by their first letter and then checked for order within each poster. A torn or
    // merged line would not match its expected text.
    for (const QString& line : MemoLines(form))
        (line.startsWith('A') ? seenA : seenB) << line;
    QCOMPARE(seenA.size(), LinesPerPoster);
    QCOMPARE(seenB.size(), LinesPerPoster);
    for (int i = 0; i < LinesPerPoster; ++i) {
        const QString tail = QStringLiteral(" %1 of a line long enough to wrap in the memo").arg(i);
        QCOMPARE(seenA[i], 'A' + tail);
        QCOMPARE(seenB[i], 'B' + tail);
    }

    // Status lines carry the system's names of files and folders, UTF-8 bytes.
    platform::PostStatusText(target, "Cannot create file a Raw.bin: Permission denied (directory "
                                     "/home/Gr\xC3\xBC\xC3\x9F"
                                     "e).");
    // Status text is decoded as UTF-8: the bytes C3 BC become ü and C3 9F become ß. Text given to
    // ShowError is decoded as Windows-1252 instead, so the two paths must not share a conversion.
    QTRY_COMPARE_WITH_TIMEOUT(
        MemoLines(form).last(),
        QString::fromUtf8(
            "Cannot create file a Raw.bin: Permission denied (directory /home/Grüße)."),
        HungMs);
}

void TMainFormTest::processMessagesHandlesWaitingMessagesAndReturns() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;

    // Two messages of different kinds are waiting before the call. A single ProcessMessages must
    // handle both, and with messages there it has no reason to use up its long limit.
    form.Handle()->PostQueueDepth(7);
    platform::PostStatusText(form.Handle(), "waiting");
    form.ProcessMessages(std::chrono::milliseconds(HungMs));
    QCOMPARE(MemoLines(form), QStringList{"waiting"});
    QCOMPARE(form.DepthLabel->text(), QStringLiteral("Backed Up 7"));

    // Nothing arrives: the wait ends by itself.
    form.ProcessMessages(std::chrono::milliseconds(20));
    QCOMPARE(MemoLines(form), QStringList{"waiting"});

    // A message from another thread ends the wait.
    std::thread poster([&form] { platform::PostStatusText(form.Handle(), "from a worker"); });
    // Loops because a call may return after some other event, before the worker's line has
    // arrived.
    while (MemoLines(form).size() < 2)
        form.ProcessMessages(std::chrono::milliseconds(HungMs));
    poster.join();
    QCOMPARE(MemoLines(form).last(), QStringLiteral("from a worker"));
}

void TMainFormTest::postsOutliveTheWindowHarmlessly() {
    // Held by pointer so that the window can be destroyed in the middle of the test while the
    // copied handle lives on.
    auto form = std::make_unique<TMainForm>();
    platform::HWND target = form->Handle();
    platform::PostStatusText(target, "waiting when the window goes");
    // Destroys the window with a status line still queued, so that message must be dropped and not
    // delivered to a dead object.
    form.reset();
    // A worker the program gave up on while closing may still post.
    std::thread late([target] {
        platform::PostStatusText(target, "too late");
        // Depth 300 is above the halt limit of 256, so handling it would press Stop on a window
        // that is gone.
        platform::PostQueueDepth(target, 300);
    });
    late.join();
    // Gives anything still queued the chance to be delivered. There is nothing to compare; the
    // test passes by getting through this.
    QCoreApplication::processEvents();
}

void TMainFormTest::errorsReachThePresenter() {
    TFormFixture fixture;
    fixture.Form.ShowError("'\xB5' is not a valid integer value.");
    QCOMPARE(fixture.Errors, QStringList{QString::fromUtf8("'µ' is not a valid integer value.")});

    // The settings go to run control as 8-bit text.
    fixture.Form.ChEdit->setText(QString::fromUtf8("1€"));
    // The character outside Windows-1252 becomes a question mark, while the euro sign in the
    // channel text becomes the single byte 80.
    fixture.Form.HzEdit->setText(QString::fromUtf8("6,5 中"));
    QCOMPARE(fixture.Form.ChannelText(), std::string("1\x80"));
    QCOMPARE(fixture.Form.RateText(), std::string("6,5 ?"));
}

void TMainFormTest::enterAndEscape_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("goEnabled");
    QTest::addColumn<bool>("stopEnabled");
    QTest::addColumn<int>("goPresses");
    QTest::addColumn<int>("stopPresses");

    // Qt has separate key codes for the main Enter key and the one on the keypad, so each needs
    // its own row.
    QTest::newRow("Enter, Go enabled") << int(Qt::Key_Return) << true << false << 1 << 0;
    QTest::newRow("keypad Enter, Go enabled") << int(Qt::Key_Enter) << true << false << 1 << 0;
    QTest::newRow("Enter, Go disabled") << int(Qt::Key_Return) << false << true << 0 << 0;
    QTest::newRow("Esc, Stop enabled") << int(Qt::Key_Escape) << false << true << 0 << 1;
    QTest::newRow("Esc, Stop disabled") << int(Qt::Key_Escape) << true << false << 0 << 0;
}

void TMainFormTest::enterAndEscape() {
    QFETCH(int, key);
    QFETCH(bool, goEnabled);
    QFETCH(bool, stopEnabled);
    QFETCH(int, goPresses);
    QFETCH(int, stopPresses);
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // A channel text that Go refuses, so that a press starts no run.
    form.ChEdit->setText(QStringLiteral("abc"));
    form.SetSettingsEnabled(goEnabled);
    form.SetStopEnabled(stopEnabled);
    ShowActive(form);
    // The spies count clicked signals, which a disabled button does not send, so they show real
    // presses whichever way the key reached the button.
    QSignalSpy goClicks(form.GoButton, &QPushButton::clicked);
    QSignalSpy stopClicks(form.StopButton, &QPushButton::clicked);

    // From a control that does not take the key itself: the edit and the column's groups.
    for (QWidget* focus : QList<QWidget*>{form.ChEdit, form.LogFormatRadios->Button(1)}) {
        goClicks.clear();
        stopClicks.clear();
        // Set again for each control, because the press made from the control before it may have
        // changed what is enabled.
        form.SetSettingsEnabled(goEnabled);
        form.SetStopEnabled(stopEnabled);
        focus->setFocus();
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), focus, HungMs);
        QTest::keyClick(focus, Qt::Key(key));
        QTRY_COMPARE_WITH_TIMEOUT(goClicks.size(), goPresses, HungMs);
        QTRY_COMPARE_WITH_TIMEOUT(stopClicks.size(), stopPresses, HungMs);
    }
}

void TMainFormTest::mnemonicsPressTheButtons() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // Go refuses this text, so the press below is counted without starting a run.
    form.ChEdit->setText(QStringLiteral("abc"));
    ShowActive(form);
    QSignalSpy goClicks(form.GoButton, &QPushButton::clicked);
    QSignalSpy stopClicks(form.StopButton, &QPushButton::clicked);
    form.ChEdit->setFocus();

    QTest::keyClick(&form, Qt::Key_G, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(goClicks.size(), 1, HungMs);

    // The state of a run under way, made by hand: Go is disabled and Stop enabled, so that Alt+S
    // finds a button it can press.
    form.SetSettingsEnabled(false);
    form.SetStopEnabled(true);
    QTest::keyClick(&form, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(stopClicks.size(), 1, HungMs);
    QCOMPARE(goClicks.size(), 1);
}

// Go is enabled in a new window and Enter normally presses it. With the focus in the memo the key
// must make a new line instead: the text becomes a, line break, b, and Go counts no press.
void TMainFormTest::memoKeepsItsEnter() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    ShowActive(form);
    QSignalSpy goClicks(form.GoButton, &QPushButton::clicked);
    form.LogMemo->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.LogMemo, HungMs);
    QTest::keyClicks(form.LogMemo, QStringLiteral("a"));
    QTest::keyClick(form.LogMemo, Qt::Key_Return);
    QTest::keyClicks(form.LogMemo, QStringLiteral("b"));
    QCOMPARE(form.LogMemo->toPlainText(), QStringLiteral("a\nb"));
    QCOMPARE(goClicks.size(), 0);
}

void TMainFormTest::focusOrder() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    // Tab skips disabled controls, and Stop is disabled in an idle window, so it would be missing
    // from the order.
    form.SetStopEnabled(true);
    ShowActive(form);
    // The window opens on the first control.
    QTRY_COMPARE_WITH_TIMEOUT(FocusName(form), QStringLiteral("DeviceCombo"), HungMs);

    // The list starts with the second control because the first already has the focus. The ninth
    // Tab goes round to DeviceCombo again. Tab must also leave the memo, although a plain text
    // edit by default takes it as input.
    const QStringList order{"RangeRadios", "DifferentialCheck", "ChEdit",
                            "HzEdit",      "LogFormatRadios",   "GoButton",
                            "StopButton",  "LogMemo",           "DeviceCombo"};
    QStringList visited;
    for (qsizetype i = 0; i < order.size(); ++i) {
        // The key goes to whichever widget has the focus at that moment, since every step moves
        // it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << FocusName(form);
        // Within a group the focus rests on the chosen item.
        if (visited.last() == QStringLiteral("RangeRadios"))
            QVERIFY(form.RangeRadios->Button(1)->hasFocus());
    }
    QCOMPARE(visited, order);

    // Backwards as well.
    QStringList back;
    // Starts from DeviceCombo, where the forward round ended, so the first step back wraps to the
    // memo.
    for (qsizetype i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        back << FocusName(form);
    }
    QStringList expectedBack{"LogMemo",           "StopButton",  "GoButton",
                             "LogFormatRadios",   "HzEdit",      "ChEdit",
                             "DifferentialCheck", "RangeRadios", "DeviceCombo"};
    QCOMPARE(back, expectedBack);
}

void TMainFormTest::arrowKeysMoveTheChoiceWithinAGroup() {
    TFormFixture fixture;
    TMainForm& form = fixture.Form;
    ShowActive(form);
    form.RangeRadios->Button(1)->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(form.RangeRadios->Button(1)->hasFocus(), HungMs);
    // From item 1 the keys lead to 2, 3, 2, 1 and 0, staying inside the group's seven items.
    // Choice and focus must move together at each step.
    const struct {
        Qt::Key Key;
        int Chosen;
    } steps[] = {
        {Qt::Key_Down, 2}, {Qt::Key_Down, 3}, {Qt::Key_Up, 2}, {Qt::Key_Up, 1}, {Qt::Key_Up, 0}};
    for (const auto& step : steps) {
        QTest::keyClick(QApplication::focusWidget(), step.Key);
        QCOMPARE(form.RangeRadios->ItemIndex(), step.Chosen);
        QVERIFY(form.RangeRadios->Button(step.Chosen)->hasFocus());
    }
    // Tab leaves the group from the item now chosen.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(FocusName(form), QStringLiteral("DifferentialCheck"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    // Coming back lands on item 0, which the arrows chose, and not on item 1, which was chosen
    // when the window opened.
    QVERIFY(form.RangeRadios->Button(0)->hasFocus());
}

// The include after this line brings in the meta-object code for the test class. It is needed
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(TMainFormTest)
#include "main_form_test.moc"
