#include "logging/log_format.h"
#include "logging/log_format_codes.h"
#include "logread/envelope.h"
#include "logread/log_document.h"
#include "tests/support/log_words.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using logread::TEnvelope;
using logread::TLogDocument;
using logread::TMinMax;
using namespace std::chrono_literals;

constexpr auto Hung = 120s; // only a hung pass takes this long

// A stream as the board lays it out, with what a brute-force reading of it must find.
struct TStream {
    uint32_t Channels = 8;
    std::vector<uint32_t> Words;
    // Expected[channel][sweep]: the sample, or none.
    std::vector<std::vector<std::optional<int16_t>>> Expected;
    std::set<uint64_t> GapSweeps;
    uint64_t Sweeps = 0;
};

int16_t Signal(unsigned channel, uint64_t sweep) {
    return static_cast<int16_t>(
        static_cast<int64_t>((sweep * (7 + channel) + channel * 997) % 20001) - 10000);
}

// `sweeps` sweeps of `channels` channels; a marker pair losing 4 sweeps at sweep `gapAt` (and
// at every `gapEvery` sweeps, when given), one sample of 32767 (a spike) and one of -32768,
// and, when `loneInvalid`, one sample replaced by a lone invalid word.
TStream MakeStream(uint32_t channels, uint64_t sweeps, uint64_t gapAt, bool loneInvalid,
                   uint64_t gapEvery = 0) {
    TStream stream;
    stream.Channels = channels;
    stream.Sweeps = sweeps;
    stream.Expected.assign(16, std::vector<std::optional<int16_t>>(sweeps));
    const uint32_t pairs = channels / 2;
    const uint64_t spikeSweep = sweeps / 3 + 1;
    const uint64_t dipSweep = sweeps / 5 + 3;
    const uint64_t loneSweep = sweeps * 3 / 4;
    for (uint64_t s = 0; s < sweeps * channels; ++s) {
        const uint64_t sweep = s / channels;
        if ((sweep == gapAt || (gapEvery != 0 && sweep % gapEvery == gapEvery - 1)) &&
            s % channels == 0) {
            const uint32_t lost = 4 * channels;
            stream.Words.push_back(0x80000000u | lost);
            stream.Words.push_back(0x80000000u | lost);
            for (uint64_t g = sweep; g < sweep + 4; ++g)
                stream.GapSweeps.insert(g);
            s += lost - 1;
            continue;
        }
        const uint32_t field = static_cast<uint32_t>((s % channels) >> 1) % pairs;
        const unsigned channel = field + 8 * static_cast<unsigned>(s & 1);
        int16_t counts = Signal(channel, sweep);
        if (sweep == spikeSweep && channel == 1)
            counts = 32767;
        if (sweep == dipSweep && channel == 8)
            counts = -32768;
        if (loneInvalid && sweep == loneSweep && channel == 2) {
            stream.Words.push_back(0x80000000u | 5);
            stream.GapSweeps.insert(sweep);
            continue;
        }
        stream.Words.push_back(static_cast<uint16_t>(counts) | 3u << 16 | field << 20);
        stream.Expected[channel][sweep] = counts;
    }
    return stream;
}

// The log's bytes as the logger writes them, buffer by buffer.
std::string LogBytes(const TStream& stream, uint8_t format, std::size_t bufferWords = 1024) {
    if (format == logging::lfRaw)
        return testsupport::Bytes(stream.Words);
    std::string out(logging::LogHeaderLine(format));
    logging::TLogConverter converter(format);
    logging::TOutputBlock block;
    for (std::size_t at = 0; at < stream.Words.size(); at += bufferWords) {
        const std::size_t count = std::min(bufferWords, stream.Words.size() - at);
        converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(stream.Words.data() + at),
                                count * 4, block);
        out.append(block.data(), block.size());
    }
    return out;
}

const char* Suffix(uint8_t format) {
    return format == logging::lfRaw      ? " Raw.bin"
           : format == logging::lfAllCsv ? " All.csv"
                                         : " Single.csv";
}

std::string LogName(uint8_t format) {
    return std::string("20261215_142509 62500 Hz @ 1") + Suffix(format);
}

std::unique_ptr<TLogDocument> OpenOrFail(const std::string& path) {
    std::string error;
    auto document = TLogDocument::Open(path, error);
    EXPECT_TRUE(document) << error;
    return document;
}

// Checks an envelope against a min/max over every sample of each column.
void ExpectEnvelopeExact(const TStream& stream, const TEnvelope& envelope, double first,
                         double perColumn, const std::vector<unsigned>& channels) {
    const std::size_t columns = envelope.Columns.size();
    ASSERT_EQ(envelope.Edges.size(), columns + 1);
    for (std::size_t column = 0; column <= columns; ++column) {
        // Where the column would begin with no summary: the first whole sweep at or after it.
        const double exact = first + perColumn * static_cast<double>(column);
        const uint64_t ideal = exact <= 0 ? 0 : static_cast<uint64_t>(std::ceil(exact));
        ASSERT_LE(envelope.Edges[column], ideal) << "column " << column;
        ASSERT_LT(static_cast<double>(ideal - envelope.Edges[column]), std::max(1.0, perColumn))
            << "column " << column;
        if (column > 0) {
            ASSERT_LE(envelope.Edges[column - 1], envelope.Edges[column]);
        }
    }
    for (std::size_t column = 0; column < columns; ++column) {
        const uint64_t from = envelope.Edges[column];
        const uint64_t to = std::min<uint64_t>(envelope.Edges[column + 1], stream.Sweeps);
        bool gap = false;
        for (uint64_t sweep = from; sweep < envelope.Edges[column + 1]; ++sweep)
            gap |= stream.GapSweeps.count(sweep) > 0;
        EXPECT_EQ((envelope.Columns[column].Flags & logread::FlagGap) != 0, gap)
            << "column " << column << ", sweeps " << from << " to " << to;
        for (unsigned channel : channels) {
            TMinMax expected;
            for (uint64_t sweep = from; sweep < to; ++sweep)
                if (stream.Expected[channel][sweep])
                    expected.Add(*stream.Expected[channel][sweep]);
            const TMinMax got = envelope.Columns[column].Lane[channel];
            ASSERT_EQ(got.Empty(), expected.Empty())
                << "column " << column << " channel " << channel << " sweeps " << from << " to "
                << to;
            if (!expected.Empty()) {
                ASSERT_EQ(got.Min, expected.Min) << "column " << column << " channel " << channel;
                ASSERT_EQ(got.Max, expected.Max) << "column " << column << " channel " << channel;
            }
        }
    }
}

