// What a run puts on the disk, and in which order, however it ends: the log made durable before
// the final record says what it holds, every record made durable before its name points at it,
// and the journal kept beside the log until then, holding each marker as it is confirmed.

#include "logging/file_calls.h"
#include "logging/run_journal.h"
#include "run_harness.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using logging::TFileCall;
using nlohmann::json;
using reliability::TransferBytes;
using reliability::TRunHarness;
using reliability::TRunSetup;

namespace {

struct TCall {
    TFileCall Call;
    std::string Path;
    int Error;
    logging::TFileRange Range;
};

// Every watched file call of the process while it lives, in the order made.
class TFileCallLog : public logging::IFileCallObserver {
public:
    TFileCallLog() { logging::SetFileCallObserver(this); }
    ~TFileCallLog() override { logging::SetFileCallObserver(nullptr); }

    void FileCalled(TFileCall call, const std::string& path, int error,
                    logging::TFileRange range) override {
        std::lock_guard lock(FMutex);
        FCalls.push_back({call, path, error, range});
    }
    std::vector<TCall> Calls() {
        std::lock_guard lock(FMutex);
        return FCalls;
    }

private:
    std::mutex FMutex;
    std::vector<TCall> FCalls;
};

std::optional<std::size_t> Last(const std::vector<TCall>& calls, TFileCall call,
                                const std::string& path) {
    for (std::size_t index = calls.size(); index-- > 0;)
        if (calls[index].Call == call && calls[index].Path == path)
            return index;
    return std::nullopt;
}

enum class TEnding { Stop, Halt, WriteFailure, WithoutWindow };

struct TEndCase {
    const char* Name;
    TEnding Ending;
    const char* State;
};

class DurableRunEnds : public testsupport::TempDirectoryTest,
                       public testing::WithParamInterface<TEndCase> {};

TEST_P(DurableRunEnds, TheLogIsDurableBeforeTheFinalRecordAndTheJournalGoesAfterIt) {
    TFileCallLog log;
    TRunHarness harness;
    const TEndCase& test = GetParam();
    std::optional<testsupport::TFileSizeLimit> limit;
    if (test.Ending == TEnding::Halt)
        harness.Window.StallWriterUntilStop();
    if (test.Ending == TEnding::WriteFailure)
        limit.emplace(10 * TransferBytes + 1000);
    ASSERT_TRUE(harness.Go(TRunSetup{}));
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Run.LiveLogFileName() != nullptr; }));
    const std::string logName = *harness.Run.LiveLogFileName();
    const std::string recordName = logName + ".json";
    const std::string journalName = logging::RunJournalName(logName);
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(8));
    switch (test.Ending) {
    case TEnding::Stop:
        harness.Stop();
        break;
    case TEnding::Halt:
        ASSERT_TRUE(harness.PumpUntilMemo("Done\\."));
        break;
    case TEnding::WriteFailure:
        ASSERT_TRUE(harness.PumpUntilMemo("Cannot write file .*"));
        if (harness.Window.StopIsEnabled)
            harness.Stop();
        ASSERT_TRUE(harness.PumpUntilMemo("Done\\."));
        break;
    case TEnding::WithoutWindow:
        harness.Run.EndRunWithoutWindow();
        break;
    }
    limit.reset();
    ASSERT_FALSE(harness.Run.HasDataThread());

    const std::vector<TCall> calls = log.Calls();
    const auto logFlush = Last(calls, TFileCall::DataSync, logName);
    const auto finalRename = Last(calls, TFileCall::Rename, recordName);
    const auto journalRemoved = Last(calls, TFileCall::Remove, journalName);
    ASSERT_TRUE(logFlush && finalRename && journalRemoved);
    EXPECT_EQ(calls[*logFlush].Error, 0);
    EXPECT_LT(*logFlush, *finalRename);
    EXPECT_LT(*finalRename, *journalRemoved);
    // The removal itself reaches the disk: a copy taken after Stop holds no journal either.
    const auto folderFlushed = Last(calls, TFileCall::DirectorySync, ".");
    ASSERT_TRUE(folderFlushed);
    EXPECT_GT(*folderFlushed, *journalRemoved);
    // Each record's text is on the disk before its name points at it.
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (calls[index].Call != TFileCall::Rename || calls[index].Path != recordName)
            continue;
        ASSERT_GT(index, 0u);
        EXPECT_EQ(calls[index - 1].Call, TFileCall::FileSync) << index;
        EXPECT_THAT(calls[index - 1].Path, testing::StartsWith("." + recordName + "."));
    }

    std::ifstream in(recordName);
    json record = json::parse(in, nullptr, false); // a missing key reads as null
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["state"], test.State);
    // The record says no more than the last flush put on the disk.
    ASSERT_TRUE(record["durable"].is_object()) << record;
    EXPECT_EQ(record["durable"]["bytes"], record["bytes"]);
    EXPECT_EQ(record["durable"]["words"], record["words"]);
    EXPECT_EQ(record["flush_period_s"], 1.0);
    EXPECT_THAT(reliability::RegularFiles(), testing::ElementsAre(logName, recordName));
}

