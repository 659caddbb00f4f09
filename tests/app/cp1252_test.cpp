// The 8-bit text of the board library and the core, as the window shows and returns it.

#include "app/cp1252.h"

#include <QTest>

namespace {

// With length -1 the text ends at its terminating zero unit. A text that holds a zero itself needs
// its length given, as the NUL row does with 3.
QString U(const char16_t* text, qsizetype length = -1) {
    return QString::fromUtf16(text, length);
}

} // namespace

class TCp1252Test : public QObject {
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void encode_data();
    void encode();
    void everyByteSurvivesTheRoundTrip();
};

void TCp1252Test::decode_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("ASCII") << QByteArray("[0] Board 7") << QStringLiteral("[0] Board 7");
    // The length 3 keeps the NUL and the b; without it the byte array would end after the a.
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << U(u"a\u0000b", 3);
    QTest::newRow("euro, first of the block") << QByteArray("\x80") << U(u"\u20AC");
    QTest::newRow("Y diaeresis, last of the block") << QByteArray("\x9F") << U(u"\u0178");
    QTest::newRow("quotes and dashes")
        << QByteArray("\x93\x94\x96\x97") << U(u"\u201C\u201D\u2013\u2014");
    // Windows-1252 assigns these five bytes no character. Each is expected as the control code of
    // the same value, so that encoding can give the byte back.
    QTest::newRow("undefined bytes")
        << QByteArray("\x81\x8D\x8F\x90\x9D") << U(u"\u0081\u008D\u008F\u0090\u009D");
    QTest::newRow("Latin-1 half") << QByteArray("\xA0\xB1\xB5\xE9\xFF")
                                  << U(u"\u00A0\u00B1\u00B5\u00E9\u00FF");
}

void TCp1252Test::decode() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(app::DecodeCp1252(std::string_view(bytes.constData(), bytes.size())), text);
}

void TCp1252Test::encode_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("ASCII") << QStringLiteral("62500") << QByteArray("62500");
    QTest::newRow("euro and trade mark") << U(u"1\u20AC\u2122") << QByteArray("1\x80\x99");
    // Split in two because a hex escape takes every hex digit that follows: "\xB15V" would read
    // B15 as one value.
    QTest::newRow("Latin-1") << U(u"\u00B15V")
                             << QByteArray("\xB1"
                                           "5V");
    QTest::newRow("outside the code page") << U(u"\u4E2D1") << QByteArray("?1");
    // The character takes two UTF-16 units but must give one question mark, not two.
    QTest::newRow("one character in two units") << U(u"\U0001F600x") << QByteArray("?x");
    QTest::newRow("lone surrogate") << U(u"\xD800x", 2) << QByteArray("?x");
}

void TCp1252Test::encode() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(QByteArray::fromStdString(app::EncodeCp1252(text)), bytes);
}

// Decodes all 256 byte values at once. The size check shows one UTF-16 unit per byte, and the
// second comparison that no two bytes decode to the same text.
void TCp1252Test::everyByteSurvivesTheRoundTrip() {
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    const QString decoded = app::DecodeCp1252(all);
    QCOMPARE(decoded.size(), 256);
    QCOMPARE(app::EncodeCp1252(decoded), all);
}

QTEST_MAIN(TCp1252Test)
#include "cp1252_test.moc"
