#include "board/sample_word.h"
#include "logread/raw_scan.h"

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using logread::TRawGap;
using logread::TRawScanner;

struct TScan {
    std::vector<int16_t> Sweeps;
    std::vector<TRawGap> Gaps;
    logread::TRawTotals Totals;
};

// Feeds `words` in pieces of `pieceBytes`, as a reader of a file in chunks would.
TScan Scan(uint32_t channels, const std::vector<uint32_t>& words, std::size_t pieceBytes,
           const std::string& tail = "") {
    std::string bytes(words.size() * 4, '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    bytes += tail;
    TRawScanner scanner(channels);
    TScan scan;
    for (std::size_t offset = 0; offset < bytes.size(); offset += pieceBytes) {
        const std::size_t size = std::min(pieceBytes, bytes.size() - offset);
        scanner.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, size, &scan.Sweeps,
                     scan.Gaps);
    }
    scanner.Finish(scan.Gaps);
    scan.Totals = scanner.Totals();
    return scan;
}

std::vector<uint32_t> BoardStream(uint32_t channels, std::size_t count, uint64_t first = 0) {
    boardsim::TStreamSettings settings;
    settings.Channels = channels;
    std::vector<uint32_t> words(count);
    boardsim::GenerateStream(settings, first, words.data(), count);
    return words;
}

int16_t Counts(uint32_t word) {
    return static_cast<int16_t>(word & 0xFFFF);
}

