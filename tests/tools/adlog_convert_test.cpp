#include "logging/log_format.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace logging;
using testsupport::ListDirectory;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;
using tooltest::RunTool;
using tooltest::RunToolWithShell;
using tooltest::TToolRun;

// Sweeps over 16 channels with an invalid word now and then, and a few stray bytes at the end
// as a cut-off raw log has.
std::string RawLog(std::size_t wordCount) {
    std::string bytes;
    for (std::size_t index = 0; index < wordCount; ++index) {
        uint32_t word = static_cast<uint32_t>((index / 2 % 8) << 20 | (index * 7919 % 65536));
        if (index % 1000 == 999) {
            word = 0x80000000 | static_cast<uint32_t>(index);
        }
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(word >> shift);
        }
    }
    return bytes + "\x12\x34\x56";
}

// What the logger writes for `raw` delivered in buffers of `bufferSize` bytes.
std::string LoggerText(uint8_t format, const std::string& raw, std::size_t bufferSize) {
    std::string text(LogHeaderLine(format));
    TLogConverter converter(format);
    TOutputBlock block;
    for (std::size_t offset = 0; offset < raw.size(); offset += bufferSize) {
        std::size_t size = std::min(bufferSize, raw.size() - offset);
        converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(raw.data()) + offset, size, block);
        text.append(block.data(), block.size());
    }
    return text;
}

using AdlogConvertTest = testsupport::TempDirectoryTest;

TEST_F(AdlogConvertTest, WritesWhatTheLoggerWritesForTheSameBuffers) {
    struct TCase {
        const char* Name;
        uint8_t Format;
        std::vector<std::string> Options;
        std::size_t BufferSize;
        std::size_t WordCount;
    };
    const TCase cases[] = {
        {"all", lfAllCsv, {}, 30720, 7680 * 2 + 1000},
        {"single", lfSingleCsv, {"--buffer-size", "2048"}, 2048, 2000},
        {"clear", lfClearAllText, {"--buffer-size=8"}, 8, 301},
        // More than one read's worth, so the text goes out in several writes.
        {"all", lfAllCsv, {"--buffer-size", "4096"}, 4096, 600000},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::string(test.Name) + " " + std::to_string(test.BufferSize));
        std::string raw = RawLog(test.WordCount);
        WriteFileBytes("run Raw.bin", raw);
        std::vector<std::string> arguments = test.Options;
        arguments.insert(arguments.end(), {"--force", test.Name, "run Raw.bin", "out.txt"});
        TToolRun run = RunTool(arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Errors, "");
        EXPECT_EQ(run.Output, "");
        EXPECT_TRUE(ReadFileBytes("out.txt") == LoggerText(test.Format, raw, test.BufferSize));
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"out.txt", "run Raw.bin"}));
    }
}

TEST_F(AdlogConvertTest, EmptyRawLogGivesTheHeaderAlone) {
    WriteFileBytes("empty Raw.bin", "");
    ASSERT_EQ(RunTool({"all", "empty Raw.bin"}).ExitCode, 0);
    EXPECT_EQ(ReadFileBytes("empty All.csv"), LogHeaderLine(lfAllCsv));
}

TEST_F(AdlogConvertTest, OutputIsNamedAfterTheInput) {
    struct TCase {
        const char* Format;
        const char* Input;
        const char* Output;
    };
    const TCase cases[] = {
        {"single", "20240305_142509 62500 Hz @ 1 Raw.bin",
         "20240305_142509 62500 Hz @ 1 Single.csv"},
        {"all", "20240305_142509 62500 Hz @ 1D Raw.bin", "20240305_142509 62500 Hz @ 1D All.csv"},
        {"clear", "a Raw.bin", "a Clear All.txt"},
        {"all", "capture.bin", "capture.bin All.csv"},
        {"all", "Raw.bin", "Raw.bin All.csv"},
        {"all", "sub/b Raw.bin", "sub/b All.csv"},
    };
    std::filesystem::create_directory("sub");
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Input);
        WriteFileBytes(test.Input, RawLog(20));
        TToolRun run = RunTool({test.Format, test.Input});
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_TRUE(std::filesystem::exists(test.Output));
    }
}

