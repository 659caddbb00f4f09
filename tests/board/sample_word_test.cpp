/*
 * Pins down the 32-bit words of the board's stream and the accounting of lost words, using literal
 * words with expected values. The first three tests decode and encode single words, then map a
 * word's place in a sweep to its channel and a table's column. The last two feed a tally, first
 * with raw buffers, then one call at a time to look inside a gap that is still open. A word stores
 * just part of its channel number, so decoding also needs its stream position; the tally keeps its
 * gap state between calls and needs a last call to close a gap at the stream's end.
 */
#include "board/gap_tally.h"
#include "board/sample_word.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using board::TGapTally;
using board::TSampleWord;

// The worked example's buffer, decoded field by field.
TEST(SampleWord, DecodesTheWorkedExample) {
    // Bit 31 marks an invalid word. Otherwise bits 20 to 22 hold the channel field, bits 16 to 19
    // the gain and the low 16 bits the signed counts. So 0x0302FF9C at position 1 has field 0, the
    // odd position adds 8 to give channel 8, the gain is 2, and 0xFF9C reads as -100. In
    // 0x00F7FFFF bit 23 is set, yet the channel is still 7.
    struct TCase {
        uint32_t Bits;
        uint64_t Position;
        bool Invalid;
        uint32_t Channel, Gain, TopByte;
        int16_t Counts;
    } cases[] = {
        {0x03020064, 0, false, 0, 2, 0x03, 100}, {0x0302FF9C, 1, false, 8, 2, 0x03, -100},
        {0x0312012C, 2, false, 1, 2, 0x03, 300}, {0x8000ABCD, 3, true, 0, 0, 0x80, 0},
        {0x03320190, 4, false, 3, 2, 0x03, 400}, {0x0312FE70, 5, false, 9, 2, 0x03, -400},
        {0x00F7FFFF, 6, false, 7, 7, 0x00, -1},  {0x00788000, 7, false, 15, 8, 0x00, -32768},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << test.Bits);
        const TSampleWord word{test.Bits};
        EXPECT_EQ(word.Invalid(), test.Invalid);
        EXPECT_EQ(word.TopByte(), test.TopByte);
        // An invalid word carries a count instead of a sample, so the zero channel, gain and
        // counts in its row are never compared. The expected count belongs to 0x8000ABCD alone; a
        // second invalid row would need a column for it.
        if (test.Invalid) {
            EXPECT_EQ(word.MarkedCount(), 0xABCDu);
            continue;
        }
        EXPECT_EQ(word.Channel(test.Position), test.Channel);
        EXPECT_EQ(word.Gain(), test.Gain);
        EXPECT_EQ(word.Counts(), test.Counts);
    }
}

TEST(SampleWord, EncodesSamplesAndMarkers) {
    // Only the channel's field is stored: channel 8 and 0 give the same word.
    EXPECT_EQ(TSampleWord::Sample(0, 2, 100).Bits, 0x00020064u);
    EXPECT_EQ(TSampleWord::Sample(8, 2, -100).Bits, 0x0002FF9Cu);
    // Channel 9 stores field 1 at bit 20 and gain 1 sits at bit 16. The -16 must be cut to 0xFFF0,
    // or its sign bits would overwrite both.
    EXPECT_EQ(TSampleWord::Sample(9, 1, -16).Bits, 0x0011FFF0u);
    EXPECT_EQ(TSampleWord::Sample(15, 15, 32767).Bits, 0x007F7FFFu);
    EXPECT_EQ(TSampleWord::Marker(6).Bits, 0x80000006u);
    // The count has all 31 bits below the invalid flag; this is the largest even one.
    EXPECT_EQ(TSampleWord::Marker(0x7FFFFFFE).Bits, 0xFFFFFFFEu);
    // A marker pair opens only at an even position with an even count above 0.
    EXPECT_TRUE(TSampleWord{0x80000006}.CanOpenMarker(4));
    EXPECT_FALSE(TSampleWord{0x80000006}.CanOpenMarker(5));
    EXPECT_FALSE(TSampleWord{0x80000005}.CanOpenMarker(4));
    EXPECT_FALSE(TSampleWord{0x80000000}.CanOpenMarker(4));
    EXPECT_FALSE(TSampleWord{0x00000006}.CanOpenMarker(4));
}

