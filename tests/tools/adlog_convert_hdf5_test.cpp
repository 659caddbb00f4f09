// adlog-convert hdf5, run as a user would, its file read back with the HDF5 library.

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/sim_log.h"
#include "tests/tools/tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::ListDirectory;
using testsupport::WriteFileBytes;
using tooltest::RunTool;
using tooltest::TSimRun;
using tooltest::TToolRun;

struct THdf5Content {
    bool Opened = false;
    hsize_t Rows = 0;
    hsize_t Columns = 0;
    std::vector<int16_t> Data;
    std::vector<int64_t> Gaps; // pairs
    std::map<std::string, double> Numbers;
    std::map<std::string, std::string> Texts;
    std::vector<uint32_t> Channels;
    std::vector<int64_t> MarkerRows; // each marker's "sweep": the row of data it lies before
};

std::vector<hsize_t> Dimensions(hid_t dataset) {
    hid_t space = H5Dget_space(dataset);
    std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    H5Sclose(space);
    return dims;
}

THdf5Content ReadHdf5(const std::string& path) {
    THdf5Content content;
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0)
        return content;
    content.Opened = true;
    hid_t data = H5Dopen2(file, "data", H5P_DEFAULT);
    std::vector<hsize_t> dims = Dimensions(data);
    EXPECT_EQ(dims.size(), 2u);
    content.Rows = dims[0];
    content.Columns = dims[1];
    content.Data.resize(content.Rows * content.Columns);
    if (!content.Data.empty())
        H5Dread(data, H5T_NATIVE_INT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, content.Data.data());
    H5Dclose(data);

    hid_t gaps = H5Dopen2(file, "gaps", H5P_DEFAULT);
    dims = Dimensions(gaps);
    EXPECT_EQ(dims.size(), 2u);
    EXPECT_EQ(dims[1], 2u);
    content.Gaps.resize(dims[0] * 2);
    if (!content.Gaps.empty())
        H5Dread(gaps, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, content.Gaps.data());
    H5Dclose(gaps);

    for (const char* name : {"rate_hz", "range_index", "full_scale_volts", "volts_per_count",
                             "differential", "incomplete_sweeps", "interrupted"}) {
        if (H5Aexists(file, name) <= 0)
            continue;
        hid_t attribute = H5Aopen(file, name, H5P_DEFAULT);
        double value = 0;
        H5Aread(attribute, H5T_NATIVE_DOUBLE, &value);
        content.Numbers[name] = value;
        H5Aclose(attribute);
    }
    for (const char* name : {"started", "source", "adlog_version", "state", "reason"}) {
        if (H5Aexists(file, name) <= 0)
            continue;
        hid_t attribute = H5Aopen(file, name, H5P_DEFAULT);
        hid_t type = H5Aget_type(attribute);
        char* value = nullptr;
        if (H5Tis_variable_str(type) > 0 && H5Aread(attribute, type, &value) >= 0 && value) {
            content.Texts[name] = value;
            H5free_memory(value);
        }
        H5Tclose(type);
        H5Aclose(attribute);
    }
    if (H5Lexists(file, "markers", H5P_DEFAULT) > 0) {
        hid_t markers = H5Dopen2(file, "markers", H5P_DEFAULT);
        hid_t sweep = H5Tcreate(H5T_COMPOUND, sizeof(int64_t));
        H5Tinsert(sweep, "sweep", 0, H5T_NATIVE_INT64);
        content.MarkerRows.resize(Dimensions(markers).at(0));
        if (!content.MarkerRows.empty())
            H5Dread(markers, sweep, H5S_ALL, H5S_ALL, H5P_DEFAULT, content.MarkerRows.data());
        H5Tclose(sweep);
        H5Dclose(markers);
    }
    hid_t channels = H5Aopen(file, "channels", H5P_DEFAULT);
    hid_t space = H5Aget_space(channels);
    content.Channels.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Aread(channels, H5T_NATIVE_UINT32, content.Channels.data());
    H5Sclose(space);
    H5Aclose(channels);
    H5Fclose(file);
    return content;
}

