/*
 * Checks the conversions between text and numbers, in both directions. Most cases sit in tables
 * run as parameterised tests, one test for each row, where nullopt marks text that must be refused
 * with EConvertError. The float conversions follow the decimal separator of the C locale: the
 * tables are written for a point, and CommaLocale switches LC_NUMERIC to a comma for its own test.
 * That locale belongs to the whole process, so it has to be put back before another test runs.
 */
#include "platform/convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace {

using platform::EConvertError;

struct TIntCase {
    const char* Text;
    std::optional<int32_t> Expected; // nullopt: not a valid integer
};

// Readable, stable test names in CTest.
void PrintTo(const TIntCase& c, std::ostream* out) {
    *out << '"' << c.Text << '"';
}

// Adds nothing to its base; it binds the row type to TEST_P and gives the name by which
// INSTANTIATE_TEST_SUITE_P finds the tests.
class StrToIntTable : public ::testing::TestWithParam<TIntCase> {};

TEST_P(StrToIntTable, ReadsOrRejects) {
    const TIntCase& c = GetParam();
    // No row expects 12345, so a call that reports success without storing a value is noticed.
    int32_t value = 12345;
    const bool ok = platform::TryStrToInt(c.Text, value);
    if (c.Expected) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(value, *c.Expected);
        // The throwing form must agree with the Try form on the same text.
        EXPECT_EQ(platform::StrToInt(c.Text), *c.Expected);
    } else {
        EXPECT_FALSE(ok);
        try {
            platform::StrToInt(c.Text);
            // Reached only when StrToInt did not throw. FAIL records the failure and returns from
            // the test.
            FAIL() << "no error for '" << c.Text << "'";
        } catch (const EConvertError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "'" + std::string(c.Text) + "' is not a valid integer value");
        }
    }
}

// Leading blanks and tabs are skipped, trailing ones are refused. Hexadecimal takes at most eight
// digits and is read as a 32-bit pattern, so $80000000 is INT32_MIN and $FFFFFFFF is -1. The
// digits are counted with their zeros: $000000001 has nine and is refused, while a decimal may
// have leading zeros without such a limit. A sign goes with decimal only.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntTable,
    ::testing::Values(
        // Decimal.
        TIntCase{"0", 0}, TIntCase{"16", 16}, TIntCase{"-0", 0}, TIntCase{"+7", 7},
        TIntCase{"-7", -7}, TIntCase{"  42", 42}, TIntCase{"\t5", 5}, TIntCase{" \t -3", -3},
        TIntCase{"007", 7}, TIntCase{"2147483647", 2147483647}, TIntCase{"-2147483648", INT32_MIN},
        TIntCase{"00000000000000000000012", 12}, TIntCase{"2147483648", std::nullopt},
        TIntCase{"-2147483649", std::nullopt}, TIntCase{"99999999999999999999", std::nullopt},
        // Hexadecimal after each prefix, either case.
        TIntCase{"$10", 16}, TIntCase{"x1F", 31}, TIntCase{"X1f", 31}, TIntCase{"0x10", 16},
        TIntCase{"0XaB", 171}, TIntCase{"  $FF", 255}, TIntCase{"$7FFFFFFF", 2147483647},
        TIntCase{"$80000000", INT32_MIN}, TIntCase{"$FFFFFFFF", -1}, TIntCase{"0xFFFFFFFE", -2},
        TIntCase{"$00000001", 1}, TIntCase{"$123456789", std::nullopt},
        TIntCase{"$000000001", std::nullopt}, TIntCase{"$G", std::nullopt},
        TIntCase{"-$10", std::nullopt}, TIntCase{"+0x10", std::nullopt},
        TIntCase{"0x-1", std::nullopt}, TIntCase{"00x1", std::nullopt},
        TIntCase{"$ 1", std::nullopt},
        // Empty, blanks, bare prefixes and signs, trailing junk.
        TIntCase{"", std::nullopt}, TIntCase{" ", std::nullopt}, TIntCase{"0x", std::nullopt},
        TIntCase{"x", std::nullopt}, TIntCase{"$", std::nullopt}, TIntCase{"-", std::nullopt},
        TIntCase{"+", std::nullopt}, TIntCase{"+-1", std::nullopt}, TIntCase{"12a", std::nullopt},
        TIntCase{"1 ", std::nullopt}, TIntCase{"1\t", std::nullopt}, TIntCase{"1.0", std::nullopt},
        TIntCase{"1e3", std::nullopt}, TIntCase{"- 1", std::nullopt},
        TIntCase{"$10 ", std::nullopt}, TIntCase{"16h", std::nullopt}));

