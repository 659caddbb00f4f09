/*
 * Converts numbers to text and back. Reading goes through ParseInt or ParseFloat, which report
 * failure as false and write the result only on success; the throwing functions turn that into an
 * EConvertError that quotes the text. Fractions use the decimal separator of the current C locale,
 * while std::from_chars and std::to_chars know only '.', so the separator is exchanged by hand in
 * both directions.
 */
#include "platform/convert.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace platform {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Skips blanks in front but takes none behind: " 12" gives 12, "12 " fails. A sign goes with
// decimal digits alone, so "-$10" fails.
bool ParseInt(std::string_view text, int32_t& value) {
    std::size_t start = 0;
    while (start < text.size() && IsBlank(text[start]))
        ++start;
    const std::string_view number = text.substr(start);
    if (number.empty())
        return false;

    std::size_t hexPrefix = 0;
    if (number[0] == '$' || number[0] == 'x' || number[0] == 'X')
        hexPrefix = 1;
    else if (number.size() >= 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X'))
        hexPrefix = 2;
    if (hexPrefix != 0) {
        const std::string_view digits = number.substr(hexPrefix);
        // Eight digits fill 32 bits, so the sum below cannot overflow. Leading zeros count too:
        // "$000000001" has nine digits and fails, while "$FFFFFFFF" is read as -1.
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t result = 0;
        for (char c : digits) {
            const int digit = HexDigitValue(c);
            if (digit < 0)
                return false;
            result = result * 16 + static_cast<uint32_t>(digit);
        }
        // Eight hexadecimal digits cover the unsigned range; the top half wraps to negative.
        value = static_cast<int32_t>(result);
        return true;
    }

    std::size_t position = 0;
    bool negative = false;
    if (number[0] == '+' || number[0] == '-') {
        negative = number[0] == '-';
        position = 1;
    }
    if (position == number.size())
        return false;
    int64_t magnitude = 0;
    for (; position < number.size(); ++position) {
        const char c = number[position];
        if (!IsDigit(c))
            return false;
        magnitude = magnitude * 10 + (c - '0');
        // Tested at each digit, so the 64-bit sum cannot overflow however long the text.
        // 2147483648 itself must pass, because with a minus sign it is the smallest 32-bit value;
        // the range check after the loop refuses it without one.
        if (magnitude > 2147483648LL)
            return false;
    }
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX || result < INT32_MIN)
        return false;
    value = static_cast<int32_t>(result);
    return true;
}

// The locale-independent C reading of an already checked number, used only to tell an
// overflow from an underflow, which std::from_chars reports alike.
double ReadInCLocale(const std::string& number) {
    // Made on the first call and kept from then on. Plain strtod would follow the current locale,
    // whose separator may not be the '.' of the checked copy.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(number.c_str(), nullptr, cLocale);
}

bool ParseFloat(std::string_view text, double& value) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    const std::string_view number = text.substr(begin, end - begin);
    if (number.empty())
        return false;

    // Check the form strictly and build a copy with '.' as the separator for from_chars, which
    // reads no '+' sign of its own.
    const char separator = DecimalSeparator();
    std::string canonical;
    canonical.reserve(number.size());
    std::size_t position = 0;
    if (number[0] == '+' || number[0] == '-') {
        if (number[0] == '-')
            canonical += '-';
        position = 1;
    }
    // Counts digits on both sides of the separator, so with '.' both "5." and ".5" pass, and a
    // lone separator fails.
    int mantissaDigits = 0;
    bool seenSeparator = false;
    for (; position < number.size(); ++position) {
        const char c = number[position];
        if (IsDigit(c)) {
            canonical += c;
            ++mantissaDigits;
        } else if (c == separator && !seenSeparator) {
            canonical += '.';
            seenSeparator = true;
        } else {
            break;
        }
    }
    if (mantissaDigits == 0)
        return false;
    // A plus sign in the exponent is dropped: "2E+3" is copied as "2e3". An exponent without
    // digits, as in "1e", fails the whole text.
    if (position < number.size() && (number[position] == 'e' || number[position] == 'E')) {
        canonical += 'e';
        ++position;
        if (position < number.size() && (number[position] == '+' || number[position] == '-')) {
            if (number[position] == '-')
                canonical += '-';
            ++position;
        }
        int exponentDigits = 0;
        for (; position < number.size() && IsDigit(number[position]); ++position) {
            canonical += number[position];
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    // What the steps above did not take is refused here. Where the separator is ',', "1.5" stops
    // at the point and fails, while "1,5" is read as 1.5.
    if (position != number.size())
        return false;

    double result = 0;
    const auto [last, error] =
        std::from_chars(canonical.data(), canonical.data() + canonical.size(), result);
    if (error == std::errc::result_out_of_range) {
        // Too small rounds to zero (or a subnormal); too large is no value.
        result = ReadInCLocale(canonical);
        // "1e400" is infinite here and fails; "1e-400" becomes 0 and is accepted.
        if (std::isinf(result))
            return false;
    } else if (error != std::errc() || last != canonical.data() + canonical.size()) {
        return false;
    }
    if (std::isinf(result) || std::isnan(result))
        return false;
    value = result;
    return true;
}

std::string Quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '\'';
    result += text;
    result += '\'';
    return result;
}

} // namespace