std::vector<uint32_t> BoardStream(const TSimRun& run) {
    boardsim::TStreamSettings stream;
    stream.Channels = run.Channels;
    stream.Differential = run.Differential;
    stream.Range = run.Range;
    std::vector<uint32_t> words(static_cast<std::size_t>(run.Buffers) * run.BufferSize / 4);
    boardsim::GenerateStream(stream, 0, words.data(), words.size());
    return words;
}

using AdlogConvertHdf5Test = testsupport::TempDirectoryTest;

// With 16 channels every buffer holds whole sweeps, so each All-channels row is one sweep.
TEST_F(AdlogConvertHdf5Test, SixteenChannelsGiveTheAllChannelsRows) {
    TSimRun run;
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    const std::string csv = tooltest::LogSimulatedRun(run, logging::lfAllCsv);
    TToolRun conversion = RunTool({"hdf5", raw});
    ASSERT_EQ(conversion.ExitCode, 0) << conversion.Errors;
    EXPECT_EQ(conversion.Errors, "");
    const THdf5Content file = ReadHdf5("20250101_090507 62500 Hz @ 1.h5");
    ASSERT_TRUE(file.Opened);
    ASSERT_EQ(file.Columns, 16u);
    ASSERT_EQ(file.Channels,
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    std::istringstream rows(testsupport::ReadFileBytes(csv));
    std::string line;
    std::getline(rows, line); // header
    hsize_t row = 0;
    while (std::getline(rows, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line.substr(0, line.size() - 1)); // CR
        for (std::string cell; std::getline(fields, cell, ',');)
            cells.push_back(cell);
        ASSERT_EQ(cells.size(), 17u) << line;
        ASSERT_LT(row, file.Rows);
        for (std::size_t column = 0; column < 16; ++column) {
            ASSERT_EQ(std::to_string(file.Data[row * 16 + column]),
                      cells[1 + file.Channels[column]])
                << "row " << row << " column " << column;
        }
        ++row;
    }
    EXPECT_EQ(row, file.Rows);
    EXPECT_EQ(row, static_cast<hsize_t>(run.Buffers) * run.BufferSize / 4 / 16);
}

// 30720-byte buffers end mid-sweep with 14 channels (and hold one sweep and a half of 2 when
// the buffer is 24 bytes): every sweep is still there, in order, its columns in channel-number
// order whatever order the board sends them in. 300 buffers take three of the tool's reads,
// none of which ends on a sweep or on a chunk of the file.
TEST_F(AdlogConvertHdf5Test, SweepsRunOnAcrossBufferEnds) {
    struct TCase {
        uint32_t Channels;
        uint32_t BufferSize;
        int Buffers;
        bool Differential;
        std::vector<uint32_t> Numbers;
        std::vector<std::size_t> Places; // where each column's channel sits in the board's sweep
    };
    const TCase cases[] = {
        {14,
         30720,
         7,
         false,
         {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14},
         {0, 2, 4, 6, 8, 10, 12, 1, 3, 5, 7, 9, 11, 13}},
        {14,
         30720,
         300,
         false,
         {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14},
         {0, 2, 4, 6, 8, 10, 12, 1, 3, 5, 7, 9, 11, 13}},
        {4, 30720, 2, false, {0, 1, 8, 9}, {0, 2, 1, 3}},
        {2, 24, 50, true, {0, 8}, {0, 1}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Channels);
        TSimRun run;
        run.Channels = test.Channels;
        run.BufferSize = test.BufferSize;
        run.Buffers = test.Buffers;
        run.Differential = test.Differential;
        const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
        TToolRun conversion = RunTool(
            {"--force", "--channels", std::to_string(test.Channels), "hdf5", raw, "out.h5"});
        ASSERT_EQ(conversion.ExitCode, 0) << conversion.Errors;
        const THdf5Content file = ReadHdf5("out.h5");
        const std::vector<uint32_t> words = BoardStream(run);
        ASSERT_EQ(file.Rows, words.size() / test.Channels);
        ASSERT_EQ(file.Columns, test.Channels);
        EXPECT_EQ(file.Channels, test.Numbers);
        for (std::size_t row = 0; row < file.Rows; ++row) {
            for (std::size_t column = 0; column < test.Channels; ++column) {
                const uint32_t word = words[row * test.Channels + test.Places[column]];
                ASSERT_EQ(file.Data[row * test.Channels + column],
                          static_cast<int16_t>(word & 0xFFFF))
                    << "row " << row << ", column " << column;
            }
        }
        EXPECT_EQ(file.Numbers.at("incomplete_sweeps"), words.size() % test.Channels ? 1 : 0);
    }
}

// A run's All-channels and Single-sample CSV logs give the HDF5 file its raw log gives: the
// same rows, gaps, markers and attributes (but the source's name). With 14 channels the logger
// ends a row at each buffer's end in the middle of a sweep, and after a gap in the middle of a
// sweep each row of the buffer is a whole sweep's worth from another place than the first,
// which only the stream's position tells. The gaps lie at the start, in a buffer, across a
// buffer's end and at the end.
TEST_F(AdlogConvertHdf5Test, ATextLogGivesTheFileItsRawLogGives) {
    struct TCase {
        const char* Name;
        uint32_t Channels;
        uint32_t BufferSize;
        int Buffers;
        bool Differential;
        bool Record; // with a run record (channels, markers), else the channels are guessed
    };
    const TCase cases[] = {
        {"16 channels", 16, 30720, 5, false, true},
        {"14 channels", 14, 30720, 5, false, true},
        {"14 channels guessed", 14, 30720, 5, false, false},
        {"4 channels", 4, 30720, 5, false, true},
        {"2 channels in 24-byte buffers", 2, 24, 60, true, true},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TSimRun run;
        run.Channels = test.Channels;
        run.BufferSize = test.BufferSize;
        run.Buffers = test.Buffers;
        run.Differential = test.Differential;
        run.Title = test.Differential ? "20000 Hz @ 1D" : "20000 Hz @ 1";
        // The board's loss as it marks it: a marker pair that counts the samples lost, after
        // which the stream goes on that many samples later (here more than the pair's words,
        // so that a sweep resumes at another place than the words counted would put it).
        const uint64_t bufferWords = test.BufferSize / 4;
        const std::map<uint64_t, uint32_t> lostAt = {
            {0, 10},
            {bufferWords + std::min<uint64_t>(100, bufferWords / 3) / 2 * 2, 34},
            {3 * bufferWords - 2, 6},
            {3 * bufferWords, 8},
            {test.Buffers * bufferWords - 2, 4}};
        boardsim::TStreamSettings stream;
        stream.Channels = test.Channels;
        stream.Differential = test.Differential;
        run.Damage = [stream, lostAt, later = uint64_t{0}](int buffer, uint32_t* words,
                                                           std::size_t count) mutable {
            if (buffer == 0)
                later = 0;
            const uint64_t first = static_cast<uint64_t>(buffer) * count;
            for (std::size_t index = 0; index < count;) {
                if (const auto gap = lostAt.find(first + index); gap != lostAt.end()) {
                    words[index] = words[index + 1] = boardsim::INVALID_WORD_FLAG | gap->second;
                    later += gap->second - 2;
                    index += 2;
                    continue;
                }
                const auto next = lostAt.upper_bound(first + index);
                const std::size_t end =
                    next == lostAt.end()
                        ? count
                        : static_cast<std::size_t>(std::min<uint64_t>(count, next->first - first));
                boardsim::GenerateStream(stream, first + index + later, words + index, end - index);
                index = end;
            }
        };
        const std::string record =
            "{\"schema\":\"adlog-run/1\",\"state\":\"complete\",\"rate_hz\":20000,\"channels\":" +
            std::to_string(test.Channels) + R"(,"markers":[
            {"position":160,"seconds":0.01,"time":"2025-01-01T09:05:07.010+01:00","text":"a"},
            {"position":8000,"seconds":0.4,"time":"2025-01-01T09:05:07.400+01:00","text":"b"}]})";
        std::vector<THdf5Content> files;
        for (uint8_t format : {logging::lfRaw, logging::lfAllCsv, logging::lfSingleCsv}) {
            SCOPED_TRACE(static_cast<int>(format));
            const std::string log = tooltest::LogSimulatedRun(run, format);
            if (format == logging::lfRaw) {
                // The loss is the board's own.
                boardsim::TStreamVerifier verifier(stream);
                const std::string bytes = testsupport::ReadFileBytes(log);
                verifier.Feed(bytes.data(), bytes.size());
                ASSERT_TRUE(verifier.Ok()) << verifier.FirstError();
                ASSERT_EQ(verifier.LostWords(), 62u);
            }
            if (test.Record)
                WriteFileBytes(log + ".json", record);
            const TToolRun conversion = RunTool({"hdf5", log, "out.h5"});
            ASSERT_EQ(conversion.ExitCode, 0) << conversion.Errors;
            EXPECT_EQ(conversion.Errors, "");
            files.push_back(ReadHdf5("out.h5"));
            ASSERT_TRUE(files.back().Opened);
            EXPECT_EQ(files.back().Texts.at("source"), log);
            std::filesystem::remove("out.h5");
            std::filesystem::remove(log + ".json");
        }
        const THdf5Content& raw = files[0];
        ASSERT_EQ(raw.Gaps.size(), 8u);
        EXPECT_EQ(raw.MarkerRows.size(), test.Record ? 2u : 0u);
        for (std::size_t text = 1; text < files.size(); ++text) {
            SCOPED_TRACE(text == 1 ? "all-channels CSV" : "single-sample CSV");
            const THdf5Content& file = files[text];
            EXPECT_EQ(file.Rows, raw.Rows);
            EXPECT_EQ(file.Columns, raw.Columns);
            EXPECT_EQ(file.Channels, raw.Channels);
            EXPECT_TRUE(file.Data == raw.Data);
            EXPECT_EQ(file.Gaps, raw.Gaps);
            EXPECT_EQ(file.MarkerRows, raw.MarkerRows);
            EXPECT_EQ(file.Numbers, raw.Numbers);
            EXPECT_EQ(file.Texts.at("started"), raw.Texts.at("started"));
        }
    }
}