TEST(StrToInt, MessageKeepsTheOriginalTextWithItsBlanks) {
    try {
        platform::StrToInt("  abc");
        FAIL();
    } catch (const EConvertError& error) {
        EXPECT_STREQ(error.what(), "'  abc' is not a valid integer value");
    }
}

// A caller may therefore set a default first and ignore a failed read.
TEST(StrToInt, FailedTryLeavesTheValueAlone) {
    int32_t value = 77;
    EXPECT_FALSE(platform::TryStrToInt("nope", value));
    EXPECT_EQ(value, 77);
}

struct TFloatCase {
    const char* Text;
    std::optional<double> Expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// TFloatCase.
void PrintTo(const TFloatCase& c, std::ostream* out) {
    *out << '"' << c.Text << '"';
}

class StrToFloatTable : public ::testing::TestWithParam<TFloatCase> {};

TEST_P(StrToFloatTable, ReadsOrRejects) {
    const TFloatCase& c = GetParam();
    // With another separator the rows with a point would fail for a reason unrelated to their
    // text, so this stops first.
    ASSERT_EQ(platform::DecimalSeparator(), '.');
    if (c.Expected) {
        // Compared exactly, not within a tolerance: the text must give the same double as the
        // literal in the table. Since -0.0 equals 0.0, the sign of zero needs the separate test
        // below.
        EXPECT_EQ(platform::StrToFloat(c.Text), *c.Expected) << "text '" << c.Text << "'";
    } else {
        try {
            const double value = platform::StrToFloat(c.Text);
            FAIL() << "no error for '" << c.Text << "', read " << value;
        } catch (const EConvertError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "'" + std::string(c.Text) + "' is not a valid floating point value");
        }
    }
}

// Unlike StrToInt, blanks may stand on both sides. The mantissa needs a digit on at least one side
// of the separator, so "1." and ".5" are read and "." is not; an exponent needs a digit too. Too
// large a value is refused, while too small a one becomes zero. Infinity, NaN and hexadecimal are
// refused although C's strtod would take them.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToFloatTable,
    ::testing::Values(
        TFloatCase{"62500", 62500.0}, TFloatCase{"1000.5", 1000.5}, TFloatCase{"0", 0.0},
        TFloatCase{"-5", -5.0}, TFloatCase{"+2.25", 2.25}, TFloatCase{"1.", 1.0},
        TFloatCase{".5", 0.5}, TFloatCase{"-.5", -0.5}, TFloatCase{"  3.5  ", 3.5},
        TFloatCase{"\t7\t", 7.0}, TFloatCase{"1e3", 1000.0}, TFloatCase{"1E3", 1000.0},
        TFloatCase{"1.5e+2", 150.0}, TFloatCase{"2.5E-3", 0.0025}, TFloatCase{"1.e2", 100.0},
        TFloatCase{"007.50", 7.5}, TFloatCase{"0.1", 0.1},
        TFloatCase{"1.7976931348623157e308", 1.7976931348623157e308}, TFloatCase{"1e-400", 0.0},
        TFloatCase{"-1e-400", -0.0}, TFloatCase{"", std::nullopt}, TFloatCase{"   ", std::nullopt},
        TFloatCase{".", std::nullopt}, TFloatCase{"-", std::nullopt}, TFloatCase{"+", std::nullopt},
        TFloatCase{"e5", std::nullopt}, TFloatCase{".e5", std::nullopt},
        TFloatCase{"1e", std::nullopt}, TFloatCase{"1e+", std::nullopt},
        TFloatCase{"1e-", std::nullopt}, TFloatCase{"1e5.5", std::nullopt},
        TFloatCase{"1..2", std::nullopt}, TFloatCase{"1.2.3", std::nullopt},
        TFloatCase{"1,5", std::nullopt}, TFloatCase{"1,000", std::nullopt},
        TFloatCase{"12a", std::nullopt}, TFloatCase{"1 2", std::nullopt},
        TFloatCase{"- 1", std::nullopt}, TFloatCase{"--1", std::nullopt},
        TFloatCase{"inf", std::nullopt}, TFloatCase{"INF", std::nullopt},
        TFloatCase{"nan", std::nullopt}, TFloatCase{"infinity", std::nullopt},
        TFloatCase{"0x10", std::nullopt}, TFloatCase{"$10", std::nullopt},
        TFloatCase{"1e400", std::nullopt}, TFloatCase{"-1e400", std::nullopt},
        TFloatCase{"1e 5", std::nullopt}, TFloatCase{"1 e5", std::nullopt}));

