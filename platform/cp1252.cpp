/*
 * Converts between single Windows-1252 bytes and UTF-16 units through one table shared by both
 * directions, and builds UTF-8 on top of the byte-to-unit step.
 */
#include "platform/cp1252.h"

#include <array>

namespace platform {

namespace {

// 0x80 to 0x9F; the rest of the code page agrees with Latin-1.
constexpr std::array<char16_t, 32> HighControlBlock = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

char16_t Cp1252ToUnicode(unsigned char byte) {
    if (byte >= 0x80 && byte <= 0x9F)
        return HighControlBlock[byte - 0x80];
    return byte;
}

char UnicodeToCp1252(char16_t unit) {
    // Units 0x80 to 0x9F must not pass straight through, since those bytes mostly stand for other
    // characters: U+0081 is found in the table and kept, U+0080 is not and becomes '?'.
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return static_cast<char>(unit);
    for (std::size_t i = 0; i < HighControlBlock.size(); ++i)
        if (HighControlBlock[i] == unit)
            return static_cast<char>(0x80 + i);
    return '?';
}

std::string Cp1252ToUtf8(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char byte : text) {
        const char16_t unit = Cp1252ToUnicode(static_cast<unsigned char>(byte));
        if (unit < 0x80) {
            result += static_cast<char>(unit);
        } else if (unit < 0x800) {
            result += static_cast<char>(0xC0 | (unit >> 6));
            result += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            // Three bytes are enough, as no table entry exceeds 0x2122 or is a surrogate: byte
            // 0x80 becomes 0x20AC, written as E2 82 AC.
            result += static_cast<char>(0xE0 | (unit >> 12));
            result += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return result;
}

} // namespace platform
