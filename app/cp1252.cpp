/*
 * Converts text between Windows-1252 bytes and Qt's UTF-16 strings in one pass, leaving the
 * mapping of single characters to the platform functions.
 */
#include "app/cp1252.h"

#include "platform/cp1252.h"

namespace app {

QString DecodeCp1252(std::string_view text) {
    // One byte gives one UTF-16 unit, so the loop fills every uninitialized element.
    QString result(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
    for (std::size_t i = 0; i < text.size(); ++i)
        result[static_cast<qsizetype>(i)] =
            QChar(platform::Cp1252ToUnicode(static_cast<unsigned char>(text[i])));
    return result;
}

std::string EncodeCp1252(const QString& text) {
    std::string result;
    result.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        // A surrogate pair is one character outside the code page: one '?'.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i;
        // After a pair `unit` still holds the high half, so "a", an emoji and "b" give three
        // bytes.
        result += platform::UnicodeToCp1252(unit);
    }
    return result;
}

} // namespace app