TEST(StrToFloat, NegativeUnderflowKeepsItsSign) {
    EXPECT_TRUE(std::signbit(platform::StrToFloat("-1e-400")));
}

struct TFloatText {
    double Value;
    const char* Text;
};

void PrintTo(const TFloatText& c, std::ostream* out) {
    *out << c.Text;
}

class FloatToStrTable : public ::testing::TestWithParam<TFloatText> {};

TEST_P(FloatToStrTable, GeneralFormat) {
    EXPECT_EQ(platform::FloatToStr(GetParam().Value), GetParam().Text);
}

// Values are rounded to 15 significant digits, which turns 0.1 + 0.2 into "0.3". The form is
// chosen after rounding: 999999999999999.0 stays fixed, but 999999999999999.9 rounds up to 1E15
// and so becomes scientific. Negative zero loses its sign, and exponents have neither a plus sign
// nor leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatToStrTable,
    ::testing::Values(
        // The worked examples.
        TFloatText{62500.0, "62500"}, TFloatText{1000.5, "1000.5"}, TFloatText{1e20, "1E20"},
        // Fixed form.
        TFloatText{0.0, "0"}, TFloatText{-0.0, "0"}, TFloatText{-5.0, "-5"}, TFloatText{0.1, "0.1"},
        TFloatText{1.0 / 3.0, "0.333333333333333"}, TFloatText{2.0 / 3.0, "0.666666666666667"},
        TFloatText{-2.5, "-2.5"}, TFloatText{100.0, "100"}, TFloatText{0.00001, "0.00001"},
        TFloatText{0.000025, "0.000025"}, TFloatText{-0.00012345, "-0.00012345"},
        TFloatText{999999999999999.0, "999999999999999"},
        TFloatText{123456789012345.6, "123456789012346"},
        TFloatText{12345.678901234567, "12345.6789012346"}, TFloatText{0.1 + 0.2, "0.3"},
        // Scientific form: below 0.00001 or 15 digits before the separator and more.
        TFloatText{0.000001, "1E-6"}, TFloatText{0.0000099999, "9.9999E-6"},
        TFloatText{1.5e-7, "1.5E-7"}, TFloatText{-1.5e-7, "-1.5E-7"}, TFloatText{1e15, "1E15"},
        TFloatText{1234567890123456.0, "1.23456789012346E15"},
        TFloatText{9999999999999999.0, "1E16"}, TFloatText{-1e100, "-1E100"},
        TFloatText{1e-300, "1E-300"}, TFloatText{1.7976931348623157e308, "1.79769313486232E308"},
        TFloatText{5e-324, "4.94065645841247E-324"},
        // Rounding carries into the next power of ten.
        TFloatText{0.0000099999999999999999, "0.00001"}, TFloatText{999999999999999.9, "1E15"},
        // Not numbers.
        TFloatText{std::numeric_limits<double>::quiet_NaN(), "NAN"},
        TFloatText{std::numeric_limits<double>::infinity(), "INF"},
        TFloatText{-std::numeric_limits<double>::infinity(), "-INF"}));

