#pragma once
// Numbers and short texts written into the log text with single wide stores. Each store writes
// eight bytes, of which the caller keeps only the text's length: the room after the text must
// be writable, and whatever comes next overwrites it.

#include <bit>
#include <cstdint>
#include <cstring>

namespace logging::text {

// Text packed into a 64-bit value, first character in the low byte; stored little-endian, the
// text lands in order whatever the host.
constexpr uint64_t PackText(const char* text, int length, uint64_t top) {
    uint64_t packed = top << 56;
    for (int i = 0; i < length; ++i) {
        packed |= uint64_t{static_cast<uint8_t>(text[i])} << (8 * i);
    }
    return packed;
}

inline void StoreText(char* out, uint64_t packed) {
    if constexpr (std::endian::native == std::endian::big) {
        packed = __builtin_bswap64(packed);
    }
    std::memcpy(out, &packed, sizeof packed);
}

// Stores a packed text whose length sits in its top byte and returns the end of the text.
inline char* PutSizedText(char* out, uint64_t packed) {
    StoreText(out, packed);
    return out + (packed >> 56);
}

// Numbers are turned into text in a register and stored with one wide store. Building the text
// in memory and copying it out would read bytes just written at other widths, which the
// processor cannot forward and stalls on, once for every line.

// The eight decimal digits of a value below 10^8 (with leading zeros), not yet characters, the
// first digit in the low byte.
inline uint64_t DecimalDigits8(uint32_t value) {
    uint64_t digits = value / 10000 | uint64_t{value % 10000} << 32;
    // In each 32-bit half: the value over 100 (10486 / 2^20 is close enough below 10^4) ...
    uint64_t high = ((digits * 10486) >> 20) & 0x0000007F0000007F;
    digits = high | (digits - high * 100) << 16;
    // ... then, in each 16-bit quarter, over 10 (103 / 2^10 below 100).
    high = ((digits * 103) >> 10) & 0x000F000F000F000F;
    return high | (digits - high * 10) << 8;
}

constexpr uint64_t AsciiZeros = 0x3030303030303030;

// Stores a value below 10^8 without leading zeros.
inline char* PutDecimalUpTo8(char* out, uint32_t value) {
    uint64_t digits = DecimalDigits8(value);
    // Leading zero digits are the low zero bytes; the last digit always counts.
    int leadingZeros = std::countr_zero(digits | uint64_t{1} << 56) / 8;
    StoreText(out, (digits + AsciiZeros) >> (8 * leadingZeros));
    return out + 8 - leadingZeros;
}

inline char* PutDecimal(char* out, uint64_t value) {
    constexpr uint64_t split = 100000000;
    if (value < split) {
        return PutDecimalUpTo8(out, static_cast<uint32_t>(value));
    }
    uint64_t high = value / split;
    if (high < split) {
        out = PutDecimalUpTo8(out, static_cast<uint32_t>(high));
    } else {
        out = PutDecimalUpTo8(out, static_cast<uint32_t>(high / split));
        StoreText(out, DecimalDigits8(static_cast<uint32_t>(high % split)) + AsciiZeros);
        out += 8;
    }
    StoreText(out, DecimalDigits8(static_cast<uint32_t>(value % split)) + AsciiZeros);
    return out + 8;
}

// The eight hexadecimal digits of a 32-bit value as characters, the first in the low byte.
inline uint64_t HexText8(uint32_t value) {
    // Spread the nibbles over the bytes, lowest nibble in the lowest byte, then turn the order.
    uint64_t digits = value;
    digits = (digits | digits << 16) & 0x0000FFFF0000FFFF;
    digits = (digits | digits << 8) & 0x00FF00FF00FF00FF;
    digits = (digits | digits << 4) & 0x0F0F0F0F0F0F0F0F;
    digits = __builtin_bswap64(digits);
    // Digits from 10 up skip the seven characters between '9' and 'A'.
    uint64_t letters = ((digits + 0x0606060606060606) >> 4) & 0x0101010101010101;
    return digits + AsciiZeros + letters * 7;
}

// Stores a 32-bit value in hexadecimal without leading zeros.
inline char* PutHexUpTo8(char* out, uint32_t value) {
    int leadingZeros = std::countl_zero(value | 1) / 4;
    StoreText(out, HexText8(value) >> (8 * leadingZeros));
    return out + 8 - leadingZeros;
}

inline char* PutHex(char* out, uint64_t value) {
    if (value >> 32 == 0) {
        return PutHexUpTo8(out, static_cast<uint32_t>(value));
    }
    out = PutHexUpTo8(out, static_cast<uint32_t>(value >> 32));
    StoreText(out, HexText8(static_cast<uint32_t>(value)));
    return out + 8;
}

} // namespace logging::text
