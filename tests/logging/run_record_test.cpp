// The run record's text and how its file is replaced. Whole runs are checked against their logs
// in the reliability tests.

#include "logging/run_record.h"

#include "tests/support/small_file_system.h"
#include "tests/support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

using nlohmann::json;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

TEST(RunRecordText, LocalTimeCarriesMillisecondsAndTheOffsetFromUtc) {
    struct TCase {
        platform::TLocalTime Time;
        const char* Text;
    };
    const TCase cases[] = {
        {{2026, 12, 15, 14, 25, 9, 7, 3600}, "2026-12-15T14:25:09.007+01:00"},
        {{2025, 1, 1, 9, 5, 7, 999, 0}, "2025-01-01T09:05:07.999+00:00"},
        {{2024, 3, 5, 23, 59, 59, 0, -(3 * 3600 + 1800)}, "2024-03-05T23:59:59.000-03:30"},
        {{2024, 7, 1, 0, 0, 0, 120, 5 * 3600 + 45 * 60}, "2024-07-01T00:00:00.120+05:45"},
    };
    for (const TCase& test : cases)
        EXPECT_EQ(logging::IsoLocalTime(test.Time), test.Text);
}

TEST(RunRecordText, RecordingRecordHasEveryKeyAndNoEndYet) {
    logging::TRunRecord record;
    record.LogFormat = 3;
    record.BoardIndex = 0;
    record.BoardName = "Simulated board";
    record.RangeIndex = 9; // not a range the board has
    record.Channels = 16;
    record.RateHz = 62500;
    record.DMADataSize = 30720;
    record.LogFile = "20261215_142509 62500 Hz @ 9 All.csv";
    record.Started = {2026, 12, 15, 14, 25, 9, 5, 3600};
    record.Buffers = 7; // as far as it got when written

    json text = json::parse(logging::RunRecordJson(record));
    std::vector<std::string> keys;
    for (const auto& item : text.items())
        keys.push_back(item.key());
    EXPECT_THAT(keys,
                testing::UnorderedElementsAre(
                    "schema", "state", "reason", "log_file", "log_format", "board", "range",
                    "differential", "channels", "rate_hz", "dma_data_size", "started", "ended",
                    "duration_s", "buffers", "words", "bytes", "invalid_words", "gaps",
                    "lost_words", "lost_words_lower_bound", "first_gap_s", "no_data_reports",
                    "halted", "end", "realtime", "program_version", "markers", "flush_period_s",
                    "durable", "checksums", "channels_info", "session"));
    EXPECT_EQ(text["state"], "recording");
    EXPECT_EQ(text["log_format"], json({{"code", 3}, {"name", "lfAllCsv"}}));
    EXPECT_EQ(text["range"], json({{"index", 9}, {"text", ""}, {"full_scale_volts", nullptr}}));
    EXPECT_EQ(text["started"], "2026-12-15T14:25:09.005+01:00");
    for (const char* key :
         {"reason", "ended", "duration_s", "end", "first_gap_s", "durable", "checksums"})
        EXPECT_TRUE(text[key].is_null()) << key;
}

// Losses as samples: the markers' counts, where the first gap began in seconds, and whether
// markers without counts made the count a lower bound.
TEST(RunRecordText, LostSamplesComeFromTheRunsFigures) {
    struct TCase {
        uint64_t Lost;
        bool LowerBound;
        int64_t FirstGapWord;
        json FirstGapSeconds;
    };
    const TCase cases[] = {
        {0, false, -1, nullptr}, {7'763'444, false, 3'000'000, 0.75}, {4, true, 16, 0.000004}};
    for (const TCase& test : cases) {
        logging::TRunCounters counters;
        counters.InvalidWords = test.Lost == 0 ? 0 : 424;
        counters.Gaps = test.Lost == 0 ? 0 : 2;
        counters.LostWords = test.Lost;
        counters.LostWordsLowerBound = test.LowerBound;
        counters.FirstGapWord = test.FirstGapWord;
        logging::TRunRecord record;
        record.Channels = 16;
        record.RateHz = 250000;
        logging::RecordRunFigures(record, counters);

        json text = json::parse(logging::RunRecordJson(record));
        EXPECT_EQ(text["lost_words"], test.Lost);
        EXPECT_EQ(text["lost_words_lower_bound"], test.LowerBound);
        EXPECT_EQ(text["first_gap_s"], test.FirstGapSeconds) << test.Lost;
    }
}

