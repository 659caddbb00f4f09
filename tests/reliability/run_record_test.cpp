// The run record beside each log, through whole runs on the simulated board: every figure it
// states is checked against the log itself, for the ways a run can end.

#include "adlog_version.h"
#include "logging/log_file.h"
#include "logging/run_record.h"
#include "logread/log_settings.h"
#include "platform/local_time.h"
#include "run_harness.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/small_file_system.h"
#include "tests/support/taken_log_names.h"
#include "tests/support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

#include <sys/resource.h>

using nlohmann::json;
using reliability::TransferBytes;
using reliability::TRunHarness;
using reliability::TRunSetup;
using testing::MatchesRegex;

namespace {

const TRunSetup Raw{0, "62500", "16"};

using testsupport::TFileSizeLimit;

json ReadRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    json record = json::parse(in, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << path << " is not JSON";
    return record;
}

struct TRawCount {
    uint64_t Words = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
};

// Counts over a raw log's stream: words, words with bit 31 set, and runs of them.
TRawCount CountRaw(const std::string& bytes) {
    TRawCount count;
    bool inGap = false;
    for (std::size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + offset, 4);
        ++count.Words;
        const bool invalid = (word & 0x80000000u) != 0;
        if (invalid) {
            ++count.InvalidWords;
            if (!inGap)
                ++count.Gaps;
        }
        inGap = invalid;
    }
    return count;
}

// "20261215_142509 ..." -> "2026-12-15T14:25:09"
std::string StampAsIso(const std::string& logName) {
    return logName.substr(0, 4) + "-" + logName.substr(4, 2) + "-" + logName.substr(6, 2) + "T" +
           logName.substr(9, 2) + ":" + logName.substr(11, 2) + ":" + logName.substr(13, 2);
}

class RunRecordTest : public testsupport::TempDirectoryTest {
protected:
    // Go, and wait until the run has written a few buffers.
    std::string StartRun(const TRunSetup& setup = Raw) {
        FBeforeGo = std::chrono::steady_clock::now();
        EXPECT_TRUE(FHarness.Go(setup));
        EXPECT_TRUE(FHarness.PumpUntilReadsCompleted(4));
        EXPECT_TRUE(FHarness.PumpUntil([&] { return FHarness.Run.LiveLogFileName() != nullptr; }));
        const std::string* name = FHarness.Run.LiveLogFileName();
        return name ? *name : std::string();
    }

    void StopRun() {
        FHarness.Stop();
        FAfterStop = std::chrono::steady_clock::now();
    }

    // Every figure of an ended run's record against its raw log and the run's settings.
    void ExpectRecordMatchesRawLog(const std::string& logName, json record) {
        ExpectRecordMatchesRawLog(logName, record,
                                  std::chrono::duration<double>(FAfterStop - FBeforeGo).count());
    }
    // `outerSeconds`: from before Go to after the run's end.
    // The record is held mutable: a key it lacks reads as null and fails its comparison.
    void ExpectRecordMatchesRawLog(const std::string& logName, json record, double outerSeconds) {
        const std::string bytes = testsupport::ReadFileBytes(logName);
        const TRawCount count = CountRaw(bytes);
        EXPECT_EQ(record["schema"], "adlog-run/1");
        EXPECT_EQ(record["log_file"], logName);
        EXPECT_EQ(record["log_format"], json({{"code", 1}, {"name", "lfRaw"}}));
        EXPECT_EQ(record["board"]["index"], 0);
        EXPECT_EQ(record["range"],
                  json({{"index", 1}, {"text", "\u00b15V"}, {"full_scale_volts", 5.0}}));
        EXPECT_EQ(record["differential"], false);
        EXPECT_EQ(record["channels"], 16);
        EXPECT_EQ(record["rate_hz"], 62500.0);
        EXPECT_EQ(record["dma_data_size"], TransferBytes);
        EXPECT_EQ(record["bytes"], bytes.size());
        EXPECT_EQ(record["words"], count.Words);
        // Whole buffers, and a last one the stop may have ended in part.
        EXPECT_EQ(record["buffers"], (bytes.size() + TransferBytes - 1) / TransferBytes);
        EXPECT_EQ(record["invalid_words"], count.InvalidWords);
        EXPECT_EQ(record["gaps"], count.Gaps);
        EXPECT_TRUE(record["no_data_reports"].is_number_unsigned());
        EXPECT_TRUE(record["realtime"].is_boolean());
        EXPECT_EQ(record["program_version"], ADLOG_VERSION);

        // The start is the instant the log's name was made from; the end follows it.
        const std::string iso =
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}";
        ASSERT_TRUE(record["started"].is_string());
        ASSERT_TRUE(record["ended"].is_string());
        EXPECT_THAT(record["started"].get<std::string>(), MatchesRegex(iso));
        EXPECT_THAT(record["ended"].get<std::string>(), MatchesRegex(iso));
        EXPECT_EQ(record["started"].get<std::string>().substr(0, 19), StampAsIso(logName));
        EXPECT_LE(record["started"].get<std::string>(), record["ended"].get<std::string>());
        EXPECT_GT(record["duration_s"].get<double>(), 0.0);
        EXPECT_LE(record["duration_s"].get<double>(), outerSeconds);

