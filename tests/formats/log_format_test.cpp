/*
 * Checks the text that TLogConverter makes from buffers of sample words, byte for byte. Small
 * helpers turn word lists into bytes, run them through a converter and build the expected lines. A
 * converter keeps its line number and the preceding channels between buffers, so tests of one run
 * share a converter and independent cases take a new one. The last test compares long inputs with
 * TReferenceConverter instead of written-out text.
 */
#include "logging/log_format.h"
#include "tests/support/log_format_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace logging;
using TWords = std::vector<uint32_t>;

// Low byte first, by shifts, so the result does not depend on the host's byte order: 0x03020064
// becomes 64 00 02 03.
std::string Bytes(const TWords& words) {
    std::string bytes;
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(word >> shift);
        }
    }
    return bytes;
}

// The converter comes by reference so that its state carries into the next call, while the block
// is new each time and holds this buffer's text alone.
std::string Convert(TLogConverter& converter, const std::string& bytes) {
    TOutputBlock block;
    converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), block);
    return std::string(block.data(), block.size());
}

// The blocks of a run whose buffers hold the given words, concatenated.
std::string ConvertRun(uint8_t format, const std::vector<TWords>& buffers) {
    TLogConverter converter(format);
    std::string text;
    for (const TWords& buffer : buffers) {
        text += Convert(converter, Bytes(buffer));
    }
    return text;
}

// The last line gets its CR LF too, as the converter ends each line with one.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// A clear-text line: the sample number, TAB, and sixteen cells, em dashes where none is given.
std::string ClearLine(const std::string& number, const std::map<int, std::string>& cells) {
    std::string line = number + "\t";
    for (int column = 0; column < 16; ++column) {
        auto cell = cells.find(column);
        // A cell is five bytes wide: a sign or space and four characters. The em dash is the
        // single byte 0x97 of Windows-1252, not a UTF-8 sequence.
        line += cell != cells.end() ? cell->second : " \x97\x97\x97\x97";
    }
    return line;
}

// Consecutive sweeps over 2 * channelsPerHalf channels, the board's way: the channel field
// counts up at even positions and at odd positions alike; counts are the position.
TWords Sweeps(int channelsPerHalf, int wordCount, int firstPosition = 0) {
    // With four channels a half, position 9 gets field 0 and, being odd, belongs to channel 8.
    // Positions have to stay below 65536, or the counts would spill into the gain bits.
    TWords words;
    for (int position = firstPosition; position < firstPosition + wordCount; ++position) {
        uint32_t field = static_cast<uint32_t>((position / 2) % channelsPerHalf);
        words.push_back(field << 20 | static_cast<uint32_t>(position));
    }
    return words;
}

// An invalid word still takes up a position. The last word is therefore at odd position 5, and its
// field 1 means channel 9.
const TWords FirstRunBuffer = {0x03020064, 0x0302FF9C, 0x0312012C,
                               0x8000ABCD, 0x03320190, 0x0312FE70};

TEST(LogFormatTest, MixedBufferComesOutByteForByteInEveryFormat) {
    struct TCase {
        uint8_t Format;
        std::string Expected;
    };
    // The same six words show how the formats treat a break. The single-sample flag is 1 only for
    // the third word, whose channel 1 follows the channel 0 two positions back. In the
    // all-channels format the invalid word closes row 0 and takes row 1 for itself. In clear text
    // sample 4 brings channel 3 where 2 was due, so column 2 gets the question marks; sample 5 has
    // the invalid word two positions back and gets none.
    const TCase cases[] = {
        {lfSingleCsv, Lines({"0,\"03020064\",0,2,\"03\",100", "0,\"0302FF9C\",8,2,\"03\",-100",
                             "1,\"0312012C\",1,2,\"03\",300", "0,\"8000ABCD\",-1",
                             "0,\"03320190\",3,2,\"03\",400", "0,\"0312FE70\",9,2,\"03\",-400"})},
        {lfAllCsv,
         Lines({"0,100,300,,,,,,,-100,,,,,,,", "1,INVALID,ABCD", "2,,,,400,,,,,,-400,,,,,,"})},
        {lfClearAllText,
         Lines({ClearLine("0", {{0, " 0064"}}), ClearLine("1", {{8, "-0064"}}),
                ClearLine("2", {{1, " 012C"}}), "3\t", ClearLine("4", {{2, " ????"}, {3, " 0190"}}),
                ClearLine("5", {{9, "-0190"}})})},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.Format));
        EXPECT_EQ(ConvertRun(test.Format, {FirstRunBuffer}), test.Expected);
    }
}

