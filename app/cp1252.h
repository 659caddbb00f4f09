#pragma once
// The board library and the core speak 8-bit Windows-1252 text; the window speaks Unicode.

#include <QString>

#include <string>
#include <string_view>

namespace app {

// Every byte maps to one character; the five bytes the code page leaves undefined map to the
// control characters of the same number, as the system's own conversion does.
QString DecodeCp1252(std::string_view text);

// Characters outside the code page become '?'.
std::string EncodeCp1252(const QString& text);

} // namespace app