TEST_F(AdlogConvertHdf5Test, SettingsComeFromTheRunRecordElseTheName) {
    TSimRun run;
    run.Channels = 2;
    run.Differential = true;
    run.Range = 3;
    run.Buffers = 2;
    run.Title = "1000 Hz @ 3D";
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);

    // From the name: no channel count there, so it is found from the words.
    ASSERT_EQ(RunTool({"hdf5", raw, "name.h5"}).ExitCode, 0);
    const THdf5Content byName = ReadHdf5("name.h5");
    EXPECT_EQ(byName.Numbers.at("rate_hz"), 1000.0);
    EXPECT_EQ(byName.Numbers.at("range_index"), 3);
    EXPECT_EQ(byName.Numbers.at("full_scale_volts"), 1.25);
    EXPECT_EQ(byName.Numbers.at("volts_per_count"), 1.25 / 32768);
    EXPECT_EQ(byName.Numbers.at("differential"), 1);
    EXPECT_EQ(byName.Channels, (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(byName.Texts.at("started"), "2025-01-01T09:05:07");
    EXPECT_EQ(byName.Texts.at("source"), raw);
    EXPECT_FALSE(byName.Texts.at("adlog_version").empty());

    // The record wins over the name.
    WriteFileBytes(raw + ".json", R"({"schema":"adlog-run/1","log_format":{"code":1,"name":"Raw"},
        "range":{"index":2,"text":"±2.5V","full_scale_volts":2.5},"differential":false,
        "channels":2,"rate_hz":500.5,"started":"2025-01-01T09:05:07.250+01:00"})");
    ASSERT_EQ(RunTool({"hdf5", raw, "record.h5"}).ExitCode, 0);
    const THdf5Content byRecord = ReadHdf5("record.h5");
    EXPECT_EQ(byRecord.Numbers.at("rate_hz"), 500.5);
    EXPECT_EQ(byRecord.Numbers.at("range_index"), 2);
    EXPECT_EQ(byRecord.Numbers.at("volts_per_count"), 2.5 / 32768);
    EXPECT_EQ(byRecord.Numbers.at("differential"), 0);
    EXPECT_EQ(byRecord.Texts.at("started"), "2025-01-01T09:05:07.250+01:00");
    EXPECT_EQ(byRecord.Rows, 2u * 30720 / 4 / 2);
}

