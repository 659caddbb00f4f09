// The log file: its name, its header, how it is made, and what others may do with it meanwhile.

#include "log_test_helpers.h"

#include "logging/log_file.h"
#include "logging/run_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ListDirectory;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

struct TNameCase {
    platform::TLocalTime Time;
    const char* Title;
    uint8_t LogFormat;
    const char* Name; // nullptr: no file
};

class LogFileNameTest : public testsupport::TempDirectoryTest,
                        public ::testing::WithParamInterface<TNameCase> {};

TEST_P(LogFileNameTest, NamesTheFileAfterStampTitleAndFormat) {
    const TNameCase& example = GetParam();
    logging::TRunSettings settings;
    settings.LogFormat = example.LogFormat;
    logging::TLogThread logThread(settings, [&] { return example.Time; });
    logThread.OpenLog(example.Title);

    if (example.Name == nullptr)
        EXPECT_THAT(ListDirectory(), IsEmpty());
    else
        EXPECT_THAT(ListDirectory(), ElementsAre(example.Name));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, LogFileNameTest,
    ::testing::Values(TNameCase{{2024, 3, 5, 14, 25, 9, 999},
                                "62500 Hz @ 1",
                                logging::lfAllCsv,
                                "20240305_142509 62500 Hz @ 1 All.csv"},
                      TNameCase{FixedTime, "62500 Hz @ 1", logging::lfRaw,
                                "20250101_090507 62500 Hz @ 1 Raw.bin"},
                      TNameCase{FixedTime, "62500 Hz @ 1D", logging::lfAllCsv,
                                "20250101_090507 62500 Hz @ 1D All.csv"},
                      TNameCase{{2024, 12, 31, 23, 59, 59, 0},
                                "1000 Hz @ 0D",
                                logging::lfSingleCsv,
                                "20241231_235959 1000 Hz @ 0D Single.csv"},
                      TNameCase{{999, 1, 2, 0, 0, 0, 0},
                                "10 Hz @ 7",
                                logging::lfClearAllText,
                                "09990102_000000 10 Hz @ 7 Clear All.txt"},
                      TNameCase{FixedTime, "62500 Hz @ 1", 5, "20250101_090507 62500 Hz @ 1"},
                      TNameCase{FixedTime, "62500 Hz @ 1", 255, "20250101_090507 62500 Hz @ 1"},
                      TNameCase{FixedTime, "62500 Hz @ 1", logging::lfNone, nullptr}));

struct THeaderCase {
    uint8_t LogFormat;
    std::string Header;
};

class LogFileHeaderTest : public LogThreadTest,
                          public ::testing::WithParamInterface<THeaderCase> {};

TEST_P(LogFileHeaderTest, NewFileHoldsExactlyTheHeaderLine) {
    const THeaderCase& example = GetParam();
    auto logThread = MakeLogThread(example.LogFormat, "T");
    logThread.reset();

    const std::vector<std::string> names = ListDirectory();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(ReadFileBytes(names[0]), example.Header);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LogFileHeaderTest,
    ::testing::Values(
        THeaderCase{logging::lfRaw, ""},
        THeaderCase{logging::lfSingleCsv,
                    "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n"},
        THeaderCase{logging::lfAllCsv,
                    "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\","
                    "\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n"},
        THeaderCase{logging::lfClearAllText,
                    "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777 8888 9999 AAAA BBBB CCCC "
                    "DDDD EEEE FFFF\r\n"},
        THeaderCase{5, ""}));

TEST_F(LogThreadTest, ExistingFileOfTheSameNameIsReplaced) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 All.csv";
    WriteFileBytes(name, std::string(10000, 'x'));
    auto logThread = MakeLogThread(logging::lfAllCsv);
    logThread.reset();

    const std::string content = ReadFileBytes(name);
    EXPECT_EQ(content.find('x'), std::string::npos);
    EXPECT_EQ(content.substr(0, 7), "\"Row#\",");
}

TEST_F(LogThreadTest, OthersMayReadTheOpenFileButItsAdvisoryLockIsHeld) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 All.csv";
    auto logThread = MakeLogThread(logging::lfAllCsv);

    const int reader = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char first[7] = {};
    EXPECT_EQ(read(reader, first, sizeof first), 7);
    EXPECT_EQ(std::string(first, 7), "\"Row#\",");
    EXPECT_NE(flock(reader, LOCK_EX | LOCK_NB), 0);
    close(reader);
}

struct TOpenFailureCase {
    const char* What;
    std::function<void(const std::string& name)> Prepare;
    const char* Title;
    const char* Message; // the file name follows
};

class LogFileOpenFailureTest : public LogThreadTest,
                               public ::testing::WithParamInterface<TOpenFailureCase> {};

TEST_P(LogFileOpenFailureTest, FailsWithTheTextAndTheFileName) {
    const TOpenFailureCase& example = GetParam();
    const std::string name = std::string(FixedStamp) + example.Title + " Raw.bin";
    example.Prepare(name);
    try {
        MakeLogThread(logging::lfRaw, example.Title);
        ADD_FAILURE() << "OpenLog succeeded";
    } catch (const logging::ELogError& error) {
        EXPECT_EQ(error.what(), std::string(example.Message) + name);
    }
    EXPECT_THAT(Window.Messages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileOpenFailureTest,
    ::testing::Values(
        TOpenFailureCase{"MissingDirectory", [](const std::string&) {}, "no such dir/62500",
                         "Cannot create file "},
        TOpenFailureCase{"NameIsADirectory",
                         [](const std::string& name) { std::filesystem::create_directory(name); },
                         "62500 Hz @ 1", "Cannot create file "},
        TOpenFailureCase{"NameIsAFifoWithoutReader",
                         [](const std::string& name) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); },
                         "62500 Hz @ 1", "Cannot open file "}),
    [](const auto& info) { return std::string(info.param.What); });

TEST_F(LogThreadTest, FileAnotherWriterHoldsLockedIsNeitherCreatedNorEmptied) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin";
    WriteFileBytes(name, "another run's data");
    const int otherWriter = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(otherWriter, 0);
    ASSERT_EQ(flock(otherWriter, LOCK_EX | LOCK_NB), 0);

    try {
        MakeLogThread(logging::lfRaw);
        ADD_FAILURE() << "OpenLog succeeded";
    } catch (const logging::ELogError& error) {
        EXPECT_EQ(error.what(), "Cannot create file " + name);
    }
    close(otherWriter);
    EXPECT_EQ(ReadFileBytes(name), "another run's data");
}

TEST_F(LogThreadTest, HeaderThatCannotBeWrittenFailsWithStreamWriteError) {
    TFileSizeLimit limit(10);
    logging::TRunSettings settings;
    settings.LogFormat = logging::lfAllCsv;
    logging::TLogThread logThread(settings, [] { return FixedTime; });
    logThread.FWindow = Window.Handle();
    try {
        logThread.OpenLog("62500 Hz @ 1");
        ADD_FAILURE() << "OpenLog succeeded";
    } catch (const logging::ELogError& error) {
        EXPECT_STREQ(error.what(), "Stream write error");
    }
    // The part of the header that fitted is cut off again.
    EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1 All.csv"), "");
}

} // namespace
} // namespace logtest