TEST(StreamChannelsTest, HalvesAlternateInStreamOrder) {
    EXPECT_EQ(logread::StreamChannels(2), (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(logread::StreamChannels(14),
              (std::vector<uint32_t>{0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14}));
    EXPECT_EQ(logread::StreamChannels(16).back(), 15u);
}

// Sweeps regroup the stream without regard to how it was cut into pieces: with 14 channels a
// 30720-byte buffer ends mid-sweep, and every sweep must still come out whole. Pieces shorter
// than a word leave a word's bytes spread over several of them.
TEST(RawScannerTest, SweepsRunAcrossPieces) {
    for (uint32_t channels : {2u, 14u, 16u}) {
        for (std::size_t piece :
             {std::size_t{30720}, std::size_t{4}, std::size_t{7}, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, pieces of " +
                         std::to_string(piece));
            const std::vector<uint32_t> words = BoardStream(channels, 7680 * 3);
            const TScan scan = Scan(channels, words, piece);
            ASSERT_EQ(scan.Totals.Sweeps, words.size() / channels);
            ASSERT_EQ(scan.Sweeps.size(), scan.Totals.Sweeps * channels);
            for (std::size_t index = 0; index < scan.Sweeps.size(); ++index)
                ASSERT_EQ(scan.Sweeps[index], Counts(words[index])) << index;
            EXPECT_EQ(scan.Totals.IncompleteSweeps, words.size() % channels ? 1u : 0u);
            EXPECT_TRUE(scan.Gaps.empty());
            EXPECT_EQ(scan.Totals.Words, words.size());
        }
    }
}

// Invalid words replace stretches of a 4-channel stream (sweeps of 4 words); the table gives
// where they are and what must come out.
TEST(RawScannerTest, GapsBreakSweepsAndAreCounted) {
    struct TCase {
        const char* Name;
        std::vector<std::pair<std::size_t, std::size_t>> Invalid; // first word, count
        std::vector<std::size_t> Kept;                            // indexes of complete sweeps
        std::vector<TRawGap> Gaps;
        uint64_t Incomplete;
    };
    const TCase cases[] = {
        {"at the start", {{0, 2}}, {1, 2, 3, 4, 5}, {{0, 0, 2}}, 1},
        {"inside a sweep", {{6, 2}}, {0, 2, 3, 4, 5}, {{1, 6, 2}}, 1},
        {"on a sweep boundary", {{8, 4}}, {0, 1, 3, 4, 5}, {{2, 8, 4}}, 0},
        {"back to back, one run", {{4, 2}, {6, 2}}, {0, 2, 3, 4, 5}, {{1, 4, 4}}, 0},
        {"two apart", {{4, 2}, {10, 2}}, {0, 3, 4, 5}, {{1, 4, 2}, {1, 10, 2}}, 2},
        {"at the end", {{22, 2}}, {0, 1, 2, 3, 4}, {{5, 22, 2}}, 1},
        {"everything", {{0, 24}}, {}, {{0, 0, 24}}, 0},
    };
    constexpr uint32_t channels = 4;
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::vector<uint32_t> words = BoardStream(channels, 24);
        const std::vector<uint32_t> clean = words;
        for (auto [first, count] : test.Invalid) {
            for (std::size_t index = first; index < first + count; ++index)
                words[index] = board::INVALID_WORD_FLAG | static_cast<uint32_t>(count);
        }
        const TScan scan = Scan(channels, words, 12);
        std::vector<int16_t> expected;
        for (std::size_t sweep : test.Kept) {
            for (std::size_t place = 0; place < channels; ++place)
                expected.push_back(Counts(clean[sweep * channels + place]));
        }
        EXPECT_EQ(scan.Sweeps, expected);
        ASSERT_EQ(scan.Gaps.size(), test.Gaps.size());
        for (std::size_t index = 0; index < test.Gaps.size(); ++index) {
            EXPECT_EQ(scan.Gaps[index].Sweep, test.Gaps[index].Sweep) << index;
            EXPECT_EQ(scan.Gaps[index].Word, test.Gaps[index].Word) << index;
            EXPECT_EQ(scan.Gaps[index].Invalid, test.Gaps[index].Invalid) << index;
        }
        EXPECT_EQ(scan.Totals.Gaps, test.Gaps.size());
        EXPECT_EQ(scan.Totals.IncompleteSweeps, test.Incomplete);
    }
}

// As the board marks loss: a marker pair, then the stream goes on `lost` samples later, which
// need not be a whole number of sweeps. The first sweep after it starts at channel 0 again.
TEST(RawScannerTest, AfterALossTheNextSweepStartsAtTheFirstChannel) {
    constexpr uint32_t channels = 16;
    constexpr uint32_t lost = 6;
    std::vector<uint32_t> words = BoardStream(channels, 100);
    words.push_back(board::INVALID_WORD_FLAG | lost);
    words.push_back(board::INVALID_WORD_FLAG | lost);
    const std::vector<uint32_t> after = BoardStream(channels, 60, 100 + lost);
    words.insert(words.end(), after.begin(), after.end());

    const TScan scan = Scan(channels, words, 4096);
    // Sweeps 0-5 before; samples 96-99 cut off; samples 106-111 lead up to sweep 7 (112).
    ASSERT_EQ(scan.Totals.Sweeps, 6u + 3u);
    EXPECT_EQ(scan.Totals.IncompleteSweeps, 2u + 1u); // and 160-165 at the end
    ASSERT_EQ(scan.Gaps.size(), 1u);
    EXPECT_EQ(scan.Gaps[0].Sweep, 6u);
    EXPECT_EQ(scan.Gaps[0].Word, 100u);
    EXPECT_EQ(scan.Gaps[0].Resume, 106u);
    const std::vector<uint32_t> sweep7 = BoardStream(channels, channels, 112);
    for (std::size_t place = 0; place < channels; ++place)
        EXPECT_EQ(scan.Sweeps[6 * channels + place], Counts(sweep7[place]));
}

TEST(RawScannerTest, BytesAfterTheLastWordAreCounted) {
    const TScan scan = Scan(2, BoardStream(2, 4), 5, "\x01\x02\x03");
    EXPECT_EQ(scan.Totals.Words, 4u);
    EXPECT_EQ(scan.Totals.Sweeps, 2u);
    EXPECT_EQ(scan.Totals.TrailingBytes, 3u);
}

// In channel-number order a sweep comes out as a table's row, both from the run of whole
// sweeps and word by word (pieces of a byte, a sweep cut by a piece's end, a stray word before
// a sweep), into the caller's buffer. Six channels: the stream runs 0, 8, 1, 9, 2, 10.
TEST(RawScannerTest, ChannelNumberOrderGivesRowsInColumnOrder) {
    using board::TSampleWord;
    std::vector<uint32_t> words;
    for (int16_t first : {100, 200, 300}) {
        for (uint32_t channel : {0u, 8u, 1u, 9u, 2u, 10u})
            words.push_back(
                TSampleWord::Sample(channel, 1, static_cast<int16_t>(first + channel)).Bits);
    }
    words.insert(words.begin() + 6, 2, TSampleWord::Sample(1, 0, -7).Bits); // strays: channels 1, 9
    const std::vector<int16_t> expected = {100, 101, 102, 108, 109, 110,    //
                                           200, 201, 202, 208, 209, 210,    //
                                           300, 301, 302, 308, 309, 310};
    for (std::size_t piece : {std::size_t{1}, std::size_t{28}, words.size() * 4}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        TRawScanner scanner(6, logread::TSweepOrder::ChannelNumber);
        std::vector<TRawGap> gaps;
        std::vector<int16_t> rows;
        for (std::size_t offset = 0; offset < words.size() * 4; offset += piece) {
            const std::size_t size = std::min(piece, words.size() * 4 - offset);
            std::vector<int16_t> room(scanner.MaxSweeps(size) * 6);
            const std::size_t written = scanner.FeedInto(
                reinterpret_cast<const uint8_t*>(words.data()) + offset, size, room.data(), gaps);
            rows.insert(rows.end(), room.begin(), room.begin() + written * 6);
        }
        scanner.Finish(gaps);
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(scanner.Totals().Sweeps, 3u);
        EXPECT_EQ(scanner.Totals().IncompleteSweeps, 1u);
    }
}

// Words that break the board's channel order without a gap to explain them (zeroed by a file
// system, written by another program, a word lost) are damage, named by the words between the
// whole sweeps around them; the board's own gaps are not. Four channels: sweeps of 4 words.
TEST(RawScannerTest, StretchesOutOfChannelOrderAreDamage) {
    using board::TSampleWord;
    constexpr uint32_t channels = 4;
    struct TCase {
        const char* Name;
        std::vector<uint32_t> Words;
        std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>>
            Damage; // sweep after it, word, words, zero words
        uint64_t Stretches;
        uint32_t Channels = 4;
    };
    const std::vector<uint32_t> clean = BoardStream(channels, 40);
    auto with = [&](std::size_t first, std::size_t count, uint32_t word) {
        std::vector<uint32_t> words = clean;
        std::fill_n(words.begin() + static_cast<std::ptrdiff_t>(first), count, word);
        return words;
    };
    std::vector<uint32_t> wordLost = clean;
    wordLost.erase(wordLost.begin() + 9);
    std::vector<uint32_t> zeroTail = clean;
    zeroTail.resize(46, 0);
    std::vector<uint32_t> twoStretches = with(8, 4, 0);
    twoStretches[29] = TSampleWord::Sample(3, 1, 5).Bits; // channel 3: not one of 0, 1, 8, 9
    // The board's loss: a marker pair, and the stream resumes 6 samples on, inside a sweep.
    std::vector<uint32_t> boardGap(clean.begin(), clean.begin() + 10);
    boardGap.insert(boardGap.end(), 2, board::INVALID_WORD_FLAG | 6);
    const std::vector<uint32_t> resumed = BoardStream(channels, 20, 16);
    boardGap.insert(boardGap.end(), resumed.begin(), resumed.end());
    std::vector<uint32_t> cutAfterGap = BoardStream(8, 16);
    cutAfterGap.insert(cutAfterGap.end(), 2, board::INVALID_WORD_FLAG | 10);
    for (const uint64_t first : {26, 40}) {
        const std::vector<uint32_t> more = BoardStream(8, first == 26 ? 2 : 16, first);
        cutAfterGap.insert(cutAfterGap.end(), more.begin(), more.end());
    }
    const TCase cases[] = {
        {"clean", clean, {}, 0},
        {"zeroed sweeps", with(8, 8, 0), {{2, 8, 8, 8}}, 1},
        // Zeros at a sweep's first two places pass for channels 0 and 8 reading 0: the stretch
        // ends where the whole sweep they start does.
        {"zeroed inside sweeps", with(6, 8, 0), {{1, 4, 8, 6}}, 1},
        {"a word of another channel",
         with(9, 1, TSampleWord::Sample(3, 1, 5).Bits),
         {{2, 8, 4, 0}},
         1},
        // Every word after it is at the wrong parity: out of order up to the end.
        {"a word lost", wordLost, {{2, 8, 31, 0}}, 1},
        {"zeros after the end", zeroTail, {{10, 40, 6, 6}}, 1},
        {"starts inside a sweep", BoardStream(channels, 40, 2), {{0, 0, 2, 0}}, 1},
        {"invalid words in place of samples", with(6, 3, board::INVALID_WORD_FLAG), {}, 0},
        {"the board's gap", boardGap, {}, 0},
        // Only the first is kept; both are counted.
        {"two stretches", twoStretches, {{2, 8, 4, 4}}, 2},
        // Eight channels: after the board's gap the stream resumes at places 2 and 3, and a
        // sweep follows without places 4 to 7.
        {"a sweep cut short after the board's gap", cutAfterGap, {{2, 16, 4, 0}}, 1, 8},
    };
    for (const TCase& test : cases) {
        std::string bytes(test.Words.size() * 4, '\0');
        std::memcpy(bytes.data(), test.Words.data(), bytes.size());
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(test.Name) + ", pieces of " + std::to_string(piece));
            TRawScanner scanner(test.Channels);
            scanner.KeepDamage(1);
            std::vector<TRawGap> gaps;
            for (std::size_t offset = 0; offset < bytes.size(); offset += piece)
                scanner.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                             std::min(piece, bytes.size() - offset), nullptr, gaps);
            scanner.Finish(gaps);
            std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> damage;
            for (const logread::TRawDamage& stretch : scanner.Damage())
                damage.emplace_back(stretch.Sweep, stretch.Word, stretch.Words, stretch.ZeroWords);
            EXPECT_EQ(damage, test.Damage);
            EXPECT_EQ(scanner.Totals().DamagedStretches, test.Stretches);
        }
    }
}