class DocumentTest : public testsupport::TempDirectoryTest {};

// Every zoom level and offset, from single samples to the whole file, in each format the
// viewer reads: the summary's columns and the exact ones agree with a brute-force min/max.
TEST_F(DocumentTest, EnvelopeEqualsBruteForceAtEveryZoomLevel) {
    const double perColumn[] = {0.3, 1, 2.5, 15.9, 16, 40, 64, 100, 333.3, 1000, 4000};
    const double offsets[] = {0, 3.5, 777, 19000};
    // Sixteen channels go the whole-sweep way through the summary pass, others word by word.
    // Counted as the writer counts: the marker pair's words and half the lone word's count
    // (5 / 2), each in a gap of its own.
    const struct {
        uint8_t Format;
        uint32_t Channels;
        uint64_t Lost, Gaps;
    } formats[] = {{logging::lfRaw, 8, 34, 2},
                   {logging::lfRaw, 16, 66, 2},
                   {logging::lfAllCsv, 8, 32, 1},
                   {logging::lfSingleCsv, 8, 34, 2}};
    for (const auto& [format, channels, lost, gaps] : formats) {
        SCOPED_TRACE(std::string(Suffix(format)) + ", " + std::to_string(channels) + " channels");
        const TStream stream = MakeStream(channels, 20000, 12345, format != logging::lfAllCsv);
        testsupport::WriteFileBytes(LogName(format), LogBytes(stream, format));
        auto document = OpenOrFail(LogName(format));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->ChannelCount(), channels);
        if (channels == 8) {
            EXPECT_EQ(document->Channels(), (std::vector<unsigned>{0, 1, 2, 3, 8, 9, 10, 11}));
        }
        document->Start(false);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        const logread::TDocumentStatus status = document->Status();
        EXPECT_TRUE(status.Note.empty()) << status.Note;
        EXPECT_EQ(status.Sweeps, stream.Sweeps);
        EXPECT_EQ(status.LostWords, lost);
        EXPECT_EQ(status.Gaps, gaps);
        EXPECT_EQ(status.InvalidWords, format == logging::lfAllCsv ? 2u : 3u);
        for (double spc : perColumn) {
            for (double offset : offsets) {
                SCOPED_TRACE("sweeps per column " + std::to_string(spc) + ", from " +
                             std::to_string(offset));
                const std::size_t columns = 150;
                const TEnvelope envelope = document->Envelope(offset, spc, columns);
                ExpectEnvelopeExact(stream, envelope, offset, spc, document->Channels());
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

// A log cut mid-sweep (its first word is channel 3, place 6 of the board's sweep) with a gap
// that resumes at another place: the summary's columns hold what a brute-force min/max over the
// words gives. Stream word s (lost words counted) is ((37 s) mod 1000) - 500, but 32767 at
// s = 1000 and 2049 and -32768 at s = 2500; words 2040 to 2045 are lost behind a marker pair.
// Stream word 2049 opens column 2; by its place in the file (2045) it would lie in column 1.
TEST_F(DocumentTest, SummaryOfALogThatStartsMidSweepEqualsBruteForce) {
    std::vector<uint32_t> words;
    for (uint32_t s = 0; s < 3200; ++s) {
        if (s == 2040) {
            words.push_back(0x80000006u);
            words.push_back(0x80000006u);
        }
        if (s >= 2040 && s < 2046)
            continue;
        const uint32_t place = (s + 6) % 16;
        int counts = static_cast<int>(s * 37 % 1000) - 500;
        counts = s == 1000 || s == 2049 ? 32767 : s == 2500 ? -32768 : counts;
        words.push_back(static_cast<uint16_t>(counts) | 3u << 16 | (place / 2) << 20);
    }
    const std::string name = "20261215_142600 1000 Hz @ 1 Raw.bin";
    testsupport::WriteFileBytes(name, testsupport::Bytes(words));
    // Columns of 64 sweeps (1024 stream words); each row is channels 0 to 15, {min, max}.
    // clang-format off
    const TMinMax expected[4][16] = {
        {{-490,486},{-496,496},{-486,490},{-500,484},{-498,494},{-488,488},{-494,498},{-484,32767},
         {-493,499},{-499,493},{-489,487},{-495,497},{-485,491},{-491,485},{-497,495},{-487,489}},
        {{-498,494},{-488,488},{-494,498},{-500,492},{-490,486},{-496,496},{-486,490},{-492,484},
         {-485,499},{-491,485},{-497,495},{-487,489},{-493,499},{-499,493},{-489,487},{-495,497}},
        {{-490,486},{-496,496},{-486,498},{-492,484},{-498,494},{-32768,488},{-494,498},{-500,492},
         {-493,483},{-499,493},{-489,487},{-495,32767},{-485,499},{-491,485},{-497,495},{-487,489}},
        {{-466,494},{-432,384},{-358,458},{-468,348},{-394,422},{-320,496},{-470,386},{-396,460},
         {-469,347},{-395,421},{-321,495},{-431,385},{-357,459},{-467,493},{-433,423},{-359,497}},
    };
    // clang-format on
    auto document = OpenOrFail(name);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->ChannelCount(), 16u);
    document->Start(false);
    ASSERT_TRUE(document->WaitCaughtUp(Hung));
    EXPECT_EQ(document->Status().Sweeps, 200u);
    EXPECT_EQ(document->Status().LostWords, 6u);
    const TEnvelope envelope = document->Envelope(0, 64, 4);
    EXPECT_EQ(envelope.Edges, (std::vector<uint64_t>{0, 64, 128, 192, 256}));
    for (std::size_t column = 0; column < 4; ++column) {
        EXPECT_EQ(envelope.Columns[column].Flags, column == 1 ? logread::FlagGap : 0)
            << "column " << column;
        for (unsigned channel = 0; channel < 16; ++channel)
            EXPECT_EQ(envelope.Columns[column].Lane[channel], expected[column][channel])
                << "column " << column << " channel " << channel;
    }
}

// The summary alone, with so few buckets allowed that its finest levels are dropped on the way.
TEST(Summary, StaysBoundedAndExactWhenItsFinestLevelsAreDropped) {
    logread::TSummary summary(64);
    std::mt19937 random(7);
    const uint64_t sweeps = 50000;
    std::vector<int16_t> values(sweeps);
    for (uint64_t sweep = 0; sweep < sweeps; ++sweep) {
        values[sweep] = static_cast<int16_t>(random() % 2001) - 1000;
        if (sweep == 31337)
            values[sweep] = 32767; // one spike
        summary.Sample(5, sweep, values[sweep]);
        if (sweep % 1000 == 0)
            summary.Complete();
    }
    summary.Complete();
    EXPECT_GE(summary.BucketSweeps(0), sweeps / 64);
    EXPECT_LE(summary.MemoryBytes(), 2 * 64 * sizeof(logread::TColumn) * 2);
    for (double spc : {1024.0, 1500.5, 3000.0, 20000.0}) {
        SCOPED_TRACE(spc);
        TEnvelope envelope;
        const std::size_t columns = 60;
        envelope.Edges.resize(columns + 1);
        envelope.Columns.resize(columns);
        ASSERT_TRUE(summary.FillColumns(envelope, 0, spc, 0, columns));
        bool spikeSeen = false;
        for (std::size_t column = 0; column < columns; ++column) {
            TMinMax expected;
            for (uint64_t sweep = envelope.Edges[column];
                 sweep < std::min(sweeps, envelope.Edges[column + 1]); ++sweep)
                expected.Add(values[sweep]);
            EXPECT_EQ(envelope.Columns[column].Lane[5], expected) << "column " << column;
            spikeSeen |= envelope.Columns[column].Lane[5].Max == 32767;
        }
        EXPECT_TRUE(spikeSeen);
    }
    TEnvelope narrow;
    narrow.Edges.resize(2);
    narrow.Columns.resize(1);
    EXPECT_FALSE(summary.FillColumns(narrow, 0, 10, 0, 1)); // narrower than a bucket now
}

// With room for a few restart points only, the exact decodes still find every sample of a file
// with many gaps: the points are thinned out as the pass goes on.
TEST_F(DocumentTest, ExactDecodesStayExactWhenRestartPointsAreThinnedOut) {
    for (uint8_t format : {logging::lfRaw, logging::lfAllCsv, logging::lfSingleCsv}) {
        SCOPED_TRACE(Suffix(format));
        const TStream stream = MakeStream(8, 20000, 12345, format != logging::lfAllCsv, 37);
        testsupport::WriteFileBytes(LogName(format), LogBytes(stream, format));
        std::string error;
        auto document = TLogDocument::Open(LogName(format), error, 8);
        ASSERT_TRUE(document) << error;
        document->Start(false);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        EXPECT_EQ(document->Status().Sweeps, stream.Sweeps);
        for (double spc : {1.0, 2.5, 16.0, 40.0}) {
            for (double offset : {0.0, 777.0, 9000.5, 19000.0}) {
                SCOPED_TRACE("sweeps per column " + std::to_string(spc) + ", from " +
                             std::to_string(offset));
                ExpectEnvelopeExact(stream, document->Envelope(offset, spc, 100), offset, spc,
                                    document->Channels());
                if (HasFatalFailure())
                    return;
            }
        }
    }
}

struct TRowCase {
    const char* Line;
    bool Ok;
    bool Invalid;
    uint32_t InvalidValue;
    std::vector<std::pair<unsigned, int16_t>> Cells;
};

TEST(AllCsvRow, RowsWithEmptyCellsInvalidRowsAndWhatIsNotARow) {
    const TRowCase cases[] = {
        {"0,100,300,,,,,,,-100,,,,,,,", true, false, 0, {{0, 100}, {1, 300}, {8, -100}}},
        {"1,INVALID,ABCD", true, true, 0xABCD, {}},
        {"2,,,,400,,,,,,-400,,,,,,", true, false, 0, {{3, 400}, {9, -400}}},
        {"7,-32768,,,,,,,,,,,,,,,32767", true, false, 0, {{0, -32768}, {15, 32767}}},
        {"4294967296,1,,,,,,,,,,,,,,,", true, false, 0, {{0, 1}}}, // row numbers past 32 bits
        {"3,INVALID,7FFFFFFE", true, true, 0x7FFFFFFE, {}},
        {"3,INVALID,80000000", false, false, 0, {}},
        {"3,INVALID,", false, false, 0, {}},
        {"3,INVALID,12G", false, false, 0, {}},
        {"3,,,,,,,,,,,,,,,,", false, false, 0, {}},      // never written: an empty row
        {"3,1,,,,,,,,,,,,,,", false, false, 0, {}},      // 15 commas
        {"3,1,,,,,,,,,,,,,,,,", false, false, 0, {}},    // 17 commas
        {"3,32768,,,,,,,,,,,,,,,", false, false, 0, {}}, // beyond 16 bits
        {"3,1.5,,,,,,,,,,,,,,,", false, false, 0, {}},
        {"x,1,,,,,,,,,,,,,,,", false, false, 0, {}},
        {"-1,1,,,,,,,,,,,,,,,", false, false, 0, {}},
        {"", false, false, 0, {}},
        {"\"Row#\",\"Ch0\"", false, false, 0, {}},
    };
    for (const TRowCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const std::string line = c.Line;
        logread::TAllCsvRow row;
        ASSERT_EQ(logread::ParseAllCsvRow(line.data(), line.data() + line.size(), row), c.Ok);
        if (!c.Ok)
            continue;
        EXPECT_EQ(row.Invalid, c.Invalid);
        EXPECT_EQ(row.InvalidValue, c.InvalidValue);
        std::vector<std::pair<unsigned, int16_t>> cells;
        for (unsigned channel = 0; channel < 16; ++channel)
            if (row.Cells[channel])
                cells.emplace_back(channel, *row.Cells[channel]);
        EXPECT_EQ(cells, c.Cells);
    }
}

// A file that grows by pieces cut anywhere, even inside a word or a line: the viewer takes only
// whole words and lines, and in the end holds exactly the samples appended.
TEST_F(DocumentTest, FollowingAFileAppendedInOddSizedPiecesYieldsExactlyTheAppendedSamples) {
    const std::size_t pieces[] = {1, 3, 2, 7, 4093, 5, 13, 65536, 11, 1, 1, 1, 100003};
    for (uint8_t format : {logging::lfRaw, logging::lfAllCsv}) {
        SCOPED_TRACE(Suffix(format));
        const TStream stream = MakeStream(4, 12000, 7000, false);
        const std::string bytes = LogBytes(stream, format, 256);
        const std::string name = LogName(format);
        // Enough at the start for the channels to show: the header and two sweeps' worth.
        std::size_t written =
            format == logging::lfRaw ? 32 : bytes.find('\n', bytes.find('\n') + 1) + 1;
        testsupport::WriteFileBytes(name, bytes.substr(0, written));
        auto document = OpenOrFail(name);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->Channels(), (std::vector<unsigned>{0, 1, 8, 9}));
        document->Start(true);
        std::ofstream out(name, std::ios::binary | std::ios::app);
        std::size_t next = 0;
        while (written < bytes.size()) {
            const std::size_t piece =
                std::min(pieces[next++ % std::size(pieces)], bytes.size() - written);
            out.write(bytes.data() + written, static_cast<std::streamsize>(piece));
            out.flush();
            written += piece;
            const std::size_t whole =
                format == logging::lfRaw ? written / 4 * 4 : bytes.rfind('\n', written - 1) + 1;
            ASSERT_TRUE(document->WaitForBytes(whole, Hung)) << "at " << written;
            EXPECT_EQ(document->Status().BytesDone, whole);
        }
        ASSERT_TRUE(document->WaitForBytes(bytes.size(), Hung));
        const logread::TDocumentStatus status = document->Status();
        EXPECT_EQ(status.Sweeps, stream.Sweeps);
        EXPECT_EQ(status.LostWords, 16u);
        // One column per sweep: each holds exactly its samples.
        ExpectEnvelopeExact(stream, document->Envelope(0, 1, stream.Sweeps), 0, 1,
                            document->Channels());
        ExpectEnvelopeExact(stream, document->Envelope(0, 16, stream.Sweeps / 16), 0, 16,
                            document->Channels());
    }
}

struct TBadCase {
    const char* Name;
    std::string Content;
    bool Opens;
    const char* Message;               // in the error, or in the note once the pass has ended
    const TStream* Readable = nullptr; // what an opened file still shows, from its start
};

// Bad input: a clear message naming the file, never a crash, and the file left as it was.
TEST_F(DocumentTest, BadInputGivesAMessageAndLeavesTheFileAsItWas) {
    std::mt19937 random(3);
    std::string noise(100000, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random());
    const TStream stream = MakeStream(16, 100, 1000, false);
    const std::string raw = LogBytes(stream, logging::lfRaw);
    const std::string all = LogBytes(stream, logging::lfAllCsv);
    const TStream longStream = MakeStream(16, 2000, 10000, false);
    const std::string longAll = LogBytes(longStream, logging::lfAllCsv);
    const std::string header(logging::LogHeaderLine(logging::lfAllCsv));
    const TBadCase cases[] = {
        {"empty Raw.bin", "", false, "the file is empty"},
        {"noise Raw.bin", noise, false, "not a raw log"},
        {"noise.dat", noise, false, "not a raw log"},
        {"short Raw.bin", "ab", false, "shorter than one sample word"},
        {"torn Raw.bin", raw + "xyz", true, "the last 3 bytes are not a whole word", &stream},
        {"torn All.csv", all + "17,5,6,", true, "the last 7 bytes are not a whole line", &stream},
        {"headless All.csv", all.substr(header.size()), false,
         "not an all-channels CSV log: its first line is not the header"},
        {"garbage All.csv", header + "0,1,,,,,,,,,,,,,,,\r\n1,2,\r\n", false,
         "line 3 is not an all-channels CSV line"},
        {"late garbage All.csv", longAll + "oops\r\n", true,
         "line 2002 is not an all-channels CSV line", &longStream},
        {"noise Single.csv", noise, false,
         "not a single-sample CSV log: its first line is not the header"},
        {"x Clear All.txt", std::string(logging::LogHeaderLine(logging::lfClearAllText)), false,
         "Clear All text log"},
    };
    for (const TBadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::WriteFileBytes(c.Name, c.Content);
        ASSERT_EQ(::chmod(c.Name, 0444), 0);
        std::string error;
        {
            auto document = TLogDocument::Open(c.Name, error);
            ASSERT_EQ(document != nullptr, c.Opens) << error;
            if (document) {
                document->Start(false);
                ASSERT_TRUE(document->WaitCaughtUp(Hung));
                error = document->Status().Note;
                // What comes before the bad part reads as it would without it.
                ASSERT_NE(c.Readable, nullptr);
                const TStream& readable = *c.Readable;
                EXPECT_EQ(document->Status().Sweeps, readable.Sweeps);
                ExpectEnvelopeExact(readable, document->Envelope(0, 0.5, 100), 0, 0.5,
                                    document->Channels());
                ExpectEnvelopeExact(readable, document->Envelope(0, 1000, 100), 0, 1000,
                                    document->Channels());
                const auto values = document->ValuesAt(3);
                for (unsigned channel = 0; channel < 16; ++channel)
                    EXPECT_EQ(values[channel], readable.Expected[channel][3])
                        << "channel " << channel;
            }
        }
        EXPECT_NE(error.find(c.Name), std::string::npos) << error;
        EXPECT_NE(error.find(c.Message), std::string::npos) << error;
        EXPECT_EQ(testsupport::ReadFileBytes(c.Name), c.Content);
    }
    std::string error;
    EXPECT_FALSE(TLogDocument::Open("missing Raw.bin", error));
    EXPECT_EQ(error, "missing Raw.bin: No such file or directory");
    EXPECT_FALSE(TLogDocument::Open(".", error));
    EXPECT_EQ(error, ".: Is a directory");
    // A FIFO under a log's name has no writer to wait for: the window must not wait.
    ASSERT_EQ(::mkfifo("fifo Raw.bin", 0600), 0);
    EXPECT_FALSE(TLogDocument::Open("fifo Raw.bin", error));
    EXPECT_EQ(error, "fifo Raw.bin: not a regular file");
}

// Channel counts and settings come from the run record where there is one.
TEST_F(DocumentTest, ChannelsFromTheRunRecordOtherwiseFromTheData) {
    const TStream stream = MakeStream(6, 200, 1000, false);
    testsupport::WriteFileBytes("a Raw.bin", LogBytes(stream, logging::lfRaw));
    auto document = OpenOrFail("a Raw.bin");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->Channels(), (std::vector<unsigned>{0, 1, 2, 8, 9, 10}));
    EXPECT_FALSE(document->VoltsPerCount());

    testsupport::WriteFileBytes("a Raw.bin.json",
                                R"({"schema":"adlog-run/1","rate_hz":1000,"channels":6,)"
                                R"("range":{"index":2,"full_scale_volts":2.5}})");
    document = OpenOrFail("a Raw.bin");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->ChannelCount(), 6u);
    ASSERT_TRUE(document->VoltsPerCount());
    EXPECT_DOUBLE_EQ(*document->VoltsPerCount(), 2.5 / 32768);
    EXPECT_DOUBLE_EQ(*document->Settings().RateHz, 1000);
    const auto values = document->ValuesAt(57);
    for (unsigned channel : document->Channels())
        EXPECT_EQ(values[channel], stream.Expected[channel][57]) << channel;

    // A Single-sample CSV log just started, its header alone: no data shows its channels yet,
    // the record tells the ones to come.
    testsupport::WriteFileBytes("b Single.csv",
                                std::string(logging::LogHeaderLine(logging::lfSingleCsv)));
    testsupport::WriteFileBytes("b Single.csv.json",
                                R"({"schema":"adlog-run/1","rate_hz":1000,"channels":6})");
    document = OpenOrFail("b Single.csv");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->Channels(), (std::vector<unsigned>{0, 1, 2, 8, 9, 10}));
}