        // Other tools read the settings back from it.
        const logread::TLogSettings settings = logread::SettingsForLog(logName);
        EXPECT_EQ(settings.Source, logread::TSettingsSource::Record);
        EXPECT_EQ(settings.Channels, 16u);
        EXPECT_EQ(settings.FullScaleVolts, 5.0);
    }

    std::vector<std::string> Files() { return reliability::RegularFiles(); }

    TRunHarness FHarness;
    std::chrono::steady_clock::time_point FBeforeGo;
    std::chrono::steady_clock::time_point FAfterStop;
};

TEST_F(RunRecordTest, StoppedRunRecordIsWrittenAtStartAndCompletedAtTheEnd) {
    const std::string logName = StartRun();
    ASSERT_FALSE(logName.empty());
    const std::string recordName = logName + ".json";

    // While the run goes: a whole record that says so. The writer puts it there as it starts;
    // the rename makes it appear whole or not at all.
    ASSERT_TRUE(FHarness.PumpUntil([&] { return std::filesystem::exists(recordName); }));
    json atStart = ReadRecord(recordName);
    EXPECT_EQ(atStart["state"], "recording");
    EXPECT_TRUE(atStart.contains("ended") && atStart["ended"].is_null());
    EXPECT_TRUE(atStart.contains("end") && atStart["end"].is_null());
    EXPECT_EQ(atStart["log_file"], logName);
    EXPECT_EQ(atStart["channels"], 16);

    StopRun();
    json record = ReadRecord(recordName);
    EXPECT_EQ(record["state"], "complete");
    EXPECT_TRUE(record.contains("reason") && record["reason"].is_null());
    EXPECT_EQ(record["halted"], false);
    EXPECT_EQ(record["end"], json({{"code", 995}, {"line", "Worker thread was stopped."}}));
    EXPECT_GE(record["buffers"].get<uint64_t>(), 4u);
    ExpectRecordMatchesRawLog(logName, record);
    // The temporary set aside for the next write is gone with the run.
    EXPECT_THAT(testsupport::ListDirectory(), testing::ElementsAre(logName, recordName));

    ASSERT_TRUE(FHarness.Run.LastRun());
    EXPECT_EQ(FHarness.Run.LastRun()->Ending, "stopped");
    EXPECT_EQ(FHarness.Run.LastRun()->LogFile, logName);
}

TEST_F(RunRecordTest, HaltedRunSaysTheHaltEndedIt) {
    FHarness.Window.StallWriterUntilStop();
    const std::string logName = StartRun();
    ASSERT_TRUE(FHarness.PumpUntilMemo("Done\\."));
    FAfterStop = std::chrono::steady_clock::now();
    ASSERT_EQ(FHarness.Window.MemoCount(reliability::HaltLine), 1);

    json record = ReadRecord(logName + ".json");
    EXPECT_EQ(record["state"], "complete");
    EXPECT_EQ(record["halted"], true);
    EXPECT_EQ(record["end"]["code"], 995);
    EXPECT_GE(record["buffers"].get<uint64_t>(), 256u);
    ExpectRecordMatchesRawLog(logName, record);
    ASSERT_TRUE(FHarness.Run.LastRun());
    EXPECT_EQ(FHarness.Run.LastRun()->Ending, "halted");
}