TEST(SampleWord, ChannelOrderAndCounts) {
    // Even places take channels 0 to 7 and odd places 8 to 15: place 5 gives 5 / 2 + 8 = 10.
    const uint32_t sixteen[] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
    for (uint32_t place = 0; place < 16; ++place) {
        EXPECT_EQ(board::ChannelAtPlace(place), sixteen[place]);
        EXPECT_EQ(board::PlaceOfChannel(sixteen[place]), place);
        // Both halves' channels of a pair of places share one field.
        EXPECT_EQ(board::ChannelFieldOf(sixteen[place]), place / 2);
        // A word of that channel, at that place of the stream, reads back as the channel.
        EXPECT_EQ(TSampleWord::Sample(sixteen[place], 0, 0).Channel(place), sixteen[place]);
    }
    // A table's columns: the channels in ascending number, and where each place's value goes.
    const struct {
        uint32_t Channels;
        std::vector<uint32_t> ColumnChannels;
        // With six channels, place 1 holds channel 8, which is fourth in ascending order, so its
        // value goes to column 3.
        std::vector<uint32_t> PlaceColumns;
    } tables[] = {{2, {0, 8}, {0, 1}},
                  {6, {0, 1, 2, 8, 9, 10}, {0, 3, 1, 4, 2, 5}},
                  {16,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                   {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15}}};
    for (const auto& test : tables)
        for (uint32_t index = 0; index < test.Channels; ++index) {
            EXPECT_EQ(board::ChannelAtColumn(index, test.Channels), test.ColumnChannels[index])
                << test.Channels << " channels, column " << index;
            EXPECT_EQ(board::ColumnOfPlace(index, test.Channels), test.PlaceColumns[index])
                << test.Channels << " channels, place " << index;
        }
    // Valid counts are even and run from 2 to 16, because channels come in pairs that share a
    // field.
    const struct {
        uint64_t Channels;
        bool Valid;
    } counts[] = {{0, false}, {1, false}, {2, true},   {3, false},
                  {8, true},  {16, true}, {17, false}, {18, false}};
    for (const auto& test : counts)
        EXPECT_EQ(board::ValidChannelCount(test.Channels), test.Valid) << test.Channels;
    // The checked bits of a valid word at a sweep's place: channel 8 has channel 0's field.
    const struct {
        uint32_t Place;
        uint32_t Bits;
    } places[] = {{0, 0x00000000}, {1, 0x00000000},  {2, 0x00100000},
                  {5, 0x00200000}, {14, 0x00700000}, {15, 0x00700000}};
    // Place 5 belongs to field 5 / 2 = 2, which at bit 20 is 0x00200000.
    for (const auto& test : places)
        EXPECT_EQ(board::PlaceCheckBits(test.Place), test.Bits) << test.Place;
    // The channel count a stream's highest channel field implies.
    const struct { uint32_t Field, Channels; } fields[] = {{0, 2}, {1, 4}, {2, 6}, {7, 16}};
    // Fields start at 0 and stand for two channels each, so a highest field of 2 means 3 * 2 = 6
    // channels.
    for (const auto& test : fields)
        EXPECT_EQ(board::ChannelsForHighestField(test.Field), test.Channels) << test.Field;
}

// The gap rule every counter of a log shares, on word streams fed in pieces.
TEST(GapTally, CountsRunsAndLostWords) {
    // Both words of a marker pair carry the whole loss, so each adds half: two words of 10 lose
    // 10, and the lone 6 at a stream's end adds 3 to the earlier 2, making 5. A word with a zero
    // count adds 1 and turns the total into a lower bound.
    struct TCase {
        const char* Name;
        std::vector<std::vector<uint32_t>> Pieces;
        uint64_t Invalid, Gaps, Lost;
        bool LowerBound;
        uint64_t FirstStart, FirstLost;
    } cases[] = {
        {"clean", {{0x00000001, 0x00100002, 0x00000003, 0x00100004}}, 0, 0, 0, false, 0, 0},
        {"marker pair in the middle",
         {{0x00000001, 0x00100002, 0x8000000A, 0x8000000A, 0x00000003, 0x00100004}},
         2,
         1,
         10,
         false,
         2,
         10},
        {"lone uncounted words are one run",
         {{0x00000001, 0x80000000, 0x80000000, 0x80000000, 0x00000003}},
         3,
         1,
         3,
         true,
         1,
         3},
        {"a run across pieces is one gap",
         {{0x00000001, 0x80000004}, {0x80000004, 0x00000002}},
         2,
         1,
         4,
         false,
         1,
         4},
        {"gap at the start and an open one at the end",
         {{0x80000002, 0x80000002, 0x00000001, 0x00100001}, {0x80000006}},
         3,
         2,
         5,
         false,
         0,
         2},
        {"two gaps",
         {{0x80000000, 0x00000001, 0x80000008, 0x80000008, 0x00000002}},
         3,
         2,
         9,
         true,
         0,
         1},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TGapTally tally;
        uint64_t words = 0;
        for (const auto& piece : test.Pieces) {
            // The tally takes bytes, but the size is in words. Gap state must survive between
            // calls, or a run split over two pieces would count as two gaps.
            tally.Count(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
            words += piece.size();
        }
        // Closes a gap that the stream's end left open; until then its loss is missing from
        // LostWords.
        tally.Finish();
        EXPECT_EQ(tally.Words(), words);
        EXPECT_EQ(tally.InvalidWords, test.Invalid);
        EXPECT_EQ(tally.Gaps, test.Gaps);
        EXPECT_EQ(tally.LostWords, test.Lost);
        EXPECT_EQ(tally.LostWordsLowerBound, test.LowerBound);
        EXPECT_EQ(tally.FirstGapStart, test.FirstStart);
        EXPECT_EQ(tally.FirstGapLost, test.FirstLost);
    }
}

// An open gap's loss shows before the stream ends, and first-gap figures wait for its close.
TEST(GapTally, OpenGapSoFar) {
    TGapTally tally;
    tally.Valid(4);
    // True tells that this word opened a gap; the next invalid word merely extends it and returns
    // false.
    EXPECT_TRUE(tally.Invalid(6));
    EXPECT_FALSE(tally.Invalid(6));
    EXPECT_TRUE(tally.InGap());
    EXPECT_FALSE(tally.FirstGapClosed());
    EXPECT_EQ(tally.LostWords, 0u);
    EXPECT_EQ(tally.LostWordsSoFar(), 6u);
    // The start is known as soon as the gap opens, after the 4 valid words.
    EXPECT_EQ(tally.FirstGapStart, 4u);
    EXPECT_TRUE(tally.Valid());
    EXPECT_TRUE(tally.FirstGapClosed());
    EXPECT_EQ(tally.LostWords, 6u);
    EXPECT_EQ(tally.LastGapLost, 6u);
    // The stream resumes at the gap's start plus its loss, 4 + 6 = 10, not after the two marker
    // words at 6.
    EXPECT_EQ(tally.LastGapResume, 10u);
}

} // namespace