// A record cut short, or holding values of the wrong type, beside the log: the viewer shows the
// log with what its name and its words tell.
TEST_F(DocumentTest, TruncatedOrWronglyTypedRecordLeavesTheLogReadable) {
    const TStream stream = MakeStream(6, 200, 1000, false);
    const std::string log = "20261215_142509 1000 Hz @ 2 Raw.bin";
    testsupport::WriteFileBytes(log, LogBytes(stream, logging::lfRaw));
    const char* records[] = {
        R"({"schema":"adlog-run/1","rate_hz":500,"channels":6,"ran)",
        "",
        R"({"schema":"adlog-run/1","rate_hz":"fast","channels":"6","differential":1,)"
        R"("range":{"index":"4","full_scale_volts":"5"},"started":5,"log_format":{"code":"x"}})",
        R"({"schema":"adlog-run/1","rate_hz":null,"channels":[6],"range":[2.5]})",
    };
    for (const char* record : records) {
        SCOPED_TRACE(record);
        testsupport::WriteFileBytes(log + ".json", record);
        auto document = OpenOrFail(log);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->Channels(), (std::vector<unsigned>{0, 1, 2, 8, 9, 10}));
        ASSERT_TRUE(document->Settings().RateHz);
        EXPECT_DOUBLE_EQ(*document->Settings().RateHz, 1000);
        ASSERT_TRUE(document->VoltsPerCount());
        EXPECT_DOUBLE_EQ(*document->VoltsPerCount(), 2.5 / 32768);
        document->Start(false);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        EXPECT_EQ(document->Status().Sweeps, 200u);
        const auto values = document->ValuesAt(57);
        for (unsigned channel : document->Channels())
            EXPECT_EQ(values[channel], stream.Expected[channel][57]) << channel;
    }
}