TEST_F(RunRecordTest, RunWhoseDiskFilledIsRecordedAsFailedWithTheReason) {
    std::string logName;
    {
        TFileSizeLimit limit(10 * TransferBytes + 1000);
        logName = StartRun();
        // The write that fails stops the writer; Stop then ends the run however it went on.
        ASSERT_TRUE(FHarness.PumpUntilMemo("Cannot write file .*"));
    }
    if (FHarness.Window.StopIsEnabled)
        StopRun();
    ASSERT_TRUE(FHarness.PumpUntilMemo("Done\\."));
    FAfterStop = std::chrono::steady_clock::now();

    json record = ReadRecord(logName + ".json");
    EXPECT_EQ(record["state"], "failed");
    EXPECT_EQ(record["reason"],
              "Cannot write file " + logName + ": File too large. Logging stopped.");
    EXPECT_EQ(record["bytes"], 10 * TransferBytes);
    ExpectRecordMatchesRawLog(logName, record);
    ASSERT_TRUE(FHarness.Run.LastRun());
    EXPECT_EQ(FHarness.Run.LastRun()->Ending,
              "failed: Cannot write file " + logName + ": File too large. Logging stopped.");
}

// Markers come from people and scripts: each is kept to one line of at most 200 bytes of whole
// characters, a run keeps 1000 of them, and its record with all of them at their longest still
// fits the room the run set aside for its last write (and that readers take).
TEST_F(RunRecordTest, MarkersAreBoundedSoThatTheRecordStaysInItsRoom) {
    const std::string logName = StartRun();
    ASSERT_FALSE(logName.empty());
    // 9 + 190 bytes, then a two-byte character that would end past byte 200.
    const std::string first = "tab\there\x01" + std::string(190, 'x') + "\u00e9 and more";
    ASSERT_TRUE(FHarness.Run.AddMarker(first));
    for (int i = 1; i < 1000; ++i)
        ASSERT_TRUE(FHarness.Run.AddMarker(std::string(300, '"'))) << i;
    EXPECT_FALSE(FHarness.Run.AddMarker("one too many"));
    EXPECT_FALSE(FHarness.Run.AddMarker("and another"));
    EXPECT_EQ(FHarness.Window.MemoCount("Markers full: a run keeps at most 1000 markers."), 1);
    StopRun();

    const std::string text = testsupport::ReadFileBytes(logName + ".json");
    EXPECT_LT(text.size(), 1u << 20);
    json record = json::parse(text);
    ASSERT_EQ(record["markers"].size(), 1000u);
    EXPECT_EQ(record["markers"][0]["text"], "tab here " + std::string(190, 'x'));
    EXPECT_EQ(record["markers"][999]["text"], std::string(200, '"'));
    EXPECT_EQ(record["state"], "complete");
}

// A marker's seconds count from the board's clock start, the stream's first word, not from Go:
// they lie between the board's own clock read just before the marker was made and just after.
// The run's clock start is taken right after the board's start words; a loaded machine may
// take that moment late, by far less than the slack below.
TEST_F(RunRecordTest, AMarkersSecondsCountFromTheBoardsFirstWord) {
    const std::string logName = StartRun();
    ASSERT_FALSE(logName.empty());
    const double wordsPerSecond = 62500.0 * 16;
    const double before = static_cast<double>(TRunHarness::Board().ProducedWords) / wordsPerSecond;
    const std::optional<logging::TRunMarker> marker = FHarness.Run.AddMarker("now");
    const double after = static_cast<double>(TRunHarness::Board().ProducedWords) / wordsPerSecond;
    ASSERT_TRUE(marker);
    StopRun();

    EXPECT_LE(marker->Seconds, after);
    EXPECT_GE(marker->Seconds, before - 0.25);
    json record = ReadRecord(logName + ".json");
    ASSERT_EQ(record["markers"].size(), 1u);
    ASSERT_TRUE(record["markers"][0]["seconds"].is_number());
    EXPECT_DOUBLE_EQ(record["markers"][0]["seconds"].get<double>(), marker->Seconds);
}

TEST_F(RunRecordTest, RunWithoutALogLeavesNoRecord) {
    struct TCase {
        const char* Name;
        bool RemoveDirectory; // the log cannot be created
        const char* Ending;
    };
    const TCase cases[] = {{"lfNone", false, "stopped"},
                           {"log not created", true, "ended: Cannot create file .*"}};
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const auto home = std::filesystem::current_path();
        if (test.RemoveDirectory) {
            std::filesystem::create_directory("removed");
            std::filesystem::current_path("removed");
            std::filesystem::remove(home / "removed");
        } else {
            FHarness.Window.FormatCode = logging::lfNone;
        }
        ASSERT_TRUE(FHarness.Go(Raw));
        if (test.RemoveDirectory)
            ASSERT_TRUE(FHarness.PumpUntilMemo("Cannot create file .*"));
        else
            ASSERT_TRUE(FHarness.PumpUntilReadsCompleted(4));
        EXPECT_EQ(FHarness.Run.LiveLogFileName(), nullptr);
        if (FHarness.Window.StopIsEnabled)
            StopRun();
        ASSERT_TRUE(FHarness.PumpUntil([&] { return !FHarness.Run.HasDataThread(); }));
        std::filesystem::current_path(home);
        FHarness.Window.FormatCode.reset();

        EXPECT_THAT(Files(), testing::IsEmpty());
        EXPECT_FALSE(FHarness.Run.LastRunRecord());
        ASSERT_TRUE(FHarness.Run.LastRun());
        EXPECT_THAT(FHarness.Run.LastRun()->Ending, MatchesRegex(test.Ending));
        EXPECT_EQ(FHarness.Run.LastRun()->LogFile, "");
    }
}