TEST(LogFormatTest, RunWithTwoChannelsAHalfStartsARowWhenAChannelRepeats) {
    // The fields run 0, 0, 1, 1, 0, 0. The fifth word is channel 0 again, whose cell in row 0 is
    // already filled, so it opens row 1 although twelve cells of row 0 are empty.
    const TWords buffer = {0x00010010, 0x0001FFF0, 0x00110020, 0x0011FFE0, 0x00010011, 0x0001FFEF};
    EXPECT_EQ(ConvertRun(lfAllCsv, {buffer}),
              Lines({"0,16,32,,,,,,,-16,-32,,,,,,", "1,17,,,,,,,,-17,,,,,,,"}));
}

// Raw has a file suffix but no header line; lfNone and the codes 5 and 255 have neither.
TEST(LogFormatTest, HeadersAndSuffixesOfEveryCode) {
    struct TCase {
        uint8_t Format;
        std::string Suffix;
        std::string Header;
    };
    const TCase cases[] = {
        {lfNone, "", ""},
        {lfRaw, " Raw.bin", ""},
        {lfSingleCsv, " Single.csv",
         "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n"},
        {lfAllCsv, " All.csv",
         "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\",\"Ch9\","
         "\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n"},
        {lfClearAllText, " Clear All.txt",
         "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777 8888 9999 AAAA BBBB CCCC DDDD EEEE "
         "FFFF\r\n"},
        {5, "", ""},
        {255, "", ""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.Format));
        EXPECT_EQ(LogFileSuffix(test.Format), test.Suffix);
        EXPECT_EQ(LogHeaderLine(test.Format), test.Header);
    }
}

TEST(LogFormatTest, EdgeWords) {
    struct TCase {
        const char* Name;
        uint8_t Format;
        TWords Words;
        std::string Expected;
    };
    // Seven empty cells: placed after the row number it makes the next value channel 7, and used
    // again it leads to channel 15.
    const std::string noValue = ",,,,,,,";
    // In the pair 0x7FFF0001, 0x00F00000 both words hold field 7, and only their positions make
    // them channels 7 and 15. Bit 23 is set in the second one and must not add to the channel
    // number.
    const TCase cases[] = {
        {"lowest counts", lfSingleCsv, {0x00008000}, Lines({"0,\"00008000\",0,0,\"00\",-32768"})},
        {"zero counts", lfSingleCsv, {0x00000000}, Lines({"0,\"00000000\",0,0,\"00\",0"})},
        {"highest counts", lfSingleCsv, {0x00007FFF}, Lines({"0,\"00007FFF\",0,0,\"00\",32767"})},
        // Bit 23 shows only in the whole word; the top byte of a valid word ends at 7F.
        {"top byte, gain and field all ones",
         lfSingleCsv,
         {0x7FFF0001, 0x00F00000},
         Lines({"0,\"7FFF0001\",7,15,\"7F\",1", "0,\"00F00000\",15,0,\"00\",0"})},
        {"invalid words keep bit 31",
         lfSingleCsv,
         {0x80000000, 0xFFFFFFFF},
         Lines({"0,\"80000000\",-1", "0,\"FFFFFFFF\",-1"})},
        {"counts extremes",
         lfAllCsv,
         {0x00008000, 0x00007FFF, 0x00100000},
         Lines({"0,-32768,0,,,,,,,32767,,,,,,,"})},
        {"last channel of each half",
         lfAllCsv,
         {0x7FFF0001, 0x00F00000},
         Lines({"0" + noValue + ",1" + noValue + ",0"})},
        {"invalid words lose bit 31 and leading zeros",
         lfAllCsv,
         {0x80000000, 0xFFFFFFFF, 0x80000010},
         Lines({"0,INVALID,0", "1,INVALID,7FFFFFFF", "2,INVALID,10"})},
        {"counts as sign and four digits",
         lfClearAllText,
         {0x00008000, 0x00000000, 0x00107FFF, 0x0010FFFF},
         Lines({ClearLine("0", {{0, "-8000"}}), ClearLine("1", {{8, " 0000"}}),
                ClearLine("2", {{1, " 7FFF"}}), ClearLine("3", {{9, "-0001"}})})},
        {"invalid word is its number and a TAB",
         lfClearAllText,
         {0xFFFFFFFF, 0x80000000},
         Lines({"0\t", "1\t"})},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        EXPECT_EQ(ConvertRun(test.Format, {test.Words}), test.Expected);
    }
}

