// adlog-info, run as a user would, on logs of the simulated board in every format.

#include "boardsim/boardsim_control.h"
#include "logging/log_format.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/sim_log.h"
#include "tests/tools/tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::WriteFileBytes;
using tooltest::TSimRun;
using tooltest::TToolRun;

TToolRun RunInfo(const std::vector<std::string>& arguments) {
    return tooltest::RunProgram(ADLOG_INFO_PATH, arguments);
}

// Held mutable by the tests: a key the tool left out then reads as null, and the comparison
// fails with a message (the const operator[] of a missing key reads past the object).
json InfoJson(const std::string& file, int& exitCode) {
    TToolRun run = RunInfo({"--json", file});
    exitCode = run.ExitCode;
    json parsed = json::parse(run.Output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.Output;
    return parsed;
}

// Two gaps as the board marks them: one in buffer 1 and one across the end of buffer 2.
TSimRun RunWithGaps() {
    TSimRun run;
    run.Channels = 14;
    run.Buffers = 4;
    run.Title = "20000 Hz @ 1";
    run.Damage = [](int buffer, uint32_t* words, std::size_t count) {
        if (buffer == 1)
            words[10] = words[11] = boardsim::INVALID_WORD_FLAG | 2;
        if (buffer == 2)
            words[count - 2] = words[count - 1] = boardsim::INVALID_WORD_FLAG | 4;
        if (buffer == 3)
            words[0] = words[1] = boardsim::INVALID_WORD_FLAG | 4;
    };
    return run;
}

// What a finished run's record says about its log, as the logger writes it.
std::string RecordFor(const std::string& log, uint64_t words, uint64_t invalidWords,
                      uint64_t gaps) {
    json record = {{"schema", "adlog-run/1"},
                   {"log_file", log},
                   {"log_format", {{"code", 1}, {"name", "Raw"}}},
                   {"range", {{"index", 1}, {"text", "±5V"}, {"full_scale_volts", 5.0}}},
                   {"differential", false},
                   {"channels", 14},
                   {"rate_hz", 20000.0},
                   {"started", "2025-01-01T09:05:07.000+00:00"},
                   {"state", "complete"},
                   {"words", words},
                   {"invalid_words", invalidWords},
                   {"gaps", gaps},
                   {"bytes", std::filesystem::file_size(log)}};
    return record.dump();
}

using AdlogInfoTest = testsupport::TempDirectoryTest;

// Every format of one run tells the same words, invalid words and gaps.
TEST_F(AdlogInfoTest, EveryFormatOfARunTellsTheSameFigures) {
    const TSimRun run = RunWithGaps();
    const uint64_t words = 4 * 30720 / 4;
    for (uint8_t format :
         {logging::lfRaw, logging::lfSingleCsv, logging::lfAllCsv, logging::lfClearAllText}) {
        SCOPED_TRACE(static_cast<int>(format));
        const std::string log = tooltest::LogSimulatedRun(run, format);
        int exitCode = -1;
        json info = InfoJson(log, exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(info["is_log"], true);
        EXPECT_EQ(info["log_format"]["code"], format);
        EXPECT_EQ(info["words"], words);
        EXPECT_EQ(info["invalid_words"], 6);
        EXPECT_EQ(info["gaps"], 2);
        // Samples lost, from the markers' counts (a pair of 2, then two pairs of 4: 2 + 8);
        // the clear text drops the counts and gives the marker words as a lower bound.
        const bool counted = format != logging::lfClearAllText;
        EXPECT_EQ(info["lost_words"], counted ? 10 : 6);
        EXPECT_EQ(info["lost_words_lower_bound"], !counted);
        EXPECT_EQ(info["rate_hz"], 20000.0);
        EXPECT_EQ(info["settings_from"], "name");
        EXPECT_EQ(info["bytes"], std::filesystem::file_size(log));
        if (format == logging::lfRaw) {
            EXPECT_EQ(info["channels"], 14);
            EXPECT_EQ(info["first_gap_words"], (std::vector<uint64_t>{7690, 23038}));
            // The samples' time, the 10 lost included and the 6 marker words not: no record
            // tells the run's duration.
            EXPECT_EQ(info["span_s"], (30720.0 - 6 + 10) / (20000.0 * 14));
            EXPECT_EQ(info["duration_s"], nullptr);
        }
    }
}

// duration_s is the record's (the run's length by its clock, which runs from Go to Stop and
// so is longer than the samples'); span_s the time the log's samples cover.
TEST_F(AdlogInfoTest, TheDurationIsTheRecordsAndTheSpanTheSamples) {
    const std::string log = tooltest::LogSimulatedRun(RunWithGaps(), logging::lfRaw);
    json record = json::parse(RecordFor(log, 4 * 30720 / 4, 6, 2));
    record["duration_s"] = 0.125;
    WriteFileBytes(log + ".json", record.dump());
    int exitCode = -1;
    json info = InfoJson(log, exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(info["duration_s"], 0.125);
    EXPECT_EQ(info["span_s"], (30720.0 - 6 + 10) / (20000.0 * 14));
    const TToolRun human = RunInfo({log});
    EXPECT_NE(human.Output.find("\n  duration:       0.125 s (the run record)\n  span:           "
                                "0.1097285714 s of samples (those lost in gaps included)\n"),
              std::string::npos)
        << human.Output;
}

// A folder stands for the logs in it, in the order of their names; what is no log by its name
// (a record, an HDF5 file, notes, a hidden file) is passed over, and a folder without a log
// says so.
TEST_F(AdlogInfoTest, AFolderStandsForTheLogsInIt) {
    std::filesystem::create_directory("runs");
    std::filesystem::create_directory("empty");
    TSimRun run = RunWithGaps();
    run.Buffers = 1;
    run.Title = "20000 Hz @ 1";
    // Made in neither the order of their names nor its reverse, and enough of them that the
    // folder is unlikely to list them in order by itself.
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    std::filesystem::rename(raw, "runs/" + raw);
    const std::string csv = tooltest::LogSimulatedRun(run, logging::lfAllCsv);
    std::filesystem::rename(csv, "runs/" + csv);
    for (const char* title : {"20000 Hz @ 4", "20000 Hz @ 2", "20000 Hz @ 3"}) {
        run.Title = title;
        const std::string later = tooltest::LogSimulatedRun(run, logging::lfRaw);
        std::filesystem::rename(later, "runs/" + later);
    }
    json record = json::parse(RecordFor("runs/" + raw, 30720 / 4, 0, 0));
    record["log_file"] = raw;
    WriteFileBytes("runs/" + raw + ".json", record.dump());
    WriteFileBytes("runs/notes.txt", "calibration on Tuesday\n");
    WriteFileBytes("runs/a.h5", "\x89HDF\r\n\x1a\n");
    WriteFileBytes("runs/.hidden Raw.bin", "");
    std::filesystem::create_directory("runs/sub Raw.bin");

    TToolRun run1 = RunInfo({"--json", "runs"});
    EXPECT_EQ(run1.ExitCode, 0) << run1.Errors;
    EXPECT_EQ(run1.Errors, "");
    std::vector<std::string> files;
    std::istringstream lines(run1.Output);
    for (std::string line; std::getline(lines, line);)
        files.push_back(json::parse(line)["file"]);
    EXPECT_EQ(files, (std::vector<std::string>{"runs/20250101_090507 20000 Hz @ 1 All.csv",
                                               "runs/20250101_090507 20000 Hz @ 1 Raw.bin",
                                               "runs/20250101_090507 20000 Hz @ 2 Raw.bin",
                                               "runs/20250101_090507 20000 Hz @ 3 Raw.bin",
                                               "runs/20250101_090507 20000 Hz @ 4 Raw.bin"}));

    // "runs/" names the same logs; a folder beside them adds its own.
    TToolRun withEmpty = RunInfo({"runs/", "empty"});
    EXPECT_EQ(withEmpty.ExitCode, 1);
    EXPECT_EQ(withEmpty.Errors, "adlog-info: no log in 'empty'\n");
    EXPECT_EQ(withEmpty.Output.rfind("runs/20250101_090507 20000 Hz @ 1 All.csv\n", 0), 0u)
        << withEmpty.Output;
}

TEST_F(AdlogInfoTest, ChecksTheLogAgainstItsRunRecord) {
    const std::string log = tooltest::LogSimulatedRun(RunWithGaps(), logging::lfRaw);
    const uint64_t words = 4 * 30720 / 4;
    const std::string recording =
        json{{"schema", "adlog-run/1"}, {"state", "recording"}, {"words", 0}}.dump();
    struct TCase {
        const char* Name;
        std::string Record;
        bool WriterHolds; // a program holds the log's write lock, as the logger does
        const char* Verdict;
        int ExitCode;
        std::vector<std::string> Differences;
        std::string Tail = ""; // appended to the log for the case: a damaged end
    };
    const std::uintmax_t logBytes = std::filesystem::file_size(log);
    const TCase cases[] = {
        {"agrees", RecordFor(log, words, 6, 2), false, "healthy", 0, {}},
        {"words and gaps differ",
         RecordFor(log, words + 2, 6, 1),
         false,
         "disagrees with its record",
         1,
         {"words", "gaps"}},
        {"not a record", "{\"hello\": 1}", false, "disagrees with its record", 1, {}},
        // Damage is the worse news: a log both damaged and at odds with its record is called
        // damaged, its differences still listed.
        {"damaged and at odds",
         RecordFor(log, words + 2, 6, 1),
         false,
         "damaged",
         1,
         {"words", "gaps", "bytes"},
         "\x01"},
        {"still recording", recording, true, "recording", 0, {}},
        // Nobody writes the log, yet its record says "recording": the run died.
        {"left recording", recording, false, "interrupted", 1, {}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        WriteFileBytes(log + ".json", test.Record);
        const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        if (test.WriterHolds) {
            ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        }
        ASSERT_EQ(::write(writer, test.Tail.data(), test.Tail.size()),
                  static_cast<ssize_t>(test.Tail.size()));
        int exitCode = -1;
        json info = InfoJson(log, exitCode);
        std::filesystem::resize_file(log, logBytes);
        ::close(writer);
        EXPECT_EQ(info["verdict"], test.Verdict);
        EXPECT_EQ(exitCode, test.ExitCode);
        EXPECT_EQ(info["record"]["present"], true);
        std::vector<std::string> differences;
        for (json& difference : info["record"]["differences"])
            differences.push_back(difference["key"]);
        EXPECT_EQ(differences, test.Differences);
    }
    // A FIFO in the record's place has no writer: the tool says so instead of waiting for one.
    std::filesystem::remove(log + ".json");
    ASSERT_EQ(::mkfifo((log + ".json").c_str(), 0600), 0);
    int fifoExitCode = -1;
    json fifo = InfoJson(log, fifoExitCode);
    EXPECT_EQ(fifoExitCode, 1);
    EXPECT_EQ(fifo["record"]["present"], true);
    EXPECT_EQ(fifo["record"]["error"], "not a regular file");
    std::filesystem::remove(log + ".json");

    // The record's settings are used over the name's.
    WriteFileBytes(log + ".json", RecordFor(log, words, 6, 2));
    TToolRun human = RunInfo({log});
    EXPECT_EQ(human.ExitCode, 0);
    EXPECT_NE(human.Output.find("settings from:  the run record"), std::string::npos)
        << human.Output;
    EXPECT_NE(human.Output.find("run record:     state complete, agrees with the file"),
              std::string::npos)
        << human.Output;
    EXPECT_NE(human.Output.find("gaps:           2 (at words 7690, 23038)"), std::string::npos);
}

// --finish completes the record of a run that died while it recorded, from its log, and leaves
// every other record as it is.
TEST_F(AdlogInfoTest, FinishCompletesOnlyTheRecordOfAnInterruptedRun) {
    const std::string log = tooltest::LogSimulatedRun(RunWithGaps(), logging::lfRaw);
    const std::string leftRecording = json{
        {"schema", "adlog-run/1"}, {"state", "recording"}, {"reason", nullptr}, {"log_file", log},
        {"channels", 14},          {"rate_hz", 20000.0},   {"words", 0},        {"gaps", 0},
        {"end", nullptr}}.dump();
    struct TCase {
        const char* Name;
        std::string Record; // none when empty
        bool WriterHolds;
        int ExitCode;
        const char* Said; // on standard error when refused
    };
    const TCase cases[] = {
        {"left recording", leftRecording, false, 0, ""},
        {"still recording", leftRecording, true, 1, "is still being written by its run"},
        {"complete", RecordFor(log, 30720, 6, 2), false, 1, "is already complete"},
        {"unreadable", "{\"schema\":", false, 1, "cannot be read: not a JSON object"},
        {"none", "", false, 1, "has no run record to finish"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::filesystem::remove(log + ".json");
        if (!test.Record.empty())
            WriteFileBytes(log + ".json", test.Record);
        // What a run that died before its first flush leaves beside its log: an empty journal and
        // the room its record kept.
        const std::string journal = "." + log + ".journal";
        const std::string room = "." + log + ".json.AbC123";
        WriteFileBytes(journal, "");
        WriteFileBytes(room, std::string(4096, '\0'));
        const int writer = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        if (test.WriterHolds) {
            ASSERT_EQ(::flock(writer, LOCK_EX), 0);
        }
        const TToolRun run = RunInfo({"--finish", log});
        ::close(writer);
        EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Errors;
        EXPECT_NE(run.Errors.find(test.Said), std::string::npos) << run.Errors;
        if (test.ExitCode != 0) {
            // Left exactly as it was.
            EXPECT_TRUE(std::filesystem::exists(journal));
            std::filesystem::remove(journal);
            std::filesystem::remove(room);
            EXPECT_EQ(std::filesystem::exists(log + ".json"), !test.Record.empty());
            if (!test.Record.empty()) {
                EXPECT_EQ(testsupport::ReadFileBytes(log + ".json"), test.Record);
            }
            continue;
        }
        json record = json::parse(testsupport::ReadFileBytes(log + ".json"));
        EXPECT_EQ(record["state"], "failed");
        EXPECT_EQ(record["reason"],
                  "The run was interrupted before it completed this record; completed from the "
                  "log by adlog-info --finish.");
        EXPECT_EQ(record["log_file"], log); // what the record held stays
        EXPECT_EQ(record["words"], 30720);
        EXPECT_EQ(record["invalid_words"], 6);
        EXPECT_EQ(record["gaps"], 2);
        EXPECT_EQ(record["lost_words"], 10);
        EXPECT_EQ(record["bytes"], 122880);
        EXPECT_EQ(record["end"]["line"], "Interrupted: the program ended without ending the run.");
        EXPECT_TRUE(record["ended"].is_string());
        EXPECT_TRUE(record["realtime"].is_null());
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_FALSE(std::filesystem::exists(room));
        // The folder tells the truth again: the record agrees with its log.
        int exitCode = -1;
        json info = InfoJson(log, exitCode);
        EXPECT_EQ(info["verdict"], "healthy");
        EXPECT_EQ(info["record"]["state"], "failed");
        EXPECT_EQ(exitCode, 0);
    }
}

// Names, reasons and marker texts come from the files: control characters in them are shown as
// escapes, bytes that are not UTF-8 do not stop the JSON, and a FIFO is told without a wait.
TEST_F(AdlogInfoTest, WhatFilesHoldIsShownSafely) {
    TSimRun run;
    run.Buffers = 1;
    const std::string log = tooltest::LogSimulatedRun(run, logging::lfRaw);
    const std::string odd = "odd\x1b[2J\xff name Raw.bin";
    std::filesystem::copy_file(log, odd);
    WriteFileBytes(odd + ".json",
                   R"({"schema":"adlog-run/1","state":"failed","reason":"disk\u0007full",)"
                   R"("markers":[{"position":16,"text":"on\u001b[31m\nred"}]})");
    ASSERT_EQ(::mkfifo("pipe Raw.bin", 0600), 0);
    struct TCase {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode;
        std::string Output; // a part of standard output
    };
    const TCase cases[] = {
        {"name", {odd}, 0, "odd\\x1b[2J\xff name Raw.bin\n"},
        {"reason", {odd}, 0, "state failed (disk\\x07full)"},
        {"marker text", {odd}, 0, ": on\\x1b[31m\\x0ared\n"},
        {"JSON of a name not UTF-8",
         {"--json", odd},
         0,
         "\"file\":\"odd\\u001b[2J\xef\xbf\xbd name"},
        {"FIFO", {"pipe Raw.bin"}, 1, "pipe Raw.bin: not a log (not a regular file: a FIFO)\n"},
        {"FIFO in JSON",
         {"--json", "pipe Raw.bin"},
         1,
         "\"not_log_reason\":\"not a regular file: a FIFO\""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const TToolRun info = RunInfo(test.Arguments);
        EXPECT_EQ(info.ExitCode, test.ExitCode) << info.Errors;
        EXPECT_NE(info.Output.find(test.Output), std::string::npos) << info.Output;
    }
}

// A log past 4 GiB (a sparse file: two sweeps of 2 channels, zero words up to 4 GiB, then a gap
// that lost 4 samples and two sweeps more) is counted in 64 bits.
TEST_F(AdlogInfoTest, ALogPastFourGibibytes) {
    {
        std::ofstream file("sparse Raw.bin", std::ios::binary);
        const uint32_t start[] = {0x00010064, 0x00010065, 0x00010066, 0x00010067};
        file.write(reinterpret_cast<const char*>(start), sizeof start);
        file.seekp(std::streamoff{1} << 32);
        const uint32_t end[] = {0x80000004, 0x80000004, 0x00010064,
                                0x00010065, 0x00010066, 0x00010067};
        file.write(reinterpret_cast<const char*>(end), sizeof end);
        ASSERT_TRUE(file.good());
    }
    int exitCode = -1;
    json info = InfoJson("sparse Raw.bin", exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(info["bytes"], 4294967320u);
    EXPECT_EQ(info["words"], 1073741830u);
    EXPECT_EQ(info["sweeps"], 536870914u);
    EXPECT_EQ(info["invalid_words"], 2);
    EXPECT_EQ(info["gaps"], 1);
    EXPECT_EQ(info["lost_words"], 4);
    EXPECT_EQ(info["first_gap_words"], json::array({1073741824u}));
}

TEST_F(AdlogInfoTest, FilesThatAreNotLogsFail) {
    std::string random;
    uint32_t state = 12345;
    for (int index = 0; index < 4000; ++index) {
        state = state * 1103515245 + 12345;
        random += static_cast<char>(state >> 24);
    }
    WriteFileBytes("random Raw.bin", random);
    WriteFileBytes("notes.txt", "These are notes about the experiment, not a log at all.\n");
    std::filesystem::create_directory("folder");
    for (const char* file : {"random Raw.bin", "notes.txt"}) {
        SCOPED_TRACE(file);
        int exitCode = -1;
        json info = InfoJson(file, exitCode);
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(info["is_log"], false);
        EXPECT_NE(info["not_log_reason"], "");
    }
    // An odd byte count is a damaged log: its whole words are counted, the rest named.
    WriteFileBytes("odd Raw.bin", std::string(4001, '\0'));
    int exitCode = -1;
    json odd = InfoJson("odd Raw.bin", exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(odd["is_log"], true);
    EXPECT_EQ(odd["verdict"], "damaged");
    EXPECT_EQ(odd["words"], 1000);
    EXPECT_EQ(odd["damage"], "the last byte is not a whole word");
    for (const char* file : {"missing Raw.bin", "folder"}) {
        SCOPED_TRACE(file);
        TToolRun run = RunInfo({file});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_NE(run.Errors.find(file), std::string::npos) << run.Errors;
    }
}

TEST_F(AdlogInfoTest, OneObjectPerFileAndTheWorstExitStatus) {
    TSimRun run;
    run.Buffers = 1;
    const std::string log = tooltest::LogSimulatedRun(run, logging::lfRaw);
    WriteFileBytes("empty Raw.bin", "");
    WriteFileBytes("bad Raw.bin", "xyz");
    // What lies beside logs in their folder is passed over with a line of its own.
    WriteFileBytes("a Raw.bin.json",
                   R"({"schema":"adlog-run/1","log_file":"a Raw.bin","state":"failed",)"
                   R"("reason":"disk full"})");
    WriteFileBytes("a.h5", std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, '\0'));
    TToolRun all =
        RunInfo({"--json", log, "empty Raw.bin", "bad Raw.bin", "a Raw.bin.json", "a.h5"});
    EXPECT_EQ(all.ExitCode, 1);
    std::vector<json> objects;
    std::size_t start = 0;
    for (std::size_t end; (end = all.Output.find('\n', start)) != std::string::npos;
         start = end + 1)
        objects.push_back(json::parse(all.Output.substr(start, end - start)));
    ASSERT_EQ(objects.size(), 5u);
    EXPECT_EQ(objects[0]["ok"], true);
    EXPECT_EQ(objects[1]["ok"], false);
    EXPECT_EQ(objects[1]["verdict"], "empty");
    EXPECT_EQ(objects[2]["ok"], false);
    EXPECT_EQ(objects[3]["ok"], true);
    EXPECT_EQ(objects[3]["what"], "the run record of 'a Raw.bin', state failed (disk full)");
    EXPECT_EQ(objects[4]["ok"], true);
    EXPECT_EQ(objects[4]["verdict"], "not a log file");
    TToolRun companions = RunInfo({"a Raw.bin.json", "a.h5"});
    EXPECT_EQ(companions.ExitCode, 0) << companions.Output;
}

TEST_F(AdlogInfoTest, HelpVersionAndUsage) {
    struct TCase {
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* OutputStart;
    };
    const TCase cases[] = {
        {{"--help"}, 0, "Usage: adlog-info [--json] FILE|FOLDER...\n"},
        {{"--version"}, 0, "adlog-info "},
        {{}, 2, ""},
        {{"--fast", "x"}, 2, ""},
    };
    for (const TCase& test : cases) {
        TToolRun run = RunInfo(test.Arguments);
        EXPECT_EQ(run.ExitCode, test.ExitCode);
        EXPECT_EQ(run.Output.rfind(test.OutputStart, 0), 0u) << run.Output;
        EXPECT_EQ(run.Errors.empty(), test.ExitCode == 0) << run.Errors;
    }
}

// A record cut short by a crash, or edited by hand into values of the wrong type: the tools
// read the log all the same, with the settings its name gives, and say what is wrong.
TEST_F(AdlogInfoTest, TruncatedOrWronglyTypedRecordLeavesTheLogReadable) {
    const std::string log = tooltest::LogSimulatedRun(RunWithGaps(), logging::lfRaw);
    struct TCase {
        const char* Name;
        std::string Record;
        const char* SettingsFrom;
        json RecordVerdict; // adlog-info's "record" object
    };
    const json notARecord = {{"agrees", nullptr},
                             {"compared", false},
                             {"differences", json::array()},
                             {"error", "not a JSON object"},
                             {"present", true}};
    const TCase cases[] = {
        {"truncated", RecordFor(log, 4 * 30720 / 4, 6, 2).substr(0, 70), "name", notARecord},
        {"empty", "", "name", notARecord},
        {"wrongly typed",
         R"({"schema":"adlog-run/1","state":7,"channels":"14","rate_hz":"fast",)"
         R"("range":{"index":"1","full_scale_volts":"5"},"differential":1,"started":5,)"
         R"("log_format":{"code":"x"},"words":"30720","gaps":"two"})",
         "record",
         {{"agrees", false},
          {"compared", true},
          {"differences", json::array({{{"file", 30720}, {"key", "words"}, {"record", "30720"}},
                                       {{"file", 2}, {"key", "gaps"}, {"record", "two"}}})},
          {"present", true}}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        WriteFileBytes(log + ".json", test.Record);
        int exitCode = -1;
        json info = InfoJson(log, exitCode);
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(info["settings_from"], test.SettingsFrom);
        EXPECT_EQ(info["record"], test.RecordVerdict);
        // The settings the name gives: 20000 Hz, range 1, single-ended; the words tell the
        // channels.
        EXPECT_EQ(info["rate_hz"], 20000.0);
        EXPECT_EQ(info["range"], json({{"full_scale_volts", 5.0}, {"index", 1}, {"text", "±5V"}}));
        EXPECT_EQ(info["differential"], false);
        EXPECT_EQ(info["channels"], 14);
        EXPECT_EQ(info["words"], 30720);
        EXPECT_EQ(info["gaps"], 2);

        TToolRun convert = tooltest::RunTool({"--force", "hdf5", log, "out.h5"});
        EXPECT_EQ(convert.ExitCode, 0) << convert.Errors;
        EXPECT_TRUE(std::filesystem::exists("out.h5"));
    }
}

// The whole file is read: every place where a log is damaged is named, in the log's order, the
// first ten of those further on one by one and the rest counted, then the end.
TEST_F(AdlogInfoTest, NamesEveryDamagedPlaceOfTheWholeFile) {
    TSimRun run;
    run.Buffers = 64; // 16 channels: 491520 words, 30720 sweeps
    const std::string raw = tooltest::LogSimulatedRun(run, logging::lfRaw);
    std::string bytes = testsupport::ReadFileBytes(raw);
    ASSERT_EQ(bytes.size(), 1966080u);
    // 1 MiB of zeros in the middle, as a file system leaves a crashed write: words 131072 to
    // 393215, sweeps 8192 to 24575.
    std::fill(bytes.begin() + (512 << 10), bytes.begin() + (1536 << 10), '\0');
    // Eleven words each taken by the word two places on: the sweep around each is lost.
    for (uint64_t stretch = 0; stretch < 11; ++stretch) {
        const uint64_t word = 400003 + 1000 * stretch;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(4 * (word + 2)), 4,
                    bytes.begin() + static_cast<std::ptrdiff_t>(4 * word));
    }
    // Whole words only: the end the probe reads is sound, and the log is damaged all the same.
    WriteFileBytes("whole words Raw.bin", bytes);
    int wholeExitCode = -1;
    json whole = InfoJson("whole words Raw.bin", wholeExitCode);
    EXPECT_EQ(wholeExitCode, 1);
    EXPECT_EQ(whole["verdict"], "damaged");
    EXPECT_EQ(whole["damage"],
              "words 131072 to 393215 are not in the board's channel order (12 such stretches)");
    EXPECT_NE(RunInfo({"whole words Raw.bin"})
                  .Output.find("  damaged:        words 131072 to 393215 are not in the board's "
                               "channel order (12 such stretches); the sweeps around it are "
                               "counted\n"),
              std::string::npos);
    bytes += "\x01\x02";
    WriteFileBytes(raw, bytes);

    const TToolRun human = RunInfo({raw});
    EXPECT_EQ(human.ExitCode, 1);
    const std::vector<std::string> lines = {
        "  damaged:        the last 2 bytes are not a whole word; what comes before it is counted\n"
        "  damaged at:     words 131072 to 393215 (262144 words, all 0; before sweep 8192): not "
        "in the board's channel order\n"
        "  damaged at:     words 400000 to 400015 (16 words; before sweep 8616): not in the "
        "board's channel order\n"
        "  damaged at:     words 400992 to 401007 (16 words; before sweep 8677): not in the "
        "board's channel order\n",
        "  damaged at:     words 408000 to 408015 (16 words; before sweep 9108): not in the "
        "board's channel order\n"
        "  damaged at:     and 2 more places\n"
        "  damaged at:     bytes 1966080 to 1966081: not a whole word\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(human.Output.find(line), std::string::npos) << human.Output;
    int exitCode = -1;
    json info = InfoJson(raw, exitCode);
    EXPECT_EQ(info["verdict"], "damaged");
    EXPECT_EQ(info["damaged_places_found"], 13);
    ASSERT_EQ(info["damaged_places"].size(), 11u);
    EXPECT_EQ(info["damaged_places"][0], json({{"first_word", 131072},
                                               {"last_word", 393215},
                                               {"zero_words", 262144},
                                               {"sweep", 8192},
                                               {"what", "not in the board's channel order"}}));
    EXPECT_EQ(
        info["damaged_places"][10],
        json({{"first_byte", 1966080}, {"last_byte", 1966081}, {"what", "not a whole word"}}));

    // A text log: each run of bad lines past the start the probe reads.
    const std::string csv = tooltest::LogSimulatedRun(TSimRun{}, logging::lfAllCsv);
    std::string text = testsupport::ReadFileBytes(csv);
    const auto lineStart = [&](uint64_t line) {
        std::size_t at = 0;
        for (uint64_t passed = 1; passed < line; ++passed)
            at = text.find('\n', at) + 1;
        return at;
    };
    for (const uint64_t line : {3001, 3002, 2002})
        text.replace(lineStart(line), text.find('\n', lineStart(line)) - lineStart(line), "x\r");
    WriteFileBytes(csv, text);
    const TToolRun textRun = RunInfo({csv});
    EXPECT_EQ(textRun.ExitCode, 1);
    EXPECT_NE(
        textRun.Output.find(
            "  damaged:        line 2002 is not an all-channels CSV line (3 such lines); what "
            "comes before it is counted\n"
            "  damaged at:     line 2002: not an all-channels CSV line\n"
            "  damaged at:     lines 3001 to 3002: not all-channels CSV lines\n"),
        std::string::npos)
        << textRun.Output;
}

} // namespace