// The board's loss marking inside a 16-channel run: a gap at the start, a gap mid-sweep in
// buffer 1, a gap that runs across the end of buffer 2 into buffer 3, and one at the very end
// of the log. Each gap row holds the row after it and the board's sweeps that have no row: a
// sweep cut by the gap counts as lost as much as one lost whole.
TEST_F(AdlogConvertHdf5Test, GapRowsHoldTheSweepsLostSoEachRowKnowsItsSweep) {
    TSimRun run;
    run.Buffers = 5;
    run.Damage = [](int buffer, uint32_t* words, std::size_t count) {
        auto mark = [&](std::size_t first, std::size_t length) {
            for (std::size_t index = first; index < first + length; ++index)
                words[index] = boardsim::INVALID_WORD_FLAG | 2;
        };
        if (buffer == 0)
            mark(0, 2); // the first two words of sweep 0
        if (buffer == 1)
            mark(100, 2); // places 4 and 5 of sweep 486 of the run (7680 / 16 = 480 per buffer)
        if (buffer == 2)
            mark(count - 4, 4); // the end of sweep 1439
        if (buffer == 3)
            mark(0, 16); // all of sweep 1440
        if (buffer == 4)
            mark(count - 2, 2); // the end of sweep 2399, the last
    };
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    // Markers behind the gaps: before word 160 (9 whole sweeps after the first, cut one), 8000
    // and 32000 (each behind more gaps' cut and lost sweeps than word / 16 counts).
    WriteFileBytes(raw + ".json", R"({"schema":"adlog-run/1","channels":16,"markers":[
        {"position":160,"seconds":0.01,"time":"2025-01-01T09:05:07.010+01:00","text":"a"},
        {"position":8000,"seconds":0.5,"time":"2025-01-01T09:05:07.500+01:00","text":"b"},
        {"position":32000,"seconds":2,"time":"2025-01-01T09:05:09.000+01:00","text":"c"}]})");
    ASSERT_EQ(RunTool({"hdf5", raw, "out.h5"}).ExitCode, 0);
    const THdf5Content file = ReadHdf5("out.h5");
    EXPECT_EQ(file.MarkerRows, (std::vector<int64_t>{9, 498, 1996}));
    EXPECT_EQ(file.Rows, 5u * 480 - 5);
    EXPECT_EQ(file.Gaps, (std::vector<int64_t>{0, 1, 485, 1, 1437, 2, 2395, 1}));
    // The gaps at the start and the end leave one run of words that make no sweep, the first
    // gap in buffer 1 two (one on each side), the one across buffers one.
    EXPECT_EQ(file.Numbers.at("incomplete_sweeps"), 5);

    // Rows on each side of each gap: the board's sweep of the row, and the values of channels 3
    // and 9 the board made in it (channel 9 is the fourth value the board sends).
    ASSERT_EQ(file.Columns, 16u);
    ASSERT_EQ(file.Channels,
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    ASSERT_EQ(file.Data.size(), file.Rows * 16);
    struct TRow {
        std::size_t Row;
        uint64_t Sweep;
        int16_t Channel3;
        int16_t Channel9;
    };
    const TRow rows[] = {
        {0, 1, 4758, 1068},       {484, 485, -2296, 5686},  {485, 487, -2401, 5751},
        {1436, 1438, 1355, 1287}, {1437, 1441, 1186, 1060}, {2394, 2398, 4620, -2761},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Row);
        // The sweep rebuilt as the reading guide does: the row plus the sweeps lost in every
        // gap at or before it.
        uint64_t sweep = row.Row;
        for (std::size_t gap = 0; gap < file.Gaps.size(); gap += 2) {
            if (static_cast<std::size_t>(file.Gaps[gap]) <= row.Row)
                sweep += static_cast<uint64_t>(file.Gaps[gap + 1]);
        }
        EXPECT_EQ(sweep, row.Sweep);
        EXPECT_EQ(file.Data[row.Row * 16 + 3], row.Channel3);
        EXPECT_EQ(file.Data[row.Row * 16 + 9], row.Channel9);
    }
}

