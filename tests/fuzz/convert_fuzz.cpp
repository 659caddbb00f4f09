// The text-to-number conversions on any text: no crash, no sanitizer report; what they accept,
// an independent reading accepts with the same value, and what they reject it rejects with the
// user's message; the numbers they print read back.

#include "fuzz_check.h"
#include "platform/convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool AllOf(std::string_view text, int (*test)(int)) {
    for (char c : text)
        if (!test(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// [blanks] then [+-] decimal digits, or "$", "x", "X", "0x" or "0X" and 1 to 8 hex digits.
std::optional<int32_t> ReferenceInt(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    std::optional<std::string_view> hex;
    if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X'))
        hex = text.substr(1);
    else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        hex = text.substr(2);
    if (hex) {
        if (hex->empty() || hex->size() > 8 || !AllOf(*hex, isxdigit))
            return std::nullopt;
        uint32_t value = 0;
        std::from_chars(hex->data(), hex->data() + hex->size(), value, 16);
        return static_cast<int32_t>(value);
    }
    std::string digits;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        if (text[0] == '-')
            digits = "-";
        text.remove_prefix(1);
    }
    if (text.empty() || !AllOf(text, isdigit))
        return std::nullopt;
    digits += text;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Blanks trimmed, then [+-] digits with at most one '.' (a digit somewhere) and an optional
// exponent; read by the C library in the C locale. Too large is no value, too small rounds.
std::optional<double> ReferenceFloat(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    std::size_t position = 0;
    if (position < text.size() && (text[position] == '+' || text[position] == '-'))
        ++position;
    int digits = 0, points = 0;
    for (; position < text.size(); ++position) {
        if (isdigit(static_cast<unsigned char>(text[position])))
            ++digits;
        else if (text[position] == '.' && points == 0)
            ++points;
        else
            break;
    }
    if (digits == 0)
        return std::nullopt;
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-'))
            ++position;
        const std::size_t exponentStart = position;
        while (position < text.size() && isdigit(static_cast<unsigned char>(text[position])))
            ++position;
        if (position == exponentStart)
            return std::nullopt;
    }
    if (position != text.size())
        return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string copy(text);
    const double value = strtod_l(copy.c_str(), nullptr, cLocale);
    if (std::isinf(value))
        return std::nullopt;
    return value;
}

bool SameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

void CheckInteger(std::string_view text) {
    const std::optional<int32_t> expected = ReferenceInt(text);
    int32_t value = 12345;
    const bool accepted = platform::TryStrToInt(text, value);
    FUZZ_CHECK(accepted == expected.has_value(), Quoted(text));
    try {
        const int32_t read = platform::StrToInt(text);
        FUZZ_CHECK(accepted && read == *expected, Quoted(text));
    } catch (const platform::EConvertError& error) {
        FUZZ_CHECK(!accepted, Quoted(text));
        // what() ends at a NUL, which no edit control lets the user type.
        if (text.find('\0') == std::string_view::npos)
            FUZZ_CHECK(error.what() == Quoted(text) + " is not a valid integer value",
                       error.what());
    }
    if (!accepted)
        return;
    FUZZ_CHECK(value == *expected, Quoted(text));
    // The printed forms read back to the same number.
    const std::string decimal = platform::IntToStr(value);
    FUZZ_CHECK(platform::StrToInt(decimal) == value, decimal);
    const std::string hex = platform::IntToHex(static_cast<uint32_t>(value), 8);
    FUZZ_CHECK(platform::StrToInt("$" + hex) == value, hex);
    // A text already in the printed form is printed as it stands.
    if (!text.empty() && text[0] != '0' && text[0] != '+' && text.substr(0, 2) != "-0" &&
        AllOf(text.substr(text[0] == '-' ? 1 : 0), isdigit))
        FUZZ_CHECK(decimal == text, Quoted(text) + " printed as " + decimal);
}

// Fifteen significant digits read back to within rounding, for every value whose rounding does
// not leave the range of doubles.
void CheckPrintedFloat(double value) {
    const std::string text = platform::FloatToStr(value);
    FUZZ_CHECK(!text.empty(), "");
    if (!std::isfinite(value) || std::fabs(value) > 1e300 ||
        (value != 0 && std::fabs(value) < 2.3e-308))
        return;
    const double back = platform::StrToFloat(text);
    FUZZ_CHECK(std::fabs(back - value) <= 1e-14 * std::fabs(value), text);
    FUZZ_CHECK(platform::FloatToStr(back) == text, text);
}

void CheckFloat(std::string_view text) {
    const std::optional<double> expected = ReferenceFloat(text);
    double value = 0;
    try {
        value = platform::StrToFloat(text);
    } catch (const platform::EConvertError& error) {
        FUZZ_CHECK(!expected, Quoted(text));
        if (text.find('\0') == std::string_view::npos)
            FUZZ_CHECK(error.what() == Quoted(text) + " is not a valid floating point value",
                       error.what());
        return;
    }
    FUZZ_CHECK(expected, Quoted(text));
    FUZZ_CHECK(SameBits(value, *expected), Quoted(text));
    CheckPrintedFloat(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckInteger(text);
    CheckFloat(text);

    // The input's first bytes as numbers to print.
    if (size >= 8) {
        int64_t integer;
        double real;
        std::memcpy(&integer, data, 8);
        std::memcpy(&real, data, 8);
        const std::string decimal = platform::IntToStr(integer);
        int64_t back = 0;
        std::from_chars(decimal.data(), decimal.data() + decimal.size(), back);
        FUZZ_CHECK(back == integer, decimal);
        const int minDigits = size > 8 ? data[8] % 20 : 0;
        const std::string hex = platform::IntToHex(static_cast<uint64_t>(integer), minDigits);
        uint64_t hexBack = 0;
        std::from_chars(hex.data(), hex.data() + hex.size(), hexBack, 16);
        FUZZ_CHECK(hexBack == static_cast<uint64_t>(integer) &&
                       hex.size() >= static_cast<std::size_t>(minDigits) &&
                       hex.find_first_of("abcdef") == std::string::npos,
                   hex);
        CheckPrintedFloat(real);
    }
    return 0;
}