// The first field of every single-sample line.
std::string ChannelOkColumn(const TWords& words) {
    std::string text = ConvertRun(lfSingleCsv, {words});
    std::string column;
    // Each step goes to the character after the next line feed, and the last one lands on
    // text.size() and ends the loop. Text without a final line feed would never end it, because
    // npos + 1 is 0.
    for (std::size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
        column += text[line];
    }
    return column;
}

// The flag compares a word's channel field with that of the word two positions back, which is the
// previous one of the same half; it is 1 when the field is one higher, or 0 after 7. The first two
// words have nothing to compare with and get 0.
TEST(LogFormatTest, ChannelSequenceCheckWrapsWithinEachHalf) {
    // Two full sweeps and the start of a third: channel 0 after 7 and 8 after 15 pass.
    EXPECT_EQ(ChannelOkColumn(Sweeps(8, 36)), "00" + std::string(34, '1'));
    // With four channels a half, the step back from 3 to 0 (and 11 to 8) is not the next one.
    EXPECT_EQ(ChannelOkColumn(Sweeps(4, 12)), "001111110011");
    // Nothing two positions back after an invalid word.
    TWords words = Sweeps(8, 8);
    // Position 3 gets 0 for being invalid and position 5 for looking back at it. Position 4 looks
    // back at position 2 and keeps its 1.
    words[3] = 0x80000000;
    EXPECT_EQ(ChannelOkColumn(words), "00101011");
}

TEST(LogFormatTest, ClearTextMarksTheExpectedChannelOnlyWhenAnotherCame) {
    // Positions 8 and 9 come back to channels 0 and 8 where 4 and 12 were due.
    std::string text = ConvertRun(lfClearAllText, {Sweeps(4, 10)});
    // Samples 0 and 1 have no predecessor and so no channel that was due: they carry no question
    // marks, although the single-sample format flags them with 0.
    std::string expected = Lines({ClearLine("0", {{0, " 0000"}}), ClearLine("1", {{8, " 0001"}}),
                                  ClearLine("2", {{1, " 0002"}}), ClearLine("3", {{9, " 0003"}}),
                                  ClearLine("4", {{2, " 0004"}}), ClearLine("5", {{10, " 0005"}}),
                                  ClearLine("6", {{3, " 0006"}}), ClearLine("7", {{11, " 0007"}}),
                                  ClearLine("8", {{0, " 0008"}, {4, " ????"}}),
                                  ClearLine("9", {{8, " 0009"}, {12, " ????"}})});
    EXPECT_EQ(text, expected);
}