// Exact equality holds because these values need no more than 15 significant digits; one such as
// 1.0 / 3.0 would not come back the same.
TEST(FloatToStr, RoundTripsThroughStrToFloat) {
    for (double value : {62500.0, 1000.5, 0.125, -3.75, 1e20, 1.5e-7, 123456.789}) {
        EXPECT_EQ(platform::StrToFloat(platform::FloatToStr(value)), value);
    }
}

TEST(IntToStr, SignedDecimal) {
    EXPECT_EQ(platform::IntToStr(0), "0");
    EXPECT_EQ(platform::IntToStr(-5), "-5");
    EXPECT_EQ(platform::IntToStr(2048), "2048");
    // INT64_MIN has no positive counterpart in 64 bits, so negating it before printing would
    // overflow.
    EXPECT_EQ(platform::IntToStr(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(platform::IntToStr(INT64_MAX), "9223372036854775807");
}

TEST(UIntToStr, UnsignedDecimal) {
    EXPECT_EQ(platform::UIntToStr(0), "0");
    EXPECT_EQ(platform::UIntToStr(2147483648u), "2147483648");
    EXPECT_EQ(platform::UIntToStr(UINT64_MAX), "18446744073709551615");
    // The cast to 32 bits comes first, so widening fills with zeros and gives 4294967295 rather
    // than UINT64_MAX.
    EXPECT_EQ(platform::UIntToStr(static_cast<uint32_t>(-1)), "4294967295");
}

// The second argument is a minimum width: 0xabcdef with width 2 keeps all six digits, and a width
// of zero or below adds no padding.
TEST(IntToHex, UpperCaseZeroPadded) {
    EXPECT_EQ(platform::IntToHex(0, 0), "0");
    EXPECT_EQ(platform::IntToHex(0, 4), "0000");
    EXPECT_EQ(platform::IntToHex(0xF00, 4), "0F00");
    EXPECT_EQ(platform::IntToHex(0xabcdef, 2), "ABCDEF");
    EXPECT_EQ(platform::IntToHex(0x1229, 8), "00001229");
    EXPECT_EQ(platform::IntToHex(UINT64_MAX, 1), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(platform::IntToHex(0x10, -3), "10");
}

// The user's separator: LC_NUMERIC switched to the locale scripts/deps.sh generates, whose
// separator is ','. The C library, not the code under test, says that it is.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        // Copied before the switch, because the next setlocale call may overwrite the string it
        // returned.
        FSaved = current ? current : "C";
        // A fatal failure here skips the test body, but TearDown still runs and restores FSaved,
        // which is already set.
        ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
            << "the de_DE.UTF-8 locale is missing: scripts/deps.sh generates it";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override { std::setlocale(LC_NUMERIC, FSaved.c_str()); }

    std::string FSaved;
};

TEST_F(CommaLocale, ReadsAndWritesTheUsersSeparator) {
    EXPECT_EQ(platform::StrToFloat("1000,5"), 1000.5);
    EXPECT_EQ(platform::StrToFloat(" -2,5e1 "), -25.0);
    EXPECT_EQ(platform::StrToFloat(",25"), 0.25);
    // The comma replaces the point rather than joining it, and it does not group thousands, so the
    // second comma in "1,000,5" is refused as well.
    EXPECT_THROW(platform::StrToFloat("1000.5"), EConvertError);
    EXPECT_THROW(platform::StrToFloat("1,000,5"), EConvertError);
    EXPECT_EQ(platform::FloatToStr(1000.5), "1000,5");
    EXPECT_EQ(platform::FloatToStr(1.5e-7), "1,5E-7");
    EXPECT_EQ(platform::FloatToStr(62500.0), "62500");
    // Integers know no separator.
    EXPECT_EQ(platform::StrToInt("42"), 42);
}

} // namespace