TEST_F(AdlogConvertTest, ReplacesAnExistingOutputOnlyWithForce) {
    std::string raw = RawLog(100);
    WriteFileBytes("r Raw.bin", raw);
    WriteFileBytes("r All.csv", "keep me");

    TToolRun refused = RunTool({"all", "r Raw.bin"});
    EXPECT_NE(refused.ExitCode, 0);
    EXPECT_NE(refused.Errors.find("--force"), std::string::npos) << refused.Errors;
    EXPECT_EQ(ReadFileBytes("r All.csv"), "keep me");

    TToolRun forced = RunTool({"--force", "all", "r Raw.bin"});
    EXPECT_EQ(forced.ExitCode, 0) << forced.Errors;
    EXPECT_EQ(ReadFileBytes("r All.csv"), LoggerText(lfAllCsv, raw, 30720));
    EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"r All.csv", "r Raw.bin"}));
}

TEST_F(AdlogConvertTest, FailuresExplainThemselvesAndLeaveNoOutput) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Arguments;
    };
    std::filesystem::create_directory("folder");
    WriteFileBytes("in Raw.bin", RawLog(5000));
    const TCase cases[] = {
        {"missing input", {"all", "missing Raw.bin"}},
        {"input is a directory", {"all", "folder"}},
        {"unknown format", {"csv", "in Raw.bin"}},
        {"buffer size zero", {"--buffer-size", "0", "all", "in Raw.bin"}},
        {"buffer size not a multiple of 8", {"--buffer-size", "30724", "all", "in Raw.bin"}},
        {"negative buffer size", {"--buffer-size", "-8", "all", "in Raw.bin"}},
        {"buffer size not a number", {"--buffer-size", "8k", "all", "in Raw.bin"}},
        {"buffer size without value", {"all", "in Raw.bin", "--buffer-size"}},
        {"unknown option", {"--fast", "all", "in Raw.bin"}},
        {"input missing from the command", {"all"}},
        {"too many names", {"all", "in Raw.bin", "a", "b"}},
        {"output directory missing", {"all", "in Raw.bin", "nowhere/out.csv"}},
        {"output is a directory", {"--force", "all", "in Raw.bin", "folder"}},
        {"output is the input", {"--force", "all", "in Raw.bin", "in Raw.bin"}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TToolRun run = RunTool(test.Arguments);
        EXPECT_NE(run.ExitCode, 0);
        EXPECT_NE(run.Errors, "");
        EXPECT_EQ(run.Output, "");
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"folder", "in Raw.bin"}));
        EXPECT_TRUE(std::filesystem::is_empty("folder"));
    }
}

TEST_F(AdlogConvertTest, FailedWriteRemovesThePartialOutput) {
    WriteFileBytes("in Raw.bin", RawLog(100000));
    // The file size limit (in blocks of 512 or 1024 bytes) lets the text start and then fails.
    TToolRun run = RunToolWithShell("ulimit -f 64", {"all", "in Raw.bin", "out.csv"});
    EXPECT_NE(run.ExitCode, 0);
    EXPECT_NE(run.Errors.find("out.csv"), std::string::npos) << run.Errors;
    EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"in Raw.bin"}));
}

TEST_F(AdlogConvertTest, DashWritesToStandardOutput) {
    std::string raw = RawLog(3000);
    WriteFileBytes("in Raw.bin", raw);
    TToolRun run = RunTool({"single", "in Raw.bin", "-"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(run.Output == LoggerText(lfSingleCsv, raw, 30720));
    EXPECT_EQ(run.Errors, "");
    EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"in Raw.bin"}));
}

TEST_F(AdlogConvertTest, HelpShowsUsage) {
    TToolRun run = RunTool({"--help"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output.rfind("Usage: adlog-convert [--buffer-size BYTES] [--force] FORMAT INPUT "
                               "[OUTPUT]\n",
                               0),
              0u);
}

} // namespace