TEST(LogFormatTest, AllChannelsRowsOfUnusualBuffers) {
    // Invalid words in a row get one line each, with no empty row between them.
    EXPECT_EQ(ConvertRun(lfAllCsv, {{0x80000001, 0x80000002, 0x80000003, 0x80000004}}),
              Lines({"0,INVALID,1", "1,INVALID,2", "2,INVALID,3", "3,INVALID,4"}));
    // Channel field 5 only: every pair repeats channels 5 and 13.
    EXPECT_EQ(ConvertRun(lfAllCsv, {{0x00500001, 0x00500002, 0x00500003, 0x00500004, 0x00500005,
                                     0x00500006}}),
              Lines({"0,,,,,,1,,,,,,,,2,,", "1,,,,,,3,,,,,,,,4,,", "2,,,,,,5,,,,,,,,6,,"}));
    // An invalid word between words of one channel each closes the row before it.
    EXPECT_EQ(ConvertRun(lfAllCsv, {{0x00000001, 0x80000000, 0x00000002, 0x00000003}}),
              Lines({"0,1,,,,,,,,,,,,,,,", "1,INVALID,0", "2,2,,,,,,,,3,,,,,,,"}));
}

TEST(LogFormatTest, SweepCutByABufferEndGivesTwoRowsAndNumbersGoOn) {
    // 10 words of a 16-channel sweep end the first buffer; the second holds the other 6, a full
    // sweep and the first 6 of the next.
    std::vector<TWords> buffers = {Sweeps(8, 10), Sweeps(8, 22, 10)};
    // The end of a buffer closes row 0 at ten values. Row 1 starts with samples 10 to 15 in
    // channels 5 to 7 and 13 to 15, then takes 16 to 25 into the cells still free, so it mixes two
    // sweeps. Sample 26 finds channel 5 filled and opens row 2.
    EXPECT_EQ(
        ConvertRun(lfAllCsv, buffers),
        Lines({"0,0,2,4,6,8,,,,1,3,5,7,9,,,", "1,16,18,20,22,24,10,12,14,17,19,21,23,25,11,13,15",
               "2,,,,,,26,28,30,,,,,,27,29,31"}));
    // The checks and sample numbers carry over as if nothing had been cut.
    std::string single = ConvertRun(lfSingleCsv, buffers);
    EXPECT_EQ(single, ConvertRun(lfSingleCsv, {Sweeps(8, 32)}));
    std::string clear = ConvertRun(lfClearAllText, buffers);
    EXPECT_EQ(clear, ConvertRun(lfClearAllText, {Sweeps(8, 32)}));
    // Sample numbers are hexadecimal, so the last of the 32 samples is 1F. This makes sure that
    // the two equal texts really reach it.
    EXPECT_NE(clear.find("\r\n1F\t"), std::string::npos);
}

// Row and sample numbers of a run past 2^32 lines, started there instead of written there;
// the number crosses 2^32 between two buffers, where it is kept.
TEST(LogFormatTest, RowNumbersRunOnPast32Bits) {
    // The second constructor argument is the number of the first line, here 2^32 - 1. The first
    // buffer uses it for its only row, and the next has to start at 4294967296 and not at 0.
    TLogConverter all(lfAllCsv, 4294967295u);
    std::string rows = Convert(all, Bytes(Sweeps(8, 16)));
    rows += Convert(all, Bytes(Sweeps(8, 16, 16)));
    EXPECT_EQ(rows, Lines({"4294967295,0,2,4,6,8,10,12,14,1,3,5,7,9,11,13,15",
                           "4294967296,16,18,20,22,24,26,28,30,17,19,21,23,25,27,29,31"}));
    // In clear text the crossing comes inside the first buffer, between its two samples, and the
    // number grows from eight to nine hexadecimal digits.
    TLogConverter clear(lfClearAllText, 0xFFFFFFFFu);
    std::string lines = Convert(clear, Bytes(Sweeps(8, 2)));
    lines += Convert(clear, Bytes(Sweeps(8, 2, 2)));
    EXPECT_EQ(
        lines,
        Lines({ClearLine("FFFFFFFF", {{0, " 0000"}}), ClearLine("100000000", {{8, " 0001"}}),
               ClearLine("100000001", {{1, " 0002"}}), ClearLine("100000002", {{9, " 0003"}})}));
}