// How the run ended goes into the file: the record's state and reason, and whether the run was
// interrupted (its record left "recording" with no program writing the log, or completed from
// the log afterwards by adlog-info --finish).
TEST_F(AdlogConvertHdf5Test, TheFileSaysHowTheRunEnded) {
    TSimRun run;
    run.Buffers = 1;
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    const std::string interrupted = "The run was interrupted before it completed this record; "
                                    "completed from the log by adlog-info --finish.";
    struct TCase {
        const char* Name;
        const char* State; // none: no record
        std::string Reason;
        bool WriterHolds; // a program holds the log's write lock, as the logger does
        std::optional<double> Interrupted;
    };
    const TCase cases[] = {
        {"no record", nullptr, "", false, std::nullopt},
        {"complete", "complete", "", false, 0},
        {"failed", "failed", "Cannot write to the log: No space left on device.", false, 0},
        {"finished after it died", "failed", interrupted, false, 1},
        {"left recording", "recording", "", false, 1},
        {"still recording", "recording", "", true, 0},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::filesystem::remove(raw + ".json");
        if (test.State) {
            std::string record =
                std::string(R"({"schema":"adlog-run/1","channels":16,"state":")") + test.State +
                "\",\"reason\":" + (test.Reason.empty() ? "null" : "\"" + test.Reason + "\"") + "}";
            WriteFileBytes(raw + ".json", record);
        }
        const int writer = ::open(raw.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        if (test.WriterHolds)
            ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        const TToolRun conversion = RunTool({"hdf5", raw, "out.h5"});
        ::close(writer);
        ASSERT_EQ(conversion.ExitCode, 0) << conversion.Errors;
        THdf5Content file = ReadHdf5("out.h5");
        std::filesystem::remove("out.h5");
        EXPECT_EQ(file.Texts.count("state") ? file.Texts.at("state") : "(none)",
                  test.State ? test.State : "(none)");
        EXPECT_EQ(file.Texts.count("reason") ? file.Texts.at("reason") : "", test.Reason);
        EXPECT_EQ(file.Numbers.count("interrupted") ? std::optional(file.Numbers.at("interrupted"))
                                                    : std::nullopt,
                  test.Interrupted);
    }
}

// A write that fails (here past the file size limit) ends the conversion with the reason and
// leaves no output, whether it fails in the middle or in the last writes at the end.
TEST_F(AdlogConvertHdf5Test, AFailedWriteLeavesNothing) {
    for (const int buffers : {2, 70}) {
        SCOPED_TRACE(buffers);
        TSimRun run;
        run.Buffers = buffers;
        const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
        const TToolRun conversion = tooltest::RunToolWithFileLimit({"hdf5", raw, "out.h5"});
        EXPECT_EQ(conversion.ExitCode, 1);
        EXPECT_EQ(conversion.Errors, "adlog-convert: cannot write 'out.h5': File too large\n");
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{raw}));
        std::filesystem::remove(raw);
    }
}

