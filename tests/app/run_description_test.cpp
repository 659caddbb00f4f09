// What the runs record, said in the window: the dialog takes only what a preset may hold, a
// run's record keeps what was taken before its Go, and the next start remembers it.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "app/run_description_dialog.h"
#include "boardsim/boardsim_control.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <map>

namespace {

// Follows a run's description from the dialog to the record and on to the next start. The first
// test works on TRunDescriptionDialog alone; the second puts a lambda in the dialog's place, does
// a run on boardsim, and reads the JSON record and a second form. Settings and logs stay in
// temporary folders, and only the second test makes a run, which its count of records relies on.
constexpr int HungMs = 30000;

// The row is the channel's index; columns 0 to 3 are name, unit, scale and offset. item() returns
// null for a cell without an item, so the dialog must have filled the table first.
void SetCell(app::TRunDescriptionDialog& dialog, int row, int column, const QString& text) {
    dialog.ChannelTable->item(row, column)->setText(text);
}

} // namespace

class TRunDescriptionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(FSettingsHome.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, FSettingsHome.path());
        FOriginal = QDir::currentPath();
    }
    void init() {
        boardsim::Reset();
        // Removes what an earlier test may have stored, so that the first form of a test starts
        // with an empty description.
        QFile::remove(FSettingsHome.path() + QStringLiteral("/adlog/adlog.conf"));
        QVERIFY(QDir::setCurrent(FStart.path()));
    }
    void cleanup() { QDir::setCurrent(FOriginal); }

    void theDialogTakesWhatAPresetMayHold() {
        logging::TRunDescription start;
        // The list is sparse: one entry with index 9 stands for row 9, and the other rows have no
        // entry.
        start.Channels = {{9, "Druck", "kPa", 0.5, 2}};
        start.Session.Subject = "mouse 7";
        start.Session.Fields = {{"cage", "A3"}};
        app::TRunDescriptionDialog dialog(start);
        // What it was opened with comes back as it was.
        QVERIFY(dialog.Description() == start);

        // Row 0 had no entry, so filling it adds channel 0. It comes back ahead of channel 9, in
        // index order and not in order of entry.
        SetCell(dialog, 0, 0, QStringLiteral("Kraft µ"));
        SetCell(dialog, 0, 1, QStringLiteral("N"));
        SetCell(dialog, 0, 2, QStringLiteral("25.5"));
        SetCell(dialog, 0, 3, QStringLiteral("-1.25"));
        dialog.NotesEdit->setPlainText(QStringLiteral("a\nb"));
        // The key loses the space before the equals sign, the value keeps the one after it: "day =
        // 2" becomes "day" and " 2". The newline at the end adds no field.
        dialog.FieldsEdit->setPlainText(QStringLiteral("cage=B1\nday = 2\n"));
        const std::optional<logging::TRunDescription> taken = dialog.Description();
        QVERIFY(taken);
        const std::vector<logging::TChannelInfo> channels = {
            {0, "Kraft \xC2\xB5", "N", 25.5, -1.25}, {9, "Druck", "kPa", 0.5, 2}};
        QVERIFY(taken->Channels == channels);
        QCOMPARE(taken->Session.Notes, std::string("a\nb"));
        QVERIFY((taken->Session.Fields ==
                 std::map<std::string, std::string>{{"cage", "B1"}, {"day", " 2"}}));

        // What cannot be taken keeps the dialog open and says why.
        const struct {
            // "0" parses as a number and is refused for its value; "many" already fails as a
            // number, hence the different wording. Row 15 shows that a lone unit is checked even
            // where the channel has no other text.
            int Row, Column;
            const char* Text;
            const char* Problem;
        } refused[] = {
            {0, 2, "0", "channel 0's scale is not a finite number other than 0."},
            {0, 2, "many", "Ch0: the scale and the offset must be numbers."},
            {15, 1, "m\x1bV",
             "channel 15's unit is not UTF-8 text of at most 16 bytes without control "
             "characters."},
        };
        for (const auto& test : refused) {
            // A new dialog for each case, so that one bad cell cannot cause the next case's
            // message.
            app::TRunDescriptionDialog again(*taken);
            SetCell(again, test.Row, test.Column, QString::fromUtf8(test.Text));
            // open() returns at once, where exec() would block. An accept() that took the text
            // would hide the dialog, so still being visible means it was refused.
            again.open();
            again.accept();
            QVERIFY2(again.isVisible(), test.Text);
            QCOMPARE(again.ProblemLabel->text(), QString::fromUtf8(test.Problem));
        }
        app::TRunDescriptionDialog badField(*taken);
        badField.FieldsEdit->setPlainText(QStringLiteral("no equals"));
        // Description() itself sets the problem text as it returns nothing; the dialog need not be
        // shown.
        QVERIFY(!badField.Description());
        QCOMPARE(badField.ProblemLabel->text(),
                 QStringLiteral("A field is KEY=VALUE, not \"no equals\"."));
    }

    void aRunKeepsTheDescriptionAndTheNextStartRemembersIt() {
        logging::TRunDescription said;
        said.Channels = {{8, "Druck", "kPa", 0.5, 2}};
        said.Session.Subject = "rat 2";
        // Declared outside the block because the editor lambda writes to it by reference.
        std::optional<logging::TRunDescription> opened;
        {
            TMainForm form;
            // QFAIL here returns from the lambda only; the test is marked failed but its remaining
            // steps still run.
            form.SetErrorPresenter([](const QString& message) { QFAIL(qPrintable(message)); });
            form.SetDescriptionEditor([&](const logging::TRunDescription& current) {
                opened = current;
                return std::optional<logging::TRunDescription>(said);
            });
            form.DescribeButton->click();
            // A first start has nothing to offer.
            QVERIFY(opened == logging::TRunDescription{});
            form.GoButton->click();
            QVERIFY(form.StopButton->isEnabled());
            QVERIFY(!form.DescribeButton->isEnabled());
            form.StopButton->click();
            QTRY_VERIFY_WITH_TIMEOUT(form.GoButton->isEnabled(), HungMs);
        }
        const QStringList records =
            QDir(FStart.path()).entryList({QStringLiteral("*.json")}, QDir::Files);
        // Also guards records[0] below, which must not be read from an empty list.
        QCOMPARE(records.size(), 1);
        std::ifstream file(QDir(FStart.path()).filePath(records[0]).toStdString());
        const nlohmann::json record = nlohmann::json::parse(file);
        QVERIFY2(record["session"]["subject"] == "rat 2", record.dump().c_str());
        // 16 channels: 8 is the ninth.
        const nlohmann::json channel8 = {
            {"index", 8}, {"name", "Druck"}, {"unit", "kPa"}, {"scale", 0.5}, {"offset", 2.0}};
        // The array has an entry for each channel, described or not, so the position equals the
        // index.
        QVERIFY2(record["channels_info"][8] == channel8, record.dump().c_str());

        // Built after the first form is destroyed, so the description has to come from what that
        // form stored.
        TMainForm next;
        QVERIFY(next.RunControl().Description.Session.Subject == "rat 2");
        QVERIFY(next.RunControl().Description.Channels == said.Channels);
    }

private:
    QTemporaryDir FSettingsHome;
    QTemporaryDir FStart;
    QString FOriginal;
};

QTEST_MAIN(TRunDescriptionTest)
#include "run_description_test.moc"
