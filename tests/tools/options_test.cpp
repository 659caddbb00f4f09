// The options of every program as users type them: "--name value" and "--name=value" alike, a
// missing value named, a flag given a value refused; each answers --version.

#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The program's path, or empty where the build has left it out.
struct TProgram {
    // Serves both as the key PathOf looks up and as the text expected in the program's help and
    // version output.
    const char* Name;
    std::string Path;
};

// Both tests draw on this table: one looks its programs up by name, the other runs through all
// entries, so a program added here gets the help and version checks at once.
const TProgram Programs[] = {
    {"adlog-record", ADLOG_RECORD_PATH}, {"adlog-convert", ADLOG_CONVERT_PATH},
    {"adlog-info", ADLOG_INFO_PATH},     {"adlog-latency", ADLOG_LATENCY_PATH},
    {"adlog-view", ADLOG_VIEW_PATH},     {"adlog-throughput", ADLOG_THROUGHPUT_PATH},
};

// Gives an empty path for a name that is not in the table as well as for a program left out of the
// build. The caller skips both alike, so a case's Program must match a Name here exactly.
std::string PathOf(const std::string& name) {
    for (const TProgram& program : Programs)
        if (name == program.Name)
            return program.Path;
    return {};
}

// Without a newline, find gives npos and substr returns the whole text, so empty output stays
// empty.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

using OptionsTest = testsupport::TempDirectoryTest;

TEST_F(OptionsTest, EveryProgramReadsOptionsAsTheyAreTyped) {
    struct TCase {
        const char* Program;
        std::vector<std::string> Arguments;
        int ExitCode;
        const char* FirstErrorLine; // empty: nothing on standard error
        // Only the beginning of standard output is compared; an empty string matches any output.
        const char* OutputStart;
    };
    // An option that needs a value does not take a following option for it: in "--channels
    // --replace" the value counts as missing, and so it does before a bare "--". The buffer size
    // 12 is positive but no multiple of 8. One latency case is a real run of 0.1 seconds, which
    // must succeed and print the time as 0.100.
    const TCase cases[] = {
        {"adlog-convert",
         {"--channels=3", "hdf5", "a", "b"},
         2,
         "adlog-convert: invalid channel count '3': it must be even, 2 to 16",
         ""},
        {"adlog-convert",
         {"--buffer-size=12", "all", "a"},
         2,
         "adlog-convert: invalid buffer size '12': it must be a positive multiple of 8, at most "
         "16777216",
         ""},
        {"adlog-convert",
         {"all", "a", "--buffer-size"},
         2,
         "adlog-convert: --buffer-size needs a value",
         ""},
        {"adlog-convert",
         {"--channels", "--replace", "hdf5", "a"},
         2,
         "adlog-convert: --channels needs a value",
         ""},
        {"adlog-convert",
         {"--replace=yes", "all", "a"},
         2,
         "adlog-convert: --replace takes no value",
         ""},
        {"adlog-info", {"--json=yes", "a"}, 2, "adlog-info: --json takes no value", ""},
        {"adlog-info", {"--finish=a"}, 2, "adlog-info: --finish takes no value", ""},
        {"adlog-latency",
         {"--seconds=0"},
         2,
         "adlog-latency: --seconds takes a number of seconds above 0, at most 86400",
         ""},
        {"adlog-latency", {"--seconds"}, 2, "adlog-latency: --seconds needs a value", ""},
        {"adlog-latency", {"--json=1"}, 2, "adlog-latency: --json takes no value", ""},
        {"adlog-latency",
         {"--seconds=0.1", "--transfer-bytes=30720", "--json"},
         0,
         "",
         "{\"seconds\":0.100,"},
        {"adlog-view",
         {"--seconds=0"},
         2,
         "adlog-view: --seconds wants a positive number, not \"0\"",
         ""},
        {"adlog-view",
         {"--seconds", "--", "log"},
         2,
         "adlog-view: --seconds needs a value (see --help)",
         ""},
        {"adlog-throughput",
         {"--format=raw", "--channels=16", "--seconds=1"},
         2,
         "adlog-throughput: give either --rate or --unthrottled",
         ""},
        {"adlog-throughput", {"--keep=1"}, 2, "adlog-throughput: --keep takes no value", ""},
    };
    for (const TCase& test : cases) {
        const std::string path = PathOf(test.Program);
        if (path.empty())
            continue;
        // The trace reads the first argument, so every case needs at least one.
        SCOPED_TRACE(std::string(test.Program) + " " + test.Arguments[0]);
        const tooltest::TToolRun run = tooltest::RunProgram(path, test.Arguments);
        EXPECT_EQ(run.ExitCode, test.ExitCode) << run.Errors;
        EXPECT_EQ(FirstLine(run.Errors), test.FirstErrorLine);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the output begins with the expected text.
        EXPECT_EQ(run.Output.rfind(test.OutputStart, 0), 0u) << run.Output;
    }
}

// Runs each built program twice, and both runs must exit with 0.
TEST_F(OptionsTest, EveryProgramAnswersHelpAndVersion) {
    for (const TProgram& program : Programs) {
        if (program.Path.empty())
            continue;
        SCOPED_TRACE(program.Name);
        const tooltest::TToolRun version = tooltest::RunProgram(program.Path, {"--version"});
        EXPECT_EQ(version.ExitCode, 0);
        // The space after the name is part of the match, so a longer name with the same beginning
        // would not pass.
        EXPECT_EQ(version.Output.rfind(std::string(program.Name) + " ", 0), 0u) << version.Output;
        const tooltest::TToolRun help = tooltest::RunProgram(program.Path, {"--help"});
        EXPECT_EQ(help.ExitCode, 0);
        EXPECT_NE(help.Output.find(program.Name), std::string::npos) << help.Output;
        // Help that was asked for belongs on standard output alone.
        EXPECT_EQ(help.Errors, "");
    }
}

} // namespace
