// The log queue and the writer: order, completeness, depth messages, and how the writer stops.

#include "log_test_helpers.h"

#include "logging/log_format_codes.h"
#include "tests/support/log_format_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace logtest {
namespace {

using logging::lfAllCsv;
using logging::lfNone;
using logging::lfRaw;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::DepthMessage;
using testsupport::ReadFileBytes;
using testsupport::StatusMessage;
using testsupport::TRecordedMessage;

const std::string RawName = std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin";

TEST_F(LogThreadTest, RawBuffersReachTheFileInPushOrderByteForByte) {
    auto logThread = MakeLogThread(lfRaw);
    logThread->Resume();
    std::string expected;
    for (uint32_t seed = 0; seed < 64; ++seed) {
        // Sizes that are not multiples of a word still go out whole.
        platform::TDMABuffer buffer = PatternBuffer(4096 + seed % 3, seed);
        expected += BytesOf(buffer);
        logThread->PushBuffer(std::move(buffer));
    }
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(RawName), expected);
    EXPECT_THAT(Window.StatusLines(), IsEmpty());
}

TEST_F(LogThreadTest, DestroyingWritesEveryQueuedBufferBeforeTheFileIsClosed) {
    auto logThread = MakeLogThread(lfRaw);
    std::string expected;
    for (uint32_t seed = 0; seed < 5; ++seed) {
        platform::TDMABuffer buffer = PatternBuffer(2048, seed);
        expected += BytesOf(buffer);
        logThread->PushBuffer(std::move(buffer));
    }
    // All five are still queued when the destructor starts waiting.
    logThread->Resume();
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(RawName), expected);
    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 3, 4, 5, 4, 3, 2, 1, 0));
}

TEST_F(LogThreadTest, IdleWriterWokenByTheDestructorPostsNoDepth) {
    auto logThread = MakeLogThread(lfRaw);
    logThread->PushBuffer(PatternBuffer(2048, 1));
    logThread->PushBuffer(PatternBuffer(2048, 2));
    logThread->Resume();
    ASSERT_TRUE(Window.WaitForDepth(0));
    logThread.reset();

    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 1, 0));
}

// Pushes never wake the writer; Finish does, at once. With a look every hour, the run still
// ends as soon as it is asked to, with every pushed buffer written.
TEST_F(LogThreadTest, FinishEndsAnIdleWritersWaitAtOnce) {
    auto logThread = MakeLogThread(lfRaw, "62500 Hz @ 1", std::chrono::hours(1));
    platform::TDMABuffer first = PatternBuffer(2048, 1);
    platform::TDMABuffer second = PatternBuffer(2048, 2);
    const std::string expected = BytesOf(first) + BytesOf(second);
    logThread->PushBuffer(std::move(first));
    logThread->Resume();
    ASSERT_TRUE(Window.WaitForDepth(0));
    // The writer has looked and found nothing more: it waits for its next look, an hour away.
    logThread->PushBuffer(std::move(second));
    auto finished = std::async(std::launch::async, [&] { logThread->Finish(); });
    // Bounded only so that a Finish that leaves the writer to its hour fails.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(RawName), expected);
    EXPECT_THAT(Window.Depths(), ElementsAre(1, 0, 1, 0));
}

TEST(WriterPollPeriod, OneBuffersTimeWithinAMillisecondAndASecond) {
    struct TCase {
        uint32_t BufferBytes;
        double WordsPerSecond;
        int64_t Nanoseconds;
    };
    const TCase cases[] = {
        {30720, 4000000, 1920000},       // 16 x 250 kHz
        {30720, 1000000, 7680000},       // 16 x 62.5 kHz
        {2048, 1e9, 1000000},            // faster than a millisecond
        {491520, 1000, 1000000000},      // slower than a second
        {30720, 0, 10000000},            // no words
        {30720, -5, 10000000},           //
        {30720, std::nan(""), 10000000}, //
    };
    for (const TCase& test : cases)
        EXPECT_EQ(logging::WriterPollPeriod(test.BufferBytes, test.WordsPerSecond).count(),
                  test.Nanoseconds)
            << test.BufferBytes << " bytes at " << test.WordsPerSecond;
}