// A run at the default rate passes 4 GiB of log after about 17 minutes: every figure keeps all
// its bits from the counters into the record, and into a record completed after a crash.
TEST(RunRecordText, FiguresPastFourGibibytesKeepEveryBit) {
    logging::TRunCounters counters;
    counters.Buffers = 4'294'967'311;
    counters.Words = 8'589'934'597;
    counters.BytesWritten = 34'359'738'431;
    counters.InvalidWords = 4'294'967'702;
    counters.Gaps = 4'294'967'351;
    counters.LostWords = 12'884'901'893;
    counters.FirstGapWord = 5'000'000'000;
    counters.NoDataReports = 4'294'967'299;
    logging::TRunRecord record;
    record.Channels = 16;
    record.RateHz = 62500;
    logging::RecordRunFigures(record, counters);

    const std::string recording = R"({"schema":"adlog-run/1","state":"recording"})";
    for (const std::string& written :
         {logging::RunRecordJson(record), logging::InterruptedRunRecordJson(recording, record)}) {
        json text = json::parse(written);
        SCOPED_TRACE(text["state"].dump());
        EXPECT_EQ(text["words"], 8'589'934'597u);
        EXPECT_EQ(text["bytes"], 34'359'738'431u);
        EXPECT_EQ(text["invalid_words"], 4'294'967'702u);
        EXPECT_EQ(text["gaps"], 4'294'967'351u);
        EXPECT_EQ(text["lost_words"], 12'884'901'893u);
        EXPECT_EQ(text["first_gap_s"], 5000.0);
    }
    json ended = json::parse(logging::RunRecordJson(record));
    EXPECT_EQ(ended["buffers"], 4'294'967'311u);
    EXPECT_EQ(ended["no_data_reports"], 4'294'967'299u);
}

TEST(RunRecordText, EndedRecordKeepsAnEightBitLineReadable) {
    logging::TRunRecord record;
    record.State = logging::TRunState::Failed;
    record.FailureReason = "Cannot write file x: No space left on device. Logging stopped.";
    record.Ended = platform::TLocalTime{2026, 12, 15, 14, 26, 0, 0, 0};
    record.EndCode = 995;
    record.EndLine = "line with a byte \xB1 that is not UTF-8";

    json text = json::parse(logging::RunRecordJson(record));
    EXPECT_EQ(text["state"], "failed");
    EXPECT_EQ(text["reason"], record.FailureReason);
    EXPECT_EQ(text["ended"], "2026-12-15T14:26:00.000+00:00");
    EXPECT_EQ(text["end"]["code"], 995);
    // The byte that is not UTF-8 becomes U+FFFD; the rest of the line stays.
    EXPECT_EQ(text["end"]["line"], "line with a byte \xEF\xBF\xBD that is not UTF-8");
}

class RunRecordFileTest : public testsupport::TempDirectoryTest {};

TEST_F(RunRecordFileTest, ADiskThatFilledAfterTheFirstWriteStillTakesTheLast) {
    // A run started with little room: the first write fits, the room for the next does not,
    // and then the log takes the rest of the disk.
    testsupport::TSmallFileSystem disk(1 << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << "no small file system to fill (mount: " << disk.Why() << ")";
    disk.FillLeaving(16 * 1024);
    logging::TRunRecordFile file((disk.Path() / "run.bin.json").string());
    const std::string first = "{\"state\": \"recording\"}\n";
    ASSERT_EQ(file.Write(first), 0);
    disk.FillLeaving(0, "log");
    ASSERT_LT(disk.FreeBytes(), 4096u);

    const std::string last =
        "{\"state\": \"failed\", \"reason\": \"" + std::string(1500, 'r') + "\"}\n";
    EXPECT_EQ(file.Write(last), 0);
    EXPECT_EQ(testsupport::ReadFileBytes(disk.Path() / "run.bin.json"), last);
}

// A record found on a full disk, with no room set aside: it is rewritten where it stands only
// when the file system says the text has blocks. A record with a hole in it (its size and its
// blocks would both pass for enough) must not be torn half-way by the write.
TEST_F(RunRecordFileTest, OnAFullDiskTheRecordIsRewrittenInPlaceOnlyWhereItHasBlocks) {
    struct TCase {
        const char* Name;
        bool Sparse; // page 0 and page 2 written, page 1 a hole
        int Error;
    };
    for (const TCase test :
         {TCase{"whole.bin.json", false, 0}, TCase{"sparse.bin.json", true, ENOSPC}}) {
        SCOPED_TRACE(test.Name);
        testsupport::TSmallFileSystem disk(1 << 20, std::string("small-") + test.Name);
        if (!disk.Mounted())
            GTEST_SKIP() << "no small file system to fill (mount: " << disk.Why() << ")";
        const std::string path = (disk.Path() / test.Name).string();
        std::string before(3 * 4096, 'o');
        {
            std::FILE* stream = std::fopen(path.c_str(), "wb");
            ASSERT_NE(stream, nullptr);
            if (test.Sparse) {
                std::fwrite(before.data(), 1, 4096, stream);
                std::fseek(stream, 2 * 4096 + 4095, SEEK_SET);
                std::fputc('o', stream);
                before.replace(4096, 4096, std::string(4096, '\0'));
                before.replace(2 * 4096, 4095, std::string(4095, '\0'));
            } else {
                std::fwrite(before.data(), 1, before.size(), stream);
            }
            std::fclose(stream);
        }
        disk.FillLeaving(0);
        ASSERT_LT(disk.FreeBytes(), 4096u);

        const std::string text =
            "{\"state\": \"failed\", \"reason\": \"" + std::string(6000, 'r') + "\"}\n";
        logging::TRunRecordFile file(path);
        EXPECT_EQ(file.Write(text), test.Error);
        // Compared whole, without printing twelve kilobytes of either.
        EXPECT_TRUE(testsupport::ReadFileBytes(path) == (test.Error == 0 ? text : before))
            << (test.Error == 0 ? "not rewritten" : "torn or changed");
    }
}

TEST_F(RunRecordFileTest, EachWriteReplacesTheWholeRecordAndKeepsRoomForTheNext) {
    {
        logging::TRunRecordFile file("run.bin.json");
        ASSERT_EQ(file.Write(std::string(3000, 'a') + "\n"), 0);
        ASSERT_EQ(file.Write("{}\n"), 0);
        EXPECT_EQ(testsupport::ReadFileBytes("run.bin.json"), "{}\n");
        // The room for the next write is a hidden file beside the record.
        const auto names = testsupport::ListDirectory();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_THAT(names[0], StartsWith(".run.bin.json."));
        EXPECT_EQ(names[1], "run.bin.json");
    }
    EXPECT_THAT(testsupport::ListDirectory(), ElementsAre("run.bin.json"));
}

TEST_F(RunRecordFileTest, FailedWriteReportsTheReasonAndLeavesNothing) {
    {
        logging::TRunRecordFile file("missing/run.bin.json");
        EXPECT_EQ(file.Write("{}\n"), ENOENT);
    }
    // A directory in the record's place: the rename fails, the directory stays as it was.
    std::filesystem::create_directory("run.bin.json");
    {
        logging::TRunRecordFile file("run.bin.json");
        EXPECT_EQ(file.Write("{}\n"), EISDIR);
    }
    EXPECT_THAT(testsupport::ListDirectory(), ElementsAre("run.bin.json"));
    EXPECT_TRUE(std::filesystem::is_directory("run.bin.json"));
}

} // namespace