TEST_F(RunRecordTest, RecordOfALogGivenANumberedNameFollowsThatName) {
    // A second run with the same settings whose name is taken (as by a run in the same
    // second): its log takes " (2)", and its record follows that name.
    struct TRun {
        std::string Log;
        double OuterSeconds;
    };
    std::vector<TRun> runs;
    runs.push_back({StartRun(), 0});
    StopRun();
    runs.back().OuterSeconds = std::chrono::duration<double>(FAfterStop - FBeforeGo).count();
    testsupport::TakeLogNamesAhead(runs.back().Log.substr(16),
                                   testsupport::ReadFileBytes(runs.back().Log));
    runs.push_back({StartRun(), 0});
    StopRun();
    runs.back().OuterSeconds = std::chrono::duration<double>(FAfterStop - FBeforeGo).count();
    EXPECT_THAT(runs[1].Log, testing::EndsWith(" (2) Raw.bin"));
    for (const TRun& run : runs) {
        SCOPED_TRACE(run.Log);
        json record = ReadRecord(run.Log + ".json");
        EXPECT_EQ(record["log_file"], run.Log);
        ExpectRecordMatchesRawLog(run.Log, record, run.OuterSeconds);
    }
}

} // namespace

namespace {

// A record or a journal already at a run's names (planted by another user in a shared folder,
// or left by a crash) is never written through nor believed: the run takes the next name, with
// all three of its files its own.
TEST_F(RunRecordTest, ANameWhoseRecordOrJournalIsTakenIsPassedOver) {
    const std::string planted = "{\"schema\":\"adlog-run/1\",\"state\":\"complete\"}\n";
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "journal taken" : "record taken");
        std::vector<std::string> taken;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        for (auto second = now - 1; second <= now + 120; ++second) {
            const std::string log =
                logging::LogTimeStamp(platform::LocalTimeAt(second, 0)) + "62500 Hz @ 1 Raw.bin";
            const std::string name = journal ? "." + log + ".journal" : log + ".json";
            std::ofstream(name, std::ios::binary) << planted;
            taken.push_back(name);
        }
        const std::string logName = StartRun();
        StopRun();
        EXPECT_THAT(logName, testing::EndsWith(" (2) Raw.bin"));
        EXPECT_EQ(ReadRecord(logName + ".json")["state"], "complete");
        for (const std::string& name : taken) {
            EXPECT_EQ(testsupport::ReadFileBytes(name), planted) << name;
            std::filesystem::remove(name);
        }
        std::filesystem::remove(logName);
        std::filesystem::remove(logName + ".json");
    }
}

} // namespace

namespace {

// A run that cannot write its record's first text (a full disk) does not go on without one:
// it ends at once, saying why, as a log that cannot be made ends it.
TEST_F(RunRecordTest, ARunWhoseRecordCannotBeWrittenAtItsStartDoesNotStart) {
    testsupport::TSmallFileSystem disk(1 << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << "no small file system to fill (mount: " << disk.Why() << ")";
    disk.FillLeaving(0);
    ASSERT_LT(disk.FreeBytes(), 4096u);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(disk.Path());
    FHarness.Go(Raw);
    const bool said = FHarness.PumpUntilMemo("Cannot write run record .*\\.json");
    const bool why = FHarness.Window.MemoMatches("No space left on device \\(directory .*\\)\\.");
    FHarness.PumpUntil([&] { return !FHarness.Run.HasDataThread() || FHarness.Run.LastRun(); });
    if (FHarness.Window.StopIsEnabled)
        FHarness.Stop();
    std::filesystem::current_path(before);
    EXPECT_TRUE(said);
    EXPECT_TRUE(why);
    ASSERT_TRUE(FHarness.Run.LastRun());
    EXPECT_NE(FHarness.Run.LastRun()->Ending, "stopped");
    EXPECT_EQ(boardsim::ReadsIssued(), 0u);
}

} // namespace