TEST(LogFormatTest, TrailingPartOfAWordIsIgnored) {
    for (uint8_t format : {lfSingleCsv, lfAllCsv, lfClearAllText}) {
        SCOPED_TRACE(static_cast<int>(format));
        TLogConverter whole(format);
        TLogConverter cut(format);
        EXPECT_EQ(Convert(cut, Bytes(FirstRunBuffer) + "\x01\x02\x03"),
                  Convert(whole, Bytes(FirstRunBuffer)));
        // Leftover bytes must be dropped, not kept for the next buffer: three from the call before
        // and three from this one would make a whole word and so a line.
        EXPECT_EQ(Convert(cut, "\x01\x02\x03"), "");
    }
}

// Codes other than the three text formats give no output at all, not even the raw bytes.
TEST(LogFormatTest, OtherCodesGiveEmptyBlocks) {
    for (uint8_t format : {0, 1, 5, 255}) {
        TLogConverter converter(format);
        EXPECT_EQ(Convert(converter, Bytes(FirstRunBuffer)), "") << static_cast<int>(format);
    }
}

TEST(LogFormatTest, ConvertReplacesTheBlockAndAppendAddsToIt) {
    TLogConverter converter(lfAllCsv);
    std::string bytes = Bytes(Sweeps(8, 16));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    TOutputBlock block;
    // The old text is there to show the difference: ConvertBuffer must discard it, while
    // AppendBuffer must keep the row that ConvertBuffer wrote.
    block.Append("old");
    converter.ConvertBuffer(data, bytes.size(), block);
    converter.AppendBuffer(data, bytes.size(), block);
    std::string row = "0,0,2,4,6,8,10,12,14,1,3,5,7,9,11,13,15\r\n";
    // Both calls convert the same sweep, but the row number runs on, so the second row is the
    // first with its leading 0 replaced by 1.
    EXPECT_EQ(std::string(block.data(), block.size()), row + "1" + row.substr(1));
}

// Every counts value in every format, and long runs of random words cut into buffers of many
// sizes, against the plain line-by-line version.
TEST(LogFormatTest, AgreesWithThePlainConversion) {
    std::vector<std::string> buffers;
    TWords everyCounts;
    // The index itself is the counts value, so all 65536 appear once, with channels in board order
    // and the gain changing from word to word. Index 19 gives field 1, gain 3 and the word
    // 0x00130013.
    for (uint32_t index = 0; index < 65536; ++index) {
        everyCounts.push_back((index / 2 % 8) << 20 | (index % 16) << 16 | index);
    }
    buffers.push_back(Bytes(everyCounts));
    // The fixed seed gives the same words on each run, so a failure can be repeated.
    std::mt19937 generator(7);
    // The rates go from about every second word invalid, which keeps breaking rows and sequences,
    // to almost none, which leaves long unbroken runs.
    for (uint32_t invalidOneIn : {2u, 50u, 100000u}) {
        for (std::size_t size : {30720u, 8u, 4100u, 30720u, 2051u, 262144u}) {
            TWords words;
            for (std::size_t index = 0; index < size / 4; ++index) {
                // Bit 31 is cleared first, so that the second draw alone decides whether the word
                // is invalid.
                uint32_t word = static_cast<uint32_t>(generator()) & 0x7FFFFFFF;
                words.push_back(generator() % invalidOneIn == 0 ? word | 0x80000000 : word);
            }
            // Of these sizes only 2051 is not a multiple of four: it gives 512 words and three
            // extra bytes, which both converters have to ignore.
            buffers.push_back(Bytes(words) + std::string(size % 4, '\x55'));
        }
    }
    for (uint8_t format : {lfSingleCsv, lfAllCsv, lfClearAllText}) {
        SCOPED_TRACE(static_cast<int>(format));
        // One pair of converters goes through all the buffers, so line numbers and channel checks
        // are compared across buffer ends as well. The ASSERT stops at the first difference, since
        // later buffers would build on diverged state.
        TLogConverter converter(format);
        TReferenceConverter reference(format);
        for (std::size_t index = 0; index < buffers.size(); ++index) {
            std::string expected;
            reference.ConvertBuffer(reinterpret_cast<const uint8_t*>(buffers[index].data()),
                                    buffers[index].size(), expected);
            ASSERT_EQ(Convert(converter, buffers[index]), expected) << "buffer " << index;
        }
    }
}

} // namespace
