// The log file: its name, its header, how it is made, and what others may do with it meanwhile.

#include "log_test_helpers.h"

#include "logging/log_file.h"
#include "logging/log_format.h"
#include "logging/log_format_codes.h"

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

// One instant, title and format code with the name they must give. The title is passed on as it
// stands; stamp and suffix are what the log adds.
struct TNameCase {
    platform::TLocalTime Time;
    const char* Title;
    uint8_t LogFormat;
    const char* Name; // nullptr: no file
};

// Built on the bare directory fixture, not LogThreadTest, because the clock here has to return the
// case's time instead of FixedTime.
class LogFileNameTest : public testsupport::TempDirectoryTest,
                        public ::testing::WithParamInterface<TNameCase> {};

// OpenLog alone makes the file, so the thread is neither resumed nor fed. The whole directory is
// compared, so a stray second file fails the test as well as a wrong name.
TEST_P(LogFileNameTest, NamesTheFileAfterStampTitleAndFormat) {
    const TNameCase& example = GetParam();
    logging::TWriterSettings settings;
    settings.LogFormat = example.LogFormat;
    logging::TLogThread logThread(settings, [&] { return example.Time; });
    logThread.OpenLog(example.Title);

    // The null case needs its own branch: a null pointer cannot be turned into the string
    // ElementsAre compares with.
    if (example.Name == nullptr)
        EXPECT_THAT(ListDirectory(), IsEmpty());
    else
        EXPECT_THAT(ListDirectory(), ElementsAre(example.Name));
}

// The first case ends in 999 and still gives 142509: the last field is left out of the stamp and
// does not round the seconds up. Year 999 becomes 0999, keeping the stamp's width. Codes 5 and 255
// match no format, yet a file is made, named by stamp and title without a suffix; lfNone makes
// none.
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

// Header is the file's entire expected content, line end included; an empty string means an empty
// file.
struct THeaderCase {
    uint8_t LogFormat;
    std::string Header;
};

class LogFileHeaderTest : public LogThreadTest,
                          public ::testing::WithParamInterface<THeaderCase> {};

// No buffer is pushed and the writer is never resumed, so whatever the file holds was put there by
// OpenLog. The name is taken from the directory listing, which keeps this test independent of the
// naming rules.
TEST_P(LogFileHeaderTest, NewFileHoldsExactlyTheHeaderLine) {
    const THeaderCase& example = GetParam();
    auto logThread = MakeLogThread(example.LogFormat, "T");
    logThread.reset();

    const std::vector<std::string> names = ListDirectory();
    // Fatal on a wrong count, since names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(ReadFileBytes(names[0]), example.Header);
}

// The three text formats start with a line ended by CR LF. Raw gets no header, as its bytes are
// sample data from the first one on, and neither does the unknown code 5.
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

// Taken and Name leave out the time stamp; the test puts FixedStamp in front of both.
struct TTakenNameCase {
    const char* What;
    uint8_t LogFormat;
    std::vector<std::string> Taken; // names taken before the run, by files with their own bytes
    std::string Name;               // the name the run's log gets
    std::string Content = "";       // what the run's log holds with no data: its header line
};

class LogFileNameTakenTest : public LogThreadTest,
                             public ::testing::WithParamInterface<TTakenNameCase> {};

// Each file made beforehand holds its own name as content, so truncating it, appending to it or
// swapping two of them would show.
TEST_P(LogFileNameTakenTest, TakesTheFirstFreeNumberAndLeavesEveryOtherFileAlone) {
    const TTakenNameCase& example = GetParam();
    for (const std::string& name : example.Taken)
        WriteFileBytes(std::string(FixedStamp) + name, "earlier run: " + name);
    auto logThread = MakeLogThread(example.LogFormat);
    logThread.reset();

    for (const std::string& name : example.Taken)
        EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + name), "earlier run: " + name);
    EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + example.Name), example.Content);
    // One file more than before: a name tried and passed over must not leave an empty file behind.
    EXPECT_EQ(ListDirectory().size(), example.Taken.size() + 1);
}