// Asks the locale at each call, so a change of locale takes effect at once.
char DecimalSeparator() {
    const lconv* conventions = std::localeconv();
    if (conventions == nullptr || conventions->decimal_point == nullptr ||
        conventions->decimal_point[0] == '\0')
        return '.';
    return conventions->decimal_point[0];
}

bool TryStrToInt(std::string_view text, int32_t& value) {
    return ParseInt(text, value);
}

int32_t StrToInt(std::string_view text) {
    int32_t value = 0;
    if (!ParseInt(text, value))
        throw EConvertError(Quoted(text) + " is not a valid integer value");
    return value;
}

double StrToFloat(std::string_view text) {
    double value = 0;
    if (!ParseFloat(text, value))
        throw EConvertError(Quoted(text) + " is not a valid floating point value");
    return value;
}

// Writes at most 15 significant digits without trailing zeros, so reading the text back need not
// give the same double: 0.1 + 0.2 prints as 0.3 where the separator is '.'.
std::string FloatToStr(double value) {
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // Also catches negative zero, which would otherwise keep its sign.
    if (value == 0)
        return "0";

    // Round to 15 significant digits once; the exponent is that of the rounded value.
    char scientific[64];
    const auto written = std::to_chars(scientific, scientific + sizeof scientific, value,
                                       std::chars_format::scientific, 14);
    const std::string_view text(scientific, static_cast<std::size_t>(written.ptr - scientific));
    const bool negative = text[0] == '-';
    const std::size_t exponentMark = text.find('e');
    // Keeps the digits alone: 1234.5 is written as 1.23450000000000e+03, which leaves "12345" once
    // the zeros are cut, and exponent 3.
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < exponentMark; ++i)
        if (IsDigit(text[i]))
            digits += text[i];
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exponent = 0;
    {
        std::size_t i = exponentMark + 1;
        // std::from_chars takes a minus sign but no plus.
        if (text[i] == '+')
            ++i;
        std::from_chars(text.data() + i, text.data() + text.size(), exponent);
    }

    const char separator = DecimalSeparator();
    std::string result;
    if (negative)
        result += '-';
    // Plain notation runs from 0.00001 to below 1E15; 0.000001 becomes 1E-6. 999999999999999.9
    // rounds to 1E15 at 15 digits, so it takes the exponent form.
    if (exponent >= -5 && exponent < 15) {
        if (exponent >= 0) {
            const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
            // Digits "12" with exponent 3 are filled up to 4 integer places, giving 1200; "12345"
            // with exponent 3 is split after the fourth digit, giving 1234.5.
            if (digits.size() <= integerDigits) {
                result += digits;
                result.append(integerDigits - digits.size(), '0');
            } else {
                result.append(digits, 0, integerDigits);
                result += separator;
                result.append(digits, integerDigits);
            }
        } else {
            result += '0';
            result += separator;
            // Digits "25" with exponent -3 need 2 zeros after the separator: 0.0025.
            result.append(static_cast<std::size_t>(-exponent - 1), '0');
            result += digits;
        }
    } else {
        result += digits[0];
        if (digits.size() > 1) {
            result += separator;
            result.append(digits, 1);
        }
        result += 'E';
        result += IntToStr(exponent);
    }
    return result;
}

std::string IntToStr(int64_t value) {
    // The longest int64_t text has 20 characters, so std::to_chars cannot run out of room. It
    // writes no terminator, hence the explicit end.
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

std::string UIntToStr(uint64_t value) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

// minDigits pads and never cuts: 255 with 4 gives "00FF", 4660 with 2 gives "1234".
std::string IntToHex(uint64_t value, int minDigits) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    std::string digits(buffer, written.ptr);
    for (char& c : digits)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    if (minDigits > 0 && digits.size() < static_cast<std::size_t>(minDigits))
        digits.insert(0, static_cast<std::size_t>(minDigits) - digits.size(), '0');
    return digits;
}

} // namespace platform