TEST(RawScannerTest, RejectsChannelCountsTheBoardCannotHave) {
    for (uint32_t channels : {0u, 1u, 3u, 18u})
        EXPECT_THROW(TRawScanner{channels}, std::invalid_argument) << channels;
}

TEST(TextScannerTest, CountsWordsInvalidWordsAndGapsOfEachTextLog) {
    struct TCase {
        const char* Name;
        uint8_t Format;
        std::string Text;
        uint64_t Words, Invalid, Gaps, BadLines;
        std::vector<uint64_t> GapLines;
        uint64_t Lost = 0, Trailing = 0;
    };
    const std::string allHeader(logging::LogHeaderLine(logging::lfAllCsv));
    const TCase cases[] = {
        {"single",
         logging::lfSingleCsv,
         std::string(logging::LogHeaderLine(logging::lfSingleCsv)) +
             "0,\"03020064\",0,2,\"03\",100\r\n0,\"0302FF9C\",8,2,\"03\",-1\r\n"
             "0,\"8000ABCD\",-1\r\n0,\"8000ABCD\",-1\r\n1,\"0312012C\",1,2,\"03\",300\r\n",
         5,
         2,
         1,
         0,
         {4},
         0xABCD},
        {"all",
         logging::lfAllCsv,
         allHeader + "0,100,300,,,,,,,-100,,,,,,,\r\n1,INVALID,ABCD\r\n"
                     "2,,,,400,,,,,,-400,,,,,,\r\n3,INVALID,2\r\n4,INVALID,2\r\n",
         3 + 2 + 3,
         3,
         2,
         0,
         {3, 5},
         21992},
        // The logger ends every line: one without its end is a cut-off file, not a line.
        {"clear, last line cut off",
         logging::lfClearAllText,
         std::string(logging::LogHeaderLine(logging::lfClearAllText)) +
             "0\t 0064 ----\r\n1\t\r\n2\t 00",
         2,
         1,
         1,
         0,
         {3},
         1,
         5},
        // A line of the right shape whose numbers are none is a foreign line too.
        {"all with a cell that is no number",
         logging::lfAllCsv,
         allHeader + "0,100,x,,,,,,,-100,,,,,,,\r\n",
         0,
         0,
         0,
         1,
         {}},
        {"single with a word that is no number",
         logging::lfSingleCsv,
         std::string(logging::LogHeaderLine(logging::lfSingleCsv)) +
             "0,\"0302FG64\",0,2,\"03\",100\r\n",
         0,
         0,
         0,
         1,
         {}},
        {"all with a foreign line", logging::lfAllCsv, allHeader + "hello\r\n", 0, 0, 0, 1, {}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        EXPECT_EQ(logging::LogFormatFromHeader(test.Text), test.Format);
        logread::TTextScanner scanner(test.Format, 5);
        // In pieces that split lines, as a chunked read does.
        for (std::size_t offset = 0; offset < test.Text.size(); offset += 7)
            scanner.Feed(std::string_view(test.Text).substr(offset, 7));
        scanner.Finish();
        EXPECT_EQ(scanner.Totals().Words, test.Words);
        EXPECT_EQ(scanner.Totals().InvalidWords, test.Invalid);
        EXPECT_EQ(scanner.Totals().Gaps, test.Gaps);
        EXPECT_EQ(scanner.Totals().BadLines, test.BadLines);
        EXPECT_EQ(scanner.Totals().FirstGapLines, test.GapLines);
        EXPECT_EQ(scanner.Totals().LostWords, test.Lost);
        EXPECT_EQ(scanner.Totals().TrailingBytes, test.Trailing);
    }
    EXPECT_EQ(logging::LogFormatFromHeader("\x01\x02\x03\x04"), std::nullopt);
}

// Every bad line is named, runs of them as one range; a line without an end that would fill the
// reader's memory (a zeroed stretch has no line ends) is a bad line of its own.
TEST(TextScannerTest, NamesEveryRunOfBadLines) {
    const std::string header(logging::LogHeaderLine(logging::lfAllCsv));
    const std::string row = "0,100,300,,,,,,,-100,,,,,,,\r\n";
    const std::string text = header + row + "x\r\n" + row + "y\r\nz\r\n" + row +
                             std::string(logread::TTextScanner::MaxLineBytes + 1, '\0') + "\r\n" +
                             row + "w\r\n";
    for (const std::size_t piece : {std::size_t{5}, std::size_t{70000}, text.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        logread::TTextScanner scanner(logging::lfAllCsv, 5, 3);
        for (std::size_t offset = 0; offset < text.size(); offset += piece)
            scanner.Feed(std::string_view(text).substr(offset, piece));
        scanner.Finish();
        const logread::TTextTotals& totals = scanner.Totals();
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (const logread::TLineRange& run : totals.FirstBadRuns)
            runs.emplace_back(run.First, run.Last);
        EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3}, {5, 6}, {8, 8}}));
        EXPECT_EQ(totals.BadLineRuns, 4u);
        EXPECT_EQ(totals.BadLines, 5u);
        EXPECT_EQ(totals.FirstBadLine, 3u);
        EXPECT_EQ(totals.Rows, 4u);
    }
    // A clear-text line needs only its tab: too long a line is bad all the same.
    const std::string clear =
        std::string(logging::LogHeaderLine(logging::lfClearAllText)) + "0\t 0064 ----\r\n" +
        std::string(logread::TTextScanner::MaxLineBytes, 'x') + "\t 0064 ----\r\n1\t 0064 ----\r\n";
    for (const std::size_t piece : {std::size_t{5}, clear.size()}) {
        SCOPED_TRACE("clear text in pieces of " + std::to_string(piece));
        logread::TTextScanner scanner(logging::lfClearAllText, 5, 3);
        for (std::size_t offset = 0; offset < clear.size(); offset += piece)
            scanner.Feed(std::string_view(clear).substr(offset, piece));
        scanner.Finish();
        EXPECT_EQ(scanner.Totals().BadLines, 1u);
        EXPECT_EQ(scanner.Totals().FirstBadLine, 3u);
        EXPECT_EQ(scanner.Totals().Words, 2u);
    }
}

} // namespace