// A raw log of 2 channels past 16 GiB, past 2^32 words and 2^31 sweeps, made sparse: the hole
// reads as zero words, which for 2 channels are valid samples of 0 (channel 0, then channel 8),
// and the last 4096 sweeps are written out. What the view asks for there is read at offsets past
// 4 GiB, without a pass over the file.
TEST_F(DocumentTest, PositionsPastTwoToTheThirtySecondWord) {
    const std::string log = "20261215_142509 62500 Hz @ 1 Raw.bin";
    testsupport::WriteFileBytes(log + ".json", R"({"schema":"adlog-run/1","channels":2})");
    constexpr uint64_t HoleBytes = uint64_t{1} << 34; // 2^32 words: sweeps 0 to 2^31 - 1
    constexpr uint64_t TailSweeps = 4096;
    // Sweep 2^31 + k: channel 0 holds k - 2000, channel 8 holds 1000 - 3 k.
    std::vector<uint32_t> tail;
    for (uint64_t k = 0; k < TailSweeps; ++k) {
        tail.push_back(static_cast<uint16_t>(static_cast<int16_t>(k - 2000)) | 3u << 16);
        tail.push_back(static_cast<uint16_t>(static_cast<int16_t>(1000 - 3 * k)) | 3u << 16);
    }
    {
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::pwrite(file, tail.data(), tail.size() * 4, static_cast<off_t>(HoleBytes)),
                  static_cast<ssize_t>(tail.size() * 4));
        ::close(file);
    }
    auto document = OpenOrFail(log);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->ChannelCount(), 2u);
    EXPECT_EQ(document->EstimatedSweeps(), 2147487744u); // 2^31 + 4096

    const auto hole = document->ValuesAt(2147483647); // 2^31 - 1, the hole's last sweep
    EXPECT_EQ(hole[0], std::optional<int16_t>(0));
    EXPECT_EQ(hole[8], std::optional<int16_t>(0));
    const auto values = document->ValuesAt(2147483648 + 7);
    EXPECT_EQ(values[0], std::optional<int16_t>(-1993));
    EXPECT_EQ(values[8], std::optional<int16_t>(979));
    const auto last = document->ValuesAt(2147483648 + 4095);
    EXPECT_EQ(last[0], std::optional<int16_t>(2095));
    EXPECT_EQ(last[8], std::optional<int16_t>(-11285));

    // Columns of ten sweeps from sweep 2^31 + 100, read from the file.
    const TEnvelope envelope = document->Envelope(2147483648.0 + 100, 10, 3);
    ASSERT_EQ(envelope.Edges,
              (std::vector<uint64_t>{2147483748, 2147483758, 2147483768, 2147483778}));
    const std::pair<int16_t, int16_t> channel0[] = {{-1900, -1891}, {-1890, -1881}, {-1880, -1871}};
    const std::pair<int16_t, int16_t> channel8[] = {{673, 700}, {643, 670}, {613, 640}};
    for (std::size_t column = 0; column < 3; ++column) {
        SCOPED_TRACE("column " + std::to_string(column));
        EXPECT_EQ(envelope.Columns[column].Lane[0].Min, channel0[column].first);
        EXPECT_EQ(envelope.Columns[column].Lane[0].Max, channel0[column].second);
        EXPECT_EQ(envelope.Columns[column].Lane[8].Min, channel8[column].first);
        EXPECT_EQ(envelope.Columns[column].Lane[8].Max, channel8[column].second);
    }
}

