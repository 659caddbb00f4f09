/*
 * Escapes in a single pass over the bytes, so only control bytes and backslashes lengthen the
 * result.
 */
#include "platform/printable.h"

#include <cstdio>

namespace platform {

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, 0xC3 would be negative and pass for a control character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace platform