TEST_F(LogThreadTest, PushPostsTheDepthAfterTheAppendAndPopTheDepthThatRemains) {
    auto logThread = MakeLogThread(lfRaw);
    for (uint32_t seed = 0; seed < 3; ++seed)
        logThread->PushBuffer(PatternBuffer(2048, seed));
    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 3));

    logThread->Resume();
    ASSERT_TRUE(Window.WaitForDepth(0));
    // The writer is idle now: a push finds an empty queue, and its pop empties it again. The
    // push posts before it releases the writer, so the order is fixed.
    logThread->PushBuffer(PatternBuffer(2048, 3));
    ASSERT_TRUE(Window.WaitForCount(8));
    logThread.reset();

    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 3, 2, 1, 0, 1, 0));
}

TEST_F(LogThreadTest, EmptyBufferIsDroppedAndDoesNotEndTheWriter) {
    auto logThread = MakeLogThread(lfRaw);
    platform::TDMABuffer first = PatternBuffer(2048, 1);
    platform::TDMABuffer second = PatternBuffer(2048, 2);
    const std::string expected = BytesOf(first) + BytesOf(second);
    logThread->PushBuffer(std::move(first));
    logThread->PushBuffer(platform::TDMABuffer());
    logThread->PushBuffer(std::move(second));
    logThread->Resume();
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(RawName), expected);
    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 1, 0));
}

TEST_F(LogThreadTest, NeverResumedThreadFreesItsQueueAndWritesNothing) {
    auto logThread = MakeLogThread(lfRaw);
    logThread->PushBuffer(PatternBuffer(2048, 1));
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(RawName), "");
    EXPECT_THAT(Window.Depths(), ElementsAre(1));
}

TEST_F(LogThreadTest, NoneFormatTakesAndFreesBuffersAndMakesNoFile) {
    auto logThread = MakeLogThread(lfNone);
    logThread->PushBuffer(PatternBuffer(2048, 1));
    logThread->PushBuffer(PatternBuffer(2048, 2));
    logThread->Resume();
    ASSERT_TRUE(Window.WaitForDepth(0));
    logThread.reset();

    EXPECT_THAT(testsupport::ListDirectory(), IsEmpty());
    EXPECT_THAT(Window.Depths(), ElementsAre(1, 2, 1, 0));
    EXPECT_THAT(Window.StatusLines(), IsEmpty());
}