// The record's markers on the time axis: a gap before a marker moves it by the samples the gap
// lost, not by its marker words, in the raw log's runs taken at once and in a text log alike.
TEST_F(DocumentTest, MarkersAfterAGapLieWhereTheLostSamplesPutThem) {
    // 4 channels (0, 8, 1, 9): 300 sweeps, a gap marker pair that lost 8 samples (words 1200
    // and 1201), 300 sweeps more. 2402 words, 2408 samples: 602 sweeps on the time axis.
    TStream stream;
    stream.Channels = 4;
    stream.Words = testsupport::Join(
        {testsupport::Sweeps(300), {0x80000008, 0x80000008}, testsupport::Sweeps(300)});
    const char* record = R"({"schema":"adlog-run/1","channels":4,"markers":[)"
                         R"({"position":404},{"position":1200},{"position":1202},)"
                         R"({"position":1602},{"position":2402},{"position":2500}]})";
    struct TExpected {
        uint64_t Sweep;
        bool InLog;
    };
    const TExpected expected[] = {
        {101, true}, // before the gap: 404 / 4
        {300, true}, // at the gap's first marker word
        {302, true}, // just after the gap: 1200 samples and the 8 lost
        {402, true}, // 400 words on (word 1602 / 4 would say sweep 400)
        {602, true}, // at the log's end
        {0, false},  // past it
    };
    for (const uint8_t format : {logging::lfRaw, logging::lfSingleCsv}) {
        SCOPED_TRACE(Suffix(format));
        const std::string log = LogName(format);
        testsupport::WriteFileBytes(log, LogBytes(stream, format));
        testsupport::WriteFileBytes(log + ".json", record);
        auto document = OpenOrFail(log);
        ASSERT_TRUE(document);
        document->Start(false);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        const std::vector<logread::TMarkerPlace> places = document->MarkerPlaces();
        ASSERT_EQ(places.size(), std::size(expected));
        for (std::size_t index = 0; index < places.size(); ++index) {
            SCOPED_TRACE("marker " + std::to_string(index));
            EXPECT_EQ(places[index].InLog, expected[index].InLog);
            if (expected[index].InLog) {
                EXPECT_EQ(places[index].Sweep, expected[index].Sweep);
            }
        }
    }
}

