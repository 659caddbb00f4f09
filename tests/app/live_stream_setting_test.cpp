// The window's live stream: the address in the settings file (StreamEndpoint in
// ~/.config/adlog/adlog.conf) is bound at Go and named in the memo and the run's record; one
// that cannot be bound refuses Go with the reason.

#include "acquisition/run_control.h"
#include "app/MainUnit.h"
#include "boardsim/boardsim_control.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Drives a whole TMainForm against boardsim, once with a stream address that can be bound and once
// with one that cannot. A test stores its address first, then builds the form, clicks Go and reads
// the outcome from the buttons, the memo and the start folder. Settings and logs go to two
// temporary folders, and init puts board, settings and current directory back to a known state
// before each test.
constexpr int HungMs = 30000;

} // namespace

class TLiveStreamSettingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void theSettingIsBoundAtGoAndNamedInTheRecord();
    void aSettingThatCannotBeBoundRefusesGo();

private:
    void SetStreamSetting(const QString& value);

    QTemporaryDir FSettingsHome;
    QTemporaryDir FStart;
    QString FOriginal;
};

void TLiveStreamSettingTest::initTestCase() {
    QVERIFY(FSettingsHome.isValid());
    // Must run before the first QSettings or form is made: setPath has no effect on QSettings
    // objects that already exist, and those would use the user's own file.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, FSettingsHome.path());
    FOriginal = QDir::currentPath();
}

void TLiveStreamSettingTest::init() {
    boardsim::Reset();
    QFile::remove(FSettingsHome.path() + QStringLiteral("/adlog/adlog.conf"));
    QVERIFY(QDir::setCurrent(FStart.path()));
}

void TLiveStreamSettingTest::cleanup() {
    // Leaves FStart, so it is not the current directory when QTemporaryDir deletes it.
    QDir::setCurrent(FOriginal);
}

void TLiveStreamSettingTest::SetStreamSetting(const QString& value) {
    QSettings settings(QStringLiteral("adlog"), QStringLiteral("adlog"));
    settings.setValue(QStringLiteral("StreamEndpoint"), value);
    // Writes the value out at once, so it is in the file before the form is built.
    settings.sync();
}

void TLiveStreamSettingTest::theSettingIsBoundAtGoAndNamedInTheRecord() {
    const QString endpoint = QStringLiteral("ipc://") + FStart.filePath(QStringLiteral("stream"));
    SetStreamSetting(endpoint);
    TMainForm form;
    form.GoButton->click();
    QVERIFY(form.StopButton->isEnabled());
    // Only the start is compared, as the run may add lines after it.
    QVERIFY(form.LogMemo->toPlainText().startsWith(QStringLiteral("Live stream at ") + endpoint +
                                                   QStringLiteral(".\n")));
    QVERIFY(QFile::exists(FStart.filePath(QStringLiteral("stream"))));
    form.StopButton->click();
    // Stopping ends later, in the event loop; Go enabled again is the sign that the run's record
    // can be read.
    QTRY_VERIFY_WITH_TIMEOUT(form.GoButton->isEnabled(), HungMs);

    const auto& record = form.RunControl().LastRunRecord();
    QVERIFY(record.has_value());
    QFile file(FStart.filePath(QString::fromStdString(record->LogFile) + QStringLiteral(".json")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject stream =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("stream")).toObject();
    QCOMPARE(stream.value(QStringLiteral("endpoint")).toString(), endpoint);
    // A missing "dropped" yields -1 and fails, where the default of 0 would pass unnoticed.
    QCOMPARE(stream.value(QStringLiteral("dropped")).toInt(-1), 0);
}

void TLiveStreamSettingTest::aSettingThatCannotBeBoundRefusesGo() {
    SetStreamSetting(QStringLiteral("udp://127.0.0.1:5555"));
    TMainForm form;
    // Listed after the form is built, so a difference can only come from the refused Go.
    const QStringList before = QDir(FStart.path()).entryList(QDir::Files);
    form.GoButton->click();
    QVERIFY(!form.StopButton->isEnabled());
    QVERIFY(form.GoButton->isEnabled());
    QCOMPARE(form.LogMemo->toPlainText(),
             QStringLiteral("Live stream udp://127.0.0.1:5555 cannot be used: it is not ipc, "
                            "ipc://PATH, a port or tcp://HOST:PORT."));
    QCOMPARE(QDir(FStart.path()).entryList(QDir::Files), before);
}

QTEST_MAIN(TLiveStreamSettingTest)
#include "live_stream_setting_test.moc"