// Told the wrong channel count, the export finds few whole sweeps and says so.
TEST_F(AdlogConvertHdf5Test, WarnsWhenTheWordsDoNotFallIntoSweeps) {
    TSimRun run;
    run.Channels = 14;
    run.Buffers = 1;
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    TToolRun right = RunTool({"hdf5", raw, "right.h5"});
    EXPECT_EQ(right.ExitCode, 0);
    EXPECT_EQ(right.Errors, "");
    TToolRun wrong = RunTool({"--channels", "16", "hdf5", raw, "wrong.h5"});
    EXPECT_EQ(wrong.ExitCode, 0);
    EXPECT_NE(wrong.Errors.find("is the channel count right (--channels)?"), std::string::npos)
        << wrong.Errors;
    // The rows of a CSV log are no stretches of a 16-channel stream either.
    const std::string csv = tooltest::LogSimulatedRun(run, logging::lfAllCsv);
    TToolRun wrongCsv = RunTool({"--channels=16", "hdf5", csv, "wrong-csv.h5"});
    EXPECT_EQ(wrongCsv.ExitCode, 0);
    EXPECT_NE(wrongCsv.Errors.find("is the channel count right (--channels)?"), std::string::npos)
        << wrongCsv.Errors;
}

// A CSV log cut off in its last line, or with a line of the wrong shape past the start the
// check reads, converts its whole lines and says what it left out.
TEST_F(AdlogConvertHdf5Test, ADamagedCsvLogConvertsItsWholeLines) {
    TSimRun run;
    run.Buffers = 4; // 1920 rows, past the 64 KiB the check reads
    const std::string csv = tooltest::LogSimulatedRun(run, logging::lfAllCsv);
    const std::string text = testsupport::ReadFileBytes(csv);
    // Line 1501 (1 = the header) is row 1499.
    std::size_t lineStart = 0;
    for (int line = 1; line < 1501; ++line)
        lineStart = text.find('\n', lineStart) + 1;
    const std::size_t lineEnd = text.find('\n', lineStart) + 1;
    struct TCase {
        const char* Name;
        std::string Bytes;
        uint64_t Rows;
        std::string Errors;
    };
    const TCase cases[] = {
        {"cut off", text + "1920,-12,3", 1920,
         "adlog-convert: warning: 'damaged All.csv' is a damaged log: 10 bytes after its last "
         "whole line; the lines before them are converted\n"},
        {"a bad line",
         text.substr(0, lineStart) + "1499,hello\r\n" + text.substr(lineEnd) + "x\r\n", 1919,
         "adlog-convert: warning: 'damaged All.csv' is a damaged log: line 1501 is not an "
         "all-channels CSV line (and 1 more such line); the lines of the wrong shape are left "
         "out\n"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        WriteFileBytes("damaged All.csv", test.Bytes);
        const TToolRun conversion = RunTool({"--replace", "hdf5", "damaged All.csv"});
        EXPECT_EQ(conversion.ExitCode, 0);
        EXPECT_EQ(conversion.Errors, test.Errors);
        EXPECT_EQ(ReadHdf5("damaged.h5").Rows, test.Rows);
    }
}

TEST_F(AdlogConvertHdf5Test, EmptyLogGivesEmptyDatasets) {
    WriteFileBytes("empty Raw.bin", "");
    // An empty input is refused unless forced.
    TToolRun conversion = RunTool({"--force", "hdf5", "empty Raw.bin"});
    ASSERT_EQ(conversion.ExitCode, 0) << conversion.Errors;
    const THdf5Content file = ReadHdf5("empty.h5");
    ASSERT_TRUE(file.Opened);
    EXPECT_EQ(file.Rows, 0u);
    EXPECT_EQ(file.Columns, 16u);
    EXPECT_TRUE(file.Gaps.empty());
    EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"empty Raw.bin", "empty.h5"}));
}

// The HDF5 file is written through a file of its own even when the output is a stream.
TEST_F(AdlogConvertHdf5Test, DashWritesTheFileToStandardOutput) {
    TSimRun run;
    run.Buffers = 2;
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    TToolRun toStream = RunTool({"hdf5", raw, "-"});
    ASSERT_EQ(toStream.ExitCode, 0) << toStream.Errors;
    ASSERT_EQ(RunTool({"hdf5", raw, "file.h5"}).ExitCode, 0);
    WriteFileBytes("stream.h5", toStream.Output);
    const THdf5Content fromStream = ReadHdf5("stream.h5");
    ASSERT_TRUE(fromStream.Opened);
    EXPECT_EQ(fromStream.Data, ReadHdf5("file.h5").Data);
    EXPECT_EQ(fromStream.Rows, 2u * 480);
}

} // namespace