// A run's journal as the run writes it: its header, then one line per flush with the markers it
// made durable ("durable" figures the viewer does not use).
std::string JournalHeader(const std::string& logName) {
    return R"({"journal":"adlog-journal/1","log_file":")" + logName +
           R"(","flush_period_s":1,"piece_bytes":16777216,"piece_hash":"xxh3-64"})"
           "\n";
}
std::string MarkerJson(uint64_t position, const char* text) {
    return R"({"position":)" + std::to_string(position) +
           R"(,"seconds":1.5,"time":"2026-12-15T14:25:11","text":")" + text + R"("})";
}
std::string JournalEntry(const std::string& markers) {
    return R"({"durable":{"bytes":0,"words":0,"time":"2026-12-15T14:25:11"},"markers":[)" +
           markers +
           R"(],"pieces":[]})"
           "\n";
}
std::string Record(const char* state, const std::string& markers) {
    return R"({"schema":"adlog-run/1","state":")" + std::string(state) +
           R"(","channels":4,"markers":[)" + markers + "]}";
}

void Append(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The record is replaced as the run replaces it: whole, by a rename.
void ReplaceRecord(const std::string& logName, const std::string& text) {
    testsupport::WriteFileBytes("record.tmp", text);
    std::filesystem::rename("record.tmp", logName + ".json");
}

struct TShown {
    std::string Text;
    uint64_t Sweep; // where InLog
    bool InLog;
    bool operator==(const TShown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TShown& shown) {
    return out << shown.Text
               << (shown.InLog ? " at sweep " + std::to_string(shown.Sweep)
                               : std::string(" not in the log"));
}
std::vector<TShown> Shown(const TLogDocument& document) {
    std::vector<TShown> shown;
    for (const logread::TPlacedMarker& marker : document.Markers())
        shown.push_back(
            {marker.Marker.Text, marker.Place.InLog ? marker.Place.Sweep : 0, marker.Place.InLog});
    return shown;
}

// A log still recording, followed: its journal's markers show as the run makes them durable,
// each where the samples before it put it, whether the pass had gone by its place already or
// not; a line still being written waits until it is whole, and the final record's markers hold.
TEST_F(DocumentTest, AFollowedRunShowsItsJournalsMarkersAsTheyCome) {
    // 4 channels: 300 sweeps, a gap that lost 8 samples (words 1200 and 1201), 300 sweeps:
    // 2402 words. Appended while followed: a gap that lost 16 samples (words 2402 and 2403)
    // and 200 sweeps: 3204 words, 3224 samples, 806 sweeps. Every marker lies at a row's end
    // of the All-channels CSV.
    TStream head;
    head.Words = testsupport::Join(
        {testsupport::Sweeps(300), {0x80000008, 0x80000008}, testsupport::Sweeps(300)});
    TStream whole;
    whole.Words =
        testsupport::Join({head.Words, {0x80000010, 0x80000010}, testsupport::Sweeps(200)});
    for (const uint8_t format : {logging::lfRaw, logging::lfSingleCsv, logging::lfAllCsv}) {
        SCOPED_TRACE(Suffix(format));
        const std::string log = LogName(format);
        const std::string journal = "." + log + ".journal";
        const std::string bytes = LogBytes(whole, format);
        const std::string first = LogBytes(head, format);
        ASSERT_EQ(bytes.substr(0, first.size()), first);
        testsupport::WriteFileBytes(log, first);
        testsupport::WriteFileBytes(log + ".json", Record("recording", ""));
        testsupport::WriteFileBytes(journal, JournalHeader(log) +
                                                 JournalEntry(MarkerJson(404, "known at open")));
        auto document = OpenOrFail(log);
        ASSERT_TRUE(document);
        document->Start(true);
        ASSERT_TRUE(document->WaitForBytes(first.size(), Hung));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        std::vector<TShown> expected = {{"known at open", 101, true}};
        EXPECT_EQ(Shown(*document), expected);

        // Behind the pass: before the first gap (word 1000), after it (1602: 1600 words and
        // the 8 lost, not 1602 / 4).
        Append(journal, JournalEntry(MarkerJson(1000, "before the gap") + "," +
                                     MarkerJson(1602, "after the gap")));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        expected.push_back({"before the gap", 250, true});
        expected.push_back({"after the gap", 402, true});
        EXPECT_EQ(Shown(*document), expected);

        // Ahead of the log's end, placed once the log reaches it: 3000 words and 24 lost.
        Append(journal, JournalEntry(MarkerJson(3004, "ahead")));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        expected.push_back({"ahead", 0, false});
        EXPECT_EQ(Shown(*document), expected);
        Append(log, bytes.substr(first.size()));
        ASSERT_TRUE(document->WaitForBytes(bytes.size(), Hung));
        expected.back() = {"ahead", 756, true};
        EXPECT_EQ(Shown(*document), expected);

        // Behind the pass in what was appended: counted on from where the appended part began.
        Append(journal, JournalEntry(MarkerJson(2804, "late")));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        expected.push_back({"late", 706, true});
        EXPECT_EQ(Shown(*document), expected);

        // A line without its line feed yet is not read, even when what is there would parse;
        // once whole, it is.
        const std::string torn = JournalEntry(MarkerJson(3204, "at the end"));
        Append(journal, torn.substr(0, torn.size() - 1));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        EXPECT_EQ(Shown(*document), expected);
        Append(journal, "\n");
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        expected.push_back({"at the end", 806, true});
        EXPECT_EQ(Shown(*document), expected);

        // The final record holds them all, in the order made; the journal no longer counts.
        Append(journal, JournalEntry(MarkerJson(3100, "not in the record")));
        ReplaceRecord(
            log,
            Record("complete",
                   MarkerJson(404, "known at open") + "," + MarkerJson(1000, "before the gap") +
                       "," + MarkerJson(1602, "after the gap") + "," +
                       MarkerJson(2002, "only in the record") + "," + MarkerJson(2804, "late") +
                       "," + MarkerJson(3004, "ahead") + "," + MarkerJson(3204, "at the end")));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung)); // none is to come
        EXPECT_EQ(Shown(*document), (std::vector<TShown>{{"known at open", 101, true},
                                                         {"before the gap", 250, true},
                                                         {"after the gap", 402, true},
                                                         {"only in the record", 502, true},
                                                         {"late", 706, true},
                                                         {"ahead", 756, true},
                                                         {"at the end", 806, true}}));
        document.reset();
        std::filesystem::remove(journal);
    }
}

