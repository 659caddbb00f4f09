/*
 * Compares PutDecimal and PutHex with std::to_chars over one shared list of values, which holds
 * both to the shortest form, without leading zeros, and hex to capitals.
 */
#include "logging/log_format_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace logging::text;

// to_chars writes lowercase hex and no terminating NUL, so result.ptr sets the length and the
// letters are raised: 255 in base 16 gives FF.
std::string Expected(uint64_t value, int base) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value, base);
    std::string expected(text, result.ptr);
    for (char& character : expected) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return expected;
}

template <typename TPut> std::string Written(TPut put, uint64_t value) {
    // Room for the wide stores past the text; the bytes after it are not looked at.
    char text[64];
    return std::string(text, put(text, value));
}

// Every value up to a million, every length boundary, and random values of every magnitude.
std::vector<uint64_t> TestValues() {
    std::vector<uint64_t> values;
    for (uint64_t value = 0; value < 1000000; ++value) {
        values.push_back(value);
    }
    // The bound keeps power * 10 from overflowing: the last pass has power 10^18 and adds 10^19 -
    // 1.
    for (uint64_t power = 1; power <= std::numeric_limits<uint64_t>::max() / 10; power *= 10) {
        values.insert(values.end(), {power - 1, power, power * 10 - 1});
    }
    for (int bit = 0; bit < 64; ++bit) {
        uint64_t power = uint64_t{1} << bit;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    values.push_back(std::numeric_limits<uint64_t>::max());
    // The fixed seed gives the same values on every run, so a failure repeats.
    std::mt19937_64 generator(3);
    for (int count = 0; count < 100000; ++count) {
        // Shifts of 0 to 63 leave anything from 64 bits down to one.
        values.push_back(generator() >> (count % 64));
    }
    return values;
}

TEST(LogFormatTextTest, NumbersMatchTheStandardConversion) {
    for (uint64_t value : TestValues()) {
        ASSERT_EQ(Written(PutDecimal, value), Expected(value, 10)) << value;
        ASSERT_EQ(Written(PutHex, value), Expected(value, 16)) << value;
    }
}

} // namespace