// The number goes between title and suffix and starts at (2). With the plain name and (3) taken,
// the log gets (2): the lowest gap is filled, not the highest number raised. Names are compared
// with their suffix, so an existing All.csv does not make a Raw.bin take a number.
INSTANTIATE_TEST_SUITE_P(Cases, LogFileNameTakenTest,
                         ::testing::Values(
                             TTakenNameCase{
                                 "Once",
                                 logging::lfAllCsv,
                                 {"62500 Hz @ 1 All.csv"},
                                 "62500 Hz @ 1 (2) All.csv",
                                 "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\","
                                 "\"Ch7\",\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\","
                                 "\"ChE\",\"ChF\"\r\n"},
                             TTakenNameCase{"Twice",
                                            logging::lfRaw,
                                            {"62500 Hz @ 1 Raw.bin", "62500 Hz @ 1 (2) Raw.bin"},
                                            "62500 Hz @ 1 (3) Raw.bin"},
                             TTakenNameCase{"FirstFreeNumber",
                                            logging::lfRaw,
                                            {"62500 Hz @ 1 Raw.bin", "62500 Hz @ 1 (3) Raw.bin"},
                                            "62500 Hz @ 1 (2) Raw.bin"},
                             TTakenNameCase{"OtherFormatDoesNotCount",
                                            logging::lfRaw,
                                            {"62500 Hz @ 1 All.csv"},
                                            "62500 Hz @ 1 Raw.bin"},
                             TTakenNameCase{"NoSuffix", 5, {"62500 Hz @ 1"}, "62500 Hz @ 1 (2)"}),
                         [](const auto& info) { return std::string(info.param.What); });

// An flock lock belongs to the open file description, so a second open in this same process
// conflicts with the writer's just as another program's would. Being advisory, it does not stop
// reads.
TEST_F(LogThreadTest, OthersMayReadTheOpenFileButItsAdvisoryLockIsHeld) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 All.csv";
    auto logThread = MakeLogThread(logging::lfAllCsv);

    const int reader = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char first[7] = {};
    // Seven bytes are the header's first field and its comma. Reading them while the log is open
    // shows that the header has already reached the file.
    EXPECT_EQ(read(reader, first, sizeof first), 7);
    EXPECT_EQ(std::string(first, 7), "\"Row#\",");
    // LOCK_NB makes a held lock an immediate error; without it the test would wait on its own
    // writer.
    EXPECT_NE(flock(reader, LOCK_EX | LOCK_NB), 0);
    close(reader);
}

// The run's last record write comes after the writer has closed the log: the lock the run
// takes from the writer keeps the log locked until then, and then lets it go.
TEST_F(LogThreadTest, TheLogsLockOutlivesTheWriterUntilTheRunLetsItGo) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 All.csv";
    auto logThread = MakeLogThread(logging::lfAllCsv);
    logging::TLogLock lock = logThread->TakeLogLock();
    // From here the writer is gone, and what still holds the lock is the object taken from it.
    logThread.reset();

    const int reader = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_NE(flock(reader, LOCK_EX | LOCK_NB), 0);
    // Assigning an empty lock releases the old one, and the same descriptor that was refused a
    // moment ago now succeeds.
    lock = logging::TLogLock();
    EXPECT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
    close(reader);
}

// Prepare is called with the full file name before the log is opened, for a case that needs
// something in place first.
struct TOpenFailureCase {
    const char* What;
    std::function<void(const std::string& name)> Prepare;
    const char* Title;
    const char* Message; // the file name follows
    const char* Reason;  // the system's reason; the directory follows
};

class LogFileOpenFailureTest : public LogThreadTest,
                               public ::testing::WithParamInterface<TOpenFailureCase> {};

// The error comes in two parts: what() holds the message and file name, Reason the system's text
// and the working directory. MakeLogThread lets OpenLog's exception through.
TEST_P(LogFileOpenFailureTest, FailsWithTheTextTheFileNameAndTheSystemsReason) {
    const TOpenFailureCase& example = GetParam();
    const std::string name = std::string(FixedStamp) + example.Title + " Raw.bin";
    example.Prepare(name);
    try {
        MakeLogThread(logging::lfRaw, example.Title);
        ADD_FAILURE() << "OpenLog succeeded";
    } catch (const logging::ELogError& error) {
        EXPECT_EQ(error.what(), std::string(example.Message) + name);
        EXPECT_EQ(error.Reason, std::string(example.Reason) + " (directory " +
                                    std::filesystem::current_path().string() + ").");
    }
    // The exception is the sole report; a line posted to the window too would tell the failure
    // twice.
    EXPECT_THAT(Window.Messages(), IsEmpty());
}

