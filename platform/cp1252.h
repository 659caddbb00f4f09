#pragma once
// The board library and the core speak 8-bit Windows-1252 text; people and files speak Unicode.
// One table for the window (QString) and the command-line programs (UTF-8).

#include <string>
#include <string_view>

namespace platform {

// Every byte maps to one character; the five bytes the code page leaves undefined map to the
// control characters of the same number, as the system's own conversion does.
char16_t Cp1252ToUnicode(unsigned char byte);
// A character outside the code page becomes '?'.
char UnicodeToCp1252(char16_t unit);

// Code page 1252 text as UTF-8.
std::string Cp1252ToUtf8(std::string_view text);

} // namespace platform