INSTANTIATE_TEST_SUITE_P(, DurableRunEnds,
                         testing::Values(TEndCase{"Stop", TEnding::Stop, "complete"},
                                         TEndCase{"Halt", TEnding::Halt, "complete"},
                                         TEndCase{"WriteFailure", TEnding::WriteFailure, "failed"},
                                         TEndCase{"WithoutWindow", TEnding::WithoutWindow,
                                                  "complete"}),
                         [](const auto& info) { return std::string(info.param.Name); });

class DurableRun : public testsupport::TempDirectoryTest {};

// While the run goes, the journal holds each confirmed marker and how far the log is durable:
// what --finish reads after a crash.
TEST_F(DurableRun, TheJournalHoldsEachConfirmedMarkerWhileTheRunGoes) {
    TRunHarness harness;
    ASSERT_TRUE(harness.Go(TRunSetup{}));
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(8));
    const std::string logName = *harness.Run.LiveLogFileName();
    ASSERT_TRUE(harness.Run.AddMarker("first"));
    ASSERT_TRUE(harness.Run.AddMarker("second"));
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Run.MarkersDurable() == 2; }));

    const logging::TRunJournal journal = logging::ReadRunJournal(logging::RunJournalName(logName));
    EXPECT_TRUE(journal.Error.empty()) << journal.Error;
    EXPECT_EQ(journal.LogFile, logName);
    EXPECT_EQ(journal.FlushSeconds, 1.0);
    EXPECT_EQ(journal.PieceBytes, 16u << 20);
    ASSERT_EQ(journal.Markers.size(), 2u);
    EXPECT_EQ(journal.Markers[0].Text, "first");
    EXPECT_EQ(journal.Markers[1].Text, "second");
    ASSERT_TRUE(journal.Durable);
    EXPECT_LE(journal.Durable->Bytes, harness.Run.LiveCounters()->BytesWritten.load());
    EXPECT_EQ(journal.Durable->Words * 4, journal.Durable->Bytes);
    harness.Stop();
}

// The writer appends to the log's last page; a writeback that took that page would make it wait
// for the device. Raw transfers are 7.5 pages, so every other one ends mid-page.
TEST_F(DurableRun, WritebackTakesWholePagesOneAfterAnother) {
    TFileCallLog log;
    TRunHarness harness;
    ASSERT_TRUE(harness.Go(TRunSetup{}));
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Run.LiveLogFileName() != nullptr; }));
    const std::string logName = *harness.Run.LiveLogFileName();
    const auto writebacks = [&] {
        std::vector<logging::TFileRange> ranges;
        for (const TCall& call : log.Calls())
            if (call.Call == TFileCall::WritebackStart && call.Path == logName)
                ranges.push_back(call.Range);
        return ranges;
    };
    ASSERT_TRUE(harness.PumpUntil([&] { return writebacks().size() >= 6; }));
    const std::vector<logging::TFileRange> ranges = writebacks();
    uint64_t end = 0;
    for (const logging::TFileRange& range : ranges) {
        EXPECT_EQ(range.Offset, end);
        EXPECT_GT(range.Bytes, 0u);
        EXPECT_EQ((range.Offset + range.Bytes) % 4096, 0u) << range.Offset + range.Bytes;
        end = range.Offset + range.Bytes;
    }
    harness.Stop();
}

// A period of 0 (for measurements) leaves the log to the kernel until the run ends.
TEST_F(DurableRun, WithoutAFlushPeriodTheLogIsFlushedOnlyAtTheEnd) {
    TFileCallLog log;
    TRunHarness harness;
    harness.Run.FlushPeriod = std::chrono::nanoseconds(0);
    ASSERT_TRUE(harness.Go(TRunSetup{}));
    ASSERT_TRUE(harness.PumpUntil([&] { return harness.Run.LiveLogFileName() != nullptr; }));
    const std::string logName = *harness.Run.LiveLogFileName();
    // 40 transfers take 0.3 s, many times the shortest period a flusher takes otherwise.
    ASSERT_TRUE(harness.PumpUntilReadsCompleted(40));
    const std::vector<TCall> during = log.Calls();
    EXPECT_FALSE(Last(during, TFileCall::WritebackStart, logName));
    EXPECT_FALSE(Last(during, TFileCall::DataSync, logName));
    harness.Stop();
    EXPECT_TRUE(Last(log.Calls(), TFileCall::DataSync, logName));
}

} // namespace
