// adlog-record's check before a run: --check's line and exit status, and a run of a length the
// free space cannot hold refused before it touches the board.

#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

namespace {

using testsupport::TempDirectoryTest;
using namespace std::chrono_literals;

const std::string Recorder = ADLOG_RECORD_PATH;
// The check measures for about 1.5 s; the rest is for a busy machine or a sanitizer build.
constexpr std::chrono::milliseconds CheckLimit = 20s;

using AdlogRecordCheck = TempDirectoryTest;

TEST_F(AdlogRecordCheck, ChecksPrintTheMarginsAndExitOneOnlyWhenOneIsBelowOne) {
    struct TCase {
        const char* What;
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* Line;
    };
    const TCase cases[] = {
        // 2 words a second: any disk and any wake-up keep up.
        {"a slow run",
         {"--check", "--channels", "2", "--rate", "1", "--format", "raw"},
         0,
         "^Expected to hold: disk x>999, buffering x>999, space for [0-9.]+ d\\.( Measured "
         "without a real-time priority\\.)?\n$"},
        // 2 MB a second for 30 years: no disk of a test machine holds 1.9 PB.
        {"a run longer than the space",
         {"--check", "--channels", "2", "--rate", "250000", "--format", "raw", "--seconds",
          "946080000"},
         1,
         "^Not expected to hold: .*space for [0-9.]+ (s|min|h|d) of the planned 10950\\.0 d\\."},
    };
    for (const TCase& c : cases) {
        const tooltest::TToolRun run = tooltest::RunProgram(Recorder, c.Arguments, CheckLimit);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << c.What << ": " << run.Output << run.Errors;
        EXPECT_TRUE(std::regex_search(run.Output, std::regex(c.Line)))
            << c.What << ": " << run.Output;
        // The test write leaves nothing in the folder.
        EXPECT_TRUE(std::filesystem::is_empty(TempPath())) << c.What;
    }
}

TEST_F(AdlogRecordCheck, ARunTheFreeSpaceCannotHoldIsRefusedBeforeItStarts) {
    const tooltest::TToolRun run =
        tooltest::RunProgram(Recorder, {"--format", "raw", "--seconds", "946080000"}, CheckLimit);
    EXPECT_EQ(run.ExitCode, 1) << run.Errors;
    EXPECT_TRUE(std::regex_search(
        run.Errors, std::regex("^adlog-record: \\.: a run of 10950\\.0 d needs 3\\.78 PB, "
                               "and [0-9.]+ [kMGT]?B are free \\(--force-space starts it "
                               "anyway\\)\n$")))
        << run.Errors;
    EXPECT_TRUE(std::filesystem::is_empty(TempPath())) << "no log was made";
}

} // namespace