// Markers found after the pass went by them, in a log of many pieces: placed exactly from the
// gap rule's count kept at the start of a piece, also when few such counts are kept.
TEST_F(DocumentTest, MarkersFoundLateInALongLogArePlacedExactlyHoweverFewCountsAreKept) {
    // Ten stretches of 10000 sweeps of 4 channels (40000 words), each but the last followed by
    // a gap that lost 40 samples (10 sweeps): 400018 words, about seven pieces of the pass.
    TStream stream;
    for (int stretch = 0; stretch < 10; ++stretch) {
        const std::vector<uint32_t> sweeps = testsupport::Sweeps(10000);
        stream.Words.insert(stream.Words.end(), sweeps.begin(), sweeps.end());
        if (stretch < 9)
            stream.Words.insert(stream.Words.end(), {0x80000028, 0x80000028});
    }
    const std::string log = LogName(logging::lfRaw);
    const std::string journal = "." + log + ".journal";
    testsupport::WriteFileBytes(log, LogBytes(stream, logging::lfRaw));
    testsupport::WriteFileBytes(log + ".json", Record("recording", ""));
    for (const std::size_t marks : {TLogDocument::MaxMarks, std::size_t{2}}) {
        SCOPED_TRACE("counts kept: " + std::to_string(marks));
        testsupport::WriteFileBytes(journal, JournalHeader(log));
        std::string error;
        auto document = TLogDocument::Open(log, error, marks);
        ASSERT_TRUE(document) << error;
        document->Start(true);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        Append(journal, JournalEntry(MarkerJson(400014, "in the last stretch") + "," +
                                     MarkerJson(4, "in the first") + "," +
                                     MarkerJson(40002, "after the first gap") + "," +
                                     MarkerJson(200502, "in the sixth")));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        // Stretch i starts at word 40002 i and sweep 10010 i.
        EXPECT_EQ(Shown(*document), (std::vector<TShown>{{"in the last stretch", 100089, true},
                                                         {"in the first", 1, true},
                                                         {"after the first gap", 10010, true},
                                                         {"in the sixth", 50173, true}}));
    }
}