// The slash in the first title turns the name into a path, "20250101_090507 no such dir" and then
// "62500 Raw.bin", whose directory does not exist. The second title is one string of joined
// literals, 266 bytes before stamp and suffix are added.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileOpenFailureTest,
    ::testing::Values(
        TOpenFailureCase{"MissingDirectory", [](const std::string&) {}, "no such dir/62500",
                         "Cannot create file ", "No such file or directory"},
        TOpenFailureCase{"NameTooLong", [](const std::string&) {},
                         "62500 Hz @ 1 with a title far too long for any file system's limit of "
                         "255 bytes for one name, which this one passes by a good margin, so "
                         "that the system refuses to create it at all and says why it does so "
                         "in its own words, which the user then sees on the second line",
                         "Cannot create file ", "File name too long"}),
    [](const auto& info) { return std::string(info.param.What); });

// Opening a FIFO for writing alone blocks until a reader comes, so a log that tried to use it
// could hang. Both occupied names count as taken, which leaves (3).
TEST_F(LogThreadTest, NameTakenByADirectoryOrAFifoIsPassedOver) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin";
    std::filesystem::create_directory(name);
    const std::string second = std::string(FixedStamp) + "62500 Hz @ 1 (2) Raw.bin";
    ASSERT_EQ(mkfifo(second.c_str(), 0644), 0);
    MakeLogThread(logging::lfRaw).reset();

    EXPECT_TRUE(std::filesystem::is_directory(name));
    EXPECT_TRUE(std::filesystem::is_fifo(second));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::string(FixedStamp) + "62500 Hz @ 1 (3) Raw.bin"));
}

// The lock is taken through a descriptor of the test's own and kept until the new log has been
// made, so the name is both taken and locked throughout the open.
TEST_F(LogThreadTest, FileAnotherWriterHoldsLockedIsLeftAlone) {
    const std::string name = std::string(FixedStamp) + "62500 Hz @ 1 Raw.bin";
    WriteFileBytes(name, "another run's data");
    const int otherWriter = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(otherWriter, 0);
    ASSERT_EQ(flock(otherWriter, LOCK_EX | LOCK_NB), 0);

    MakeLogThread(logging::lfRaw).reset();
    close(otherWriter);
    EXPECT_EQ(ReadFileBytes(name), "another run's data");
    EXPECT_EQ(ReadFileBytes(std::string(FixedStamp) + "62500 Hz @ 1 (2) Raw.bin"), "");
}

// The process stands in a directory that no longer exists, so creating a file fails with ENOENT.
// The " (deleted)" expected after the path is how Linux shows such a directory in /proc/self/cwd.
TEST_F(LogThreadTest, RemovedWorkingDirectoryIsNamedInTheReason) {
    const auto home = std::filesystem::current_path();
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    std::filesystem::remove(home / "gone");
    // Stays empty if nothing is thrown, and the comparison at the end then fails.
    std::string reason;
    try {
        MakeLogThread(logging::lfRaw);
    } catch (const logging::ELogError& error) {
        reason = error.Reason;
    }
    // Restored before the check, so the rest of the process has a valid working directory again.
    std::filesystem::current_path(home);
    EXPECT_EQ(reason,
              "No such file or directory (directory " + (home / "gone").string() + " (deleted)).");
}

// Ten bytes are fewer than the CSV header needs, so its write fails partway. The thread is built
// here rather than by MakeLogThread so that it is still alive when the file is read: the cut is
// seen before the destructor runs.
TEST_F(LogThreadTest, HeaderThatCannotBeWrittenFailsWithStreamWriteError) {
    TFileSizeLimit limit(10);
    logging::TWriterSettings settings;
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