TEST_F(LogThreadTest, TextFormatKeepsItsConversionStateAcrossBuffers) {
    // The worked example's buffer twice: the row numbers go on in the second buffer.
    const uint32_t words[] = {0x03020064, 0x0302FF9C, 0x0312012C,
                              0x8000ABCD, 0x03320190, 0x0312FE70};
    auto logThread = MakeLogThread(lfAllCsv);
    for (int i = 0; i < 2; ++i) {
        platform::TDMABuffer buffer = platform::TDMABuffer::Allocate(sizeof words);
        for (std::size_t w = 0; w < std::size(words); ++w)
            for (int b = 0; b < 4; ++b)
                buffer.data()[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        logThread->PushBuffer(std::move(buffer));
    }
    logThread->Resume();
    logThread.reset();

    const std::string rows = "0,100,300,,,,,,,-100,,,,,,,\r\n"
                             "1,INVALID,ABCD\r\n"
                             "2,,,,400,,,,,,-400,,,,,,\r\n"
                             "3,100,300,,,,,,,-100,,,,,,,\r\n"
                             "4,INVALID,ABCD\r\n"
                             "5,,,,400,,,,,,-400,,,,,,\r\n";
    const std::string content = ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1 All.csv");
    ASSERT_GE(content.size(), rows.size());
    EXPECT_EQ(content.substr(content.size() - rows.size()), rows);
}

// A stop can end the run's last transfer in part: the writer's last buffer is then shorter than
// the others, and every format writes just its words, its conversion state carried on.
struct TShortBufferCase {
    const char* Name;
    uint8_t Format;
    const char* Suffix;
    const char* Header;
};

class ShortLastBufferTest : public LogThreadTest,
                            public ::testing::WithParamInterface<TShortBufferCase> {};

TEST_P(ShortLastBufferTest, WritesJustItsWords) {
    const TShortBufferCase& example = GetParam();
    const uint32_t words[] = {0x03020064, 0x0302FF9C, 0x0312012C,
                              0x8000ABCD, 0x03320190, 0x0312FE70};
    auto logThread = MakeLogThread(example.Format);
    logging::TReferenceConverter reference(example.Format);
    std::string expected(example.Header);
    for (std::size_t kept : {sizeof words, std::size_t{12}}) {
        platform::TDMABuffer buffer = platform::TDMABuffer::Allocate(sizeof words);
        std::memcpy(buffer.data(), words, sizeof words);
        buffer.Shrink(kept);
        std::string converted;
        reference.ConvertBuffer(buffer.data(), kept, converted);
        expected += example.Format == lfRaw ? BytesOf(buffer) : converted;
        logThread->PushBuffer(std::move(buffer));
    }
    logThread->Resume();
    logThread.reset();

    EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1" + example.Suffix), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ShortLastBufferTest,
    ::testing::Values(
        TShortBufferCase{"Raw", lfRaw, " Raw.bin", ""},
        TShortBufferCase{"SingleCsv", logging::lfSingleCsv, " Single.csv",
                         "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n"},
        TShortBufferCase{"AllCsv", lfAllCsv, " All.csv",
                         "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\","
                         "\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n"},
        TShortBufferCase{"ClearAllText", logging::lfClearAllText, " Clear All.txt",
                         "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777 8888 9999 AAAA BBBB "
                         "CCCC DDDD EEEE FFFF\r\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

class InvalidLogFormatTest : public LogThreadTest, public ::testing::WithParamInterface<int> {};

TEST_P(InvalidLogFormatTest, PostsOneLineEndsTheWriterAndLeavesLaterBuffersQueued) {
    const uint8_t code = static_cast<uint8_t>(GetParam());
    const std::string line = "Invalid log format #" + std::to_string(code) + ".";
    auto logThread = MakeLogThread(code);
    logThread->PushBuffer(PatternBuffer(2048, 1));
    logThread->Resume();
    ASSERT_TRUE(Window.WaitForStatusLines(1));
    logThread->PushBuffer(PatternBuffer(2048, 2));
    logThread->PushBuffer(PatternBuffer(2048, 3));
    // The destructor frees the two left in the queue (the address sanitizer checks it).
    logThread.reset();

    EXPECT_THAT(Window.Messages(),
                ElementsAre(DepthMessage(1), DepthMessage(0), StatusMessage(line), DepthMessage(1),
                            DepthMessage(2)));
    // A file named by the stamp and the title alone, with nothing in it.
    EXPECT_THAT(testsupport::ListDirectory(),
                ElementsAre(std::string(FixedStamp) + "62500 Hz @ 1"));
    EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1"), "");
}

INSTANTIATE_TEST_SUITE_P(CodesAboveFour, InvalidLogFormatTest, ::testing::Values(5, 255));

TEST_F(LogThreadTest, WriteFailureMidRunPostsOneLineAndKeepsEveryEarlierBlock) {
    constexpr std::size_t BufferSize = 4096;
    // Room for three buffers and part of the fourth.
    TFileSizeLimit limit(3 * BufferSize + 1000);
    auto logThread = MakeLogThread(lfRaw);
    std::string expected;
    for (uint32_t seed = 0; seed < 5; ++seed) {
        platform::TDMABuffer buffer = PatternBuffer(BufferSize, seed);
        if (seed < 3)
            expected += BytesOf(buffer);
        logThread->PushBuffer(std::move(buffer));
    }
    logThread->Resume();
    ASSERT_TRUE(Window.WaitForStatusLines(1));
    logThread->PushBuffer(PatternBuffer(BufferSize, 5));
    logThread.reset();

    EXPECT_THAT(Window.Messages(), ElementsAre(DepthMessage(1), DepthMessage(2), DepthMessage(3),
                                               DepthMessage(4), DepthMessage(5), DepthMessage(4),
                                               DepthMessage(3), DepthMessage(2), DepthMessage(1),
                                               StatusMessage("Cannot write file " + RawName +
                                                             ": File too large. Logging stopped."),
                                               DepthMessage(2)));
    // The torn fourth block is cut off again: the file ends with the last whole block.
    EXPECT_EQ(ReadFileBytes(RawName), expected);
}

struct TGapCase {
    const char* What;
    std::vector<std::vector<uint32_t>> Buffers; // four words each
    std::vector<std::string> Lines;
    uint64_t InvalidWords;
    uint64_t Gaps;
    bool ToldBeforeTheEnd = false; // the first gap closes before the run ends
    // Samples lost, from the markers' counts; bare markers count one word each, a lower bound.
    uint64_t LostWords = 0;
    bool LowerBound = false;
    int64_t FirstGapWord = -1;
};

class GapReportTest : public LogThreadTest, public ::testing::WithParamInterface<TGapCase> {};

// A valid sample word, and invalid ones: marked with how many words were lost, or bare.
constexpr uint32_t V = 0x00010203;
constexpr uint32_t X = 0x80000000;
constexpr uint32_t Marked(uint32_t lost) {
    return X | lost;
}

TEST_P(GapReportTest, FirstGapAsItIsWrittenThenTheTotals) {
    const TGapCase& example = GetParam();
    logging::TWriterSettings settings;
    settings.LogFormat = lfRaw;
    settings.WordsPerSecond = 1000; // a word is a millisecond
    logging::TRunCounters counters;
    auto logThread = std::make_unique<logging::TLogThread>(settings, [] { return FixedTime; });
    logThread->FWindow = Window.Handle();
    logThread->FCounters = &counters;
    logThread->OpenLog("62500 Hz @ 1");
    logThread->Resume();
    std::string expected;
    for (const auto& words : example.Buffers) {
        platform::TDMABuffer buffer = platform::TDMABuffer::Allocate(16);
        std::memcpy(buffer.data(), words.data(), 16);
        expected += BytesOf(buffer);
        logThread->PushBuffer(std::move(buffer));
    }
    // The first gap is told while the run goes on, before the writer is ended.
    if (example.ToldBeforeTheEnd) {
        ASSERT_TRUE(Window.WaitForStatusLines(1));
    }
    logThread.reset();

    EXPECT_THAT(Window.StatusLines(), ::testing::ElementsAreArray(example.Lines));
    EXPECT_EQ(ReadFileBytes(RawName), expected);
    EXPECT_EQ(counters.InvalidWords.load(), example.InvalidWords);
    EXPECT_EQ(counters.Gaps.load(), example.Gaps);
    EXPECT_EQ(counters.LostWords.load(), example.LostWords);
    EXPECT_EQ(counters.LostWordsLowerBound.load(), example.LowerBound);
    EXPECT_EQ(counters.FirstGapWord.load(), example.FirstGapWord);
    EXPECT_EQ(counters.Buffers.load(), example.Buffers.size());
    EXPECT_EQ(counters.Words.load(), 4 * example.Buffers.size());
    EXPECT_EQ(counters.BytesWritten.load(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GapReportTest,
    ::testing::Values(TGapCase{"None", {{V, V, V, V}, {V, V, V, V}}, {}, 0, 0},
                      TGapCase{"MarkedPair",
                               {{V, V, Marked(5000), Marked(5000)}, {V, V, V, V}},
                               {"Samples lost: 5000 words in a gap at 0.002 s into the run.",
                                "Samples lost in this run: 5000 words in 1 gap."},
                               2,
                               1,
                               true,
                               5000,
                               false,
                               2},
                      TGapCase{"AcrossBufferEnds",
                               {{V, V, V, X}, {X, X, V, V}},
                               {"Samples lost: 3 words in a gap at 0.003 s into the run.",
                                "Samples lost in this run: 3 words in 1 gap."},
                               3,
                               1,
                               true,
                               3,
                               true,
                               3},
                      TGapCase{"AtTheVeryEnd",
                               {{V, V, V, V}, {V, V, V, X}},
                               {"Samples lost: 1 word in a gap at 0.007 s into the run.",
                                "Samples lost in this run: 1 word in 1 gap."},
                               1,
                               1,
                               false,
                               1,
                               true,
                               7},
                      TGapCase{"TwoGapsOnlyTheFirstAtOnce",
                               {{Marked(4), Marked(4), V, V}, {V, V, Marked(2), Marked(2)}},
                               {"Samples lost: 4 words in a gap at 0.000 s into the run.",
                                "Samples lost in this run: 6 words in 2 gaps."},
                               4,
                               2,
                               true,
                               6,
                               false,
                               0}),
    [](const auto& info) { return std::string(info.param.What); });

} // namespace
} // namespace logtest
