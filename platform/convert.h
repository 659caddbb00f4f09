#pragma once
// Text <-> number conversions with the messages the user sees.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// An error whose message reaches the user as it stands.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Optional leading blanks, then either an optional sign and decimal digits, or a hexadecimal
// number of up to eight digits after "$", "x" or "0x" (x in either case); nothing may follow.
// Hexadecimal up to FFFFFFFF wraps into the signed range. Throws EConvertError
// "'<text>' is not a valid integer value" otherwise (also for empty text and overflow).
int32_t StrToInt(std::string_view text);
bool TryStrToInt(std::string_view text, int32_t& value);

// Decimal floating point with the user's decimal separator (LC_NUMERIC; "." in the C locale),
// optional exponent, leading and trailing blanks allowed. Throws EConvertError
// "'<text>' is not a valid floating point value" otherwise.
double StrToFloat(std::string_view text);

// The user's decimal separator.
char DecimalSeparator();

// General text of a double: up to 15 significant digits, no trailing zeros, exponent form only
// when fixed form would need more digits (62500 -> "62500", 1000.5 -> "1000.5", 1e20 -> "1E20").
std::string FloatToStr(double value);

std::string IntToStr(int64_t value);      // signed decimal
std::string UIntToStr(uint64_t value);    // unsigned decimal
// Upper-case hexadecimal, no prefix, at least `minDigits` digits (zero-padded).
std::string IntToHex(uint64_t value, int minDigits);

} // namespace platform