// What tells a run's markers while its record says "recording": this log's journal, as far as
// its lines are the journal's and whole; anything else leaves the record's markers.
TEST_F(DocumentTest, OnlyTheWholeLinesOfThisLogsJournalAreBelieved) {
    const std::string log = LogName(logging::lfRaw);
    const std::string header = JournalHeader(log);
    struct TCase {
        const char* Name;
        const char* State;
        std::string Journal;
        std::vector<const char*> Shown;
    };
    const TCase cases[] = {
        {"this log's journal",
         "recording",
         header + JournalEntry(MarkerJson(404, "journaled")),
         {"journaled"}},
        {"the journal of another log",
         "recording",
         JournalHeader("20261215_142509 62500 Hz @ 1 All.csv") +
             JournalEntry(MarkerJson(404, "another log's")),
         {"recorded"}},
        {"no header first", "recording", JournalEntry(MarkerJson(404, "headless")), {"recorded"}},
        {"a line that is not the journal's",
         "recording",
         header + JournalEntry(MarkerJson(404, "before it")) + "{\"durable\":{}}\n" +
             JournalEntry(MarkerJson(808, "after it")),
         {"before it"}},
        {"a torn last line",
         "recording",
         header + JournalEntry(MarkerJson(404, "whole")) +
             JournalEntry(MarkerJson(808, "torn")).substr(0, 40),
         {"whole"}},
        {"a final record",
         "complete",
         header + JournalEntry(MarkerJson(404, "journaled")),
         {"recorded"}},
    };
    testsupport::WriteFileBytes(log,
                                LogBytes(TStream{4, testsupport::Sweeps(300)}, logging::lfRaw));
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        testsupport::WriteFileBytes(log + ".json", Record(test.State, MarkerJson(200, "recorded")));
        testsupport::WriteFileBytes("." + log + ".journal", test.Journal);
        auto document = OpenOrFail(log);
        ASSERT_TRUE(document);
        document->Start(true);
        ASSERT_TRUE(document->WaitCaughtUp(Hung));
        ASSERT_TRUE(document->WaitForMarkerLook(Hung));
        std::vector<std::string> shown;
        for (const logread::TPlacedMarker& marker : document->Markers())
            shown.push_back(marker.Marker.Text);
        EXPECT_EQ(shown, std::vector<std::string>(test.Shown.begin(), test.Shown.end()));
    }
}

TEST_F(DocumentTest, NewestLogIsTheLatestWrittenLogOfTheDirectory) {
    EXPECT_EQ(logread::NewestLog("."), "");
    testsupport::WriteFileBytes("20261215_100000 10 Hz @ 1 Raw.bin", "1234");
    testsupport::WriteFileBytes("20261215_110000 10 Hz @ 1 All.csv", "1234");
    testsupport::WriteFileBytes("notes.txt", "1234");
    // The newest of all, but a format the viewer does not show.
    testsupport::WriteFileBytes("20261215_120000 10 Hz @ 1 Clear All.txt", "1234");
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "20261215_110000 10 Hz @ 1 All.csv", times, 0), 0);
    EXPECT_EQ(logread::NewestLog("."), "./20261215_100000 10 Hz @ 1 Raw.bin");
}

} // namespace
