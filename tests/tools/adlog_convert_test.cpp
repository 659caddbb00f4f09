/*
 * Runs the converter as a child process and checks its exit status, both output streams and the
 * files it leaves. Synthetic logs from RawLog go in; for the text formats the expected output
 * comes from LoggerText, which drives the logging library's converter inside the test, so tool and
 * logger are held to the same bytes. Names are mostly relative, and the directory listing after a
 * run shows whether anything extra was made or left behind. Runs within a test often share files,
 * so the order of steps and the removals between rounds matter.
 */
#include "logging/log_format.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// child gets this process's environment.
extern char** environ;

namespace {

using namespace logging;
using testsupport::ListDirectory;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;
using tooltest::RunTool;
using tooltest::RunToolWithFileLimit;
using tooltest::TToolRun;

// Sweeps over 16 channels with an invalid word now and then, and a few stray bytes at the end
// as a cut-off raw log has.
std::string RawLog(std::size_t wordCount) {
    std::string bytes;
    for (std::size_t index = 0; index < wordCount; ++index) {
        // Two words in a row share the number in bits 20 to 22, and the low 16 bits vary with the
        // index. Index 5 gives 5 / 2 % 8 = 2 and 5 * 7919 = 39595 (0x9AAB), so the word is
        // 0x00209AAB.
        uint32_t word = static_cast<uint32_t>((index / 2 % 8) << 20 | (index * 7919 % 65536));
        // Replaces the last word of each full thousand: a log of 2000 words has two invalid ones,
        // at 999 and 1999, and a log shorter than 1000 words has none.
        if (index % 1000 == 999) {
            word = 0x80000000 | static_cast<uint32_t>(index);
        }
        // Lowest byte first, whatever the machine's own byte order: 0x00209AAB is stored as AB 9A
        // 20 00.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(word >> shift);
        }
    }
    // The size is therefore 4 * wordCount + 3. Tests that need whole words only cut the tail off
    // again.
    return bytes + "\x12\x34\x56";
}

// What the converter says about the 3 stray bytes at the end of RawLog's logs.
std::string CutOffWarning(const std::string& name) {
    // The count of 3 is fixed in the text, so this fits only a log that still has RawLog's own
    // tail.
    return "adlog-convert: warning: '" + name +
           "' is a damaged log: 3 bytes after the last whole 32-bit word; the words before them "
           "are converted\n";
}

// What the logger writes for `raw` delivered in buffers of `bufferSize` bytes.
std::string LoggerText(uint8_t format, const std::string& raw, std::size_t bufferSize) {
    std::string text(LogHeaderLine(format));
    // One converter serves the whole log, so anything it carries from one buffer to the next shows
    // in the expected text. The header line is added once, before the first buffer.
    TLogConverter converter(format);
    TOutputBlock block;
    for (std::size_t offset = 0; offset < raw.size(); offset += bufferSize) {
        // The last buffer may be short: 2000 words make 8003 bytes, which in buffers of 2048 are
        // three full ones and one of 1859. The stray bytes are handed over with it.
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
        // Has to be the same format as Name: the tool is given Name, LoggerText this value.
        uint8_t Format;
        std::vector<std::string> Options;
        std::size_t BufferSize;
        std::size_t WordCount;
    };
    // The first case passes no buffer size and so pins the tool's default to 30720. No log here
    // ends on a buffer boundary: 16360 words make 65443 bytes, two full buffers and 4003 bytes;
    // 301 words make 1207 bytes, 150 buffers of 8 and then 7 bytes, which are one whole word and
    // the stray bytes.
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
        // --force is needed from the second case on, because out.txt from the case before is still
        // there.
        arguments.insert(arguments.end(), {"--force", test.Name, "run Raw.bin", "out.txt"});
        TToolRun run = RunTool(arguments);
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        EXPECT_EQ(run.Errors, CutOffWarning("run Raw.bin"));
        EXPECT_EQ(run.Output, "");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts, which run to
        // megabytes in the largest case.
        EXPECT_TRUE(ReadFileBytes("out.txt") == LoggerText(test.Format, raw, test.BufferSize));
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"out.txt", "run Raw.bin"}));
    }
}

TEST_F(AdlogConvertTest, OutputIsNamedAfterTheInput) {
    struct TCase {
        const char* Format;
        const char* Input;
        const char* Output;
    };
    // A final " Raw.bin" gives way to the format's own ending; to any other name the ending is
    // added. "Raw.bin" alone lacks the leading space, so it counts as any other name. A directory
    // in the name is kept, which puts the output beside its input. The expected names all differ,
    // so no run needs --replace.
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

// --replace replaces, and so does --force, which stands for it and --any-input together;
// --any-input alone does not.
TEST_F(AdlogConvertTest, ReplacesAnExistingOutputOnlyWhenAsked) {
    std::string raw = RawLog(100);
    WriteFileBytes("r Raw.bin", raw);
    for (const char* option : {"--replace", "--force"}) {
        SCOPED_TRACE(option);
        // Puts the old content back for each option; otherwise the second round would find the
        // first round's conversion here.
        WriteFileBytes("r All.csv", "keep me");
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"all", "r Raw.bin"},
              std::vector<std::string>{"--any-input", "all", "r Raw.bin"}}) {
            TToolRun refused = RunTool(arguments);
            EXPECT_EQ(refused.ExitCode, 1);
            EXPECT_EQ(refused.Errors,
                      "adlog-convert: 'r All.csv' exists; use --replace to replace it\n");
            EXPECT_EQ(ReadFileBytes("r All.csv"), "keep me");
        }

        TToolRun replaced = RunTool({option, "all", "r Raw.bin"});
        EXPECT_EQ(replaced.ExitCode, 0) << replaced.Errors;
        EXPECT_EQ(ReadFileBytes("r All.csv"), LoggerText(lfAllCsv, raw, 30720));
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"r All.csv", "r Raw.bin"}));
    }
}

TEST_F(AdlogConvertTest, FailuresExplainThemselvesAndLeaveNoOutput) {
    // The exact status and message: a crash or a sanitizer's report also ends with a status
    // other than 0 and text on standard error.
    struct TCase {
        const char* Name;
        std::vector<std::string> Arguments;
        int ExitCode; // 1 failure, 2 usage
        std::string Errors;
    };
    std::filesystem::create_directory("folder");
    WriteFileBytes("in Raw.bin", RawLog(5000));
    // The cases with a directory or the input itself as output pass --force, which shows that
    // forcing does not lift those refusals. 30724 is 3840 * 8 + 4, so it fails on the multiple
    // alone, being well below the maximum. A --buffer-size after the names is still read as an
    // option and reported for its missing value.
    const TCase cases[] = {
        {"missing input",
         {"all", "missing Raw.bin"},
         1,
         "adlog-convert: cannot open 'missing Raw.bin': No such file or directory\n"},
        {"input is a directory",
         {"all", "folder"},
         1,
         "adlog-convert: cannot read 'folder': Is a directory\n"},
        {"unknown format",
         {"csv", "in Raw.bin"},
         2,
         "adlog-convert: unknown format 'csv': use single, all, clear or hdf5\nTry 'adlog-convert "
         "--help' for more information.\n"},
        {"buffer size zero",
         {"--buffer-size", "0", "all", "in Raw.bin"},
         2,
         "adlog-convert: invalid buffer size '0': it must be a positive multiple of 8, at most "
         "16777216\nTry 'adlog-convert --help' for more information.\n"},
        {"buffer size not a multiple of 8",
         {"--buffer-size", "30724", "all", "in Raw.bin"},
         2,
         "adlog-convert: invalid buffer size '30724': it must be a positive multiple of 8, at most "
         "16777216\nTry 'adlog-convert --help' for more information.\n"},
        {"negative buffer size",
         {"--buffer-size", "-8", "all", "in Raw.bin"},
         2,
         "adlog-convert: invalid buffer size '-8': it must be a positive multiple of 8, at most "
         "16777216\nTry 'adlog-convert --help' for more information.\n"},
        {"buffer size not a number",
         {"--buffer-size", "8k", "all", "in Raw.bin"},
         2,
         "adlog-convert: invalid buffer size '8k': it must be a positive multiple of 8, at most "
         "16777216\nTry 'adlog-convert --help' for more information.\n"},
        {"buffer size without value",
         {"all", "in Raw.bin", "--buffer-size"},
         2,
         "adlog-convert: --buffer-size needs a value\nTry 'adlog-convert --help' for more "
         "information.\n"},
        {"unknown option",
         {"--fast", "all", "in Raw.bin"},
         2,
         "adlog-convert: unknown option '--fast'\nTry 'adlog-convert --help' for more "
         "information.\n"},
        {"input missing from the command",
         {"all"},
         2,
         "adlog-convert: expected FORMAT INPUT [OUTPUT]\nTry 'adlog-convert --help' for more "
         "information.\n"},
        {"too many names",
         {"all", "in Raw.bin", "a", "b"},
         2,
         "adlog-convert: expected FORMAT INPUT [OUTPUT]\nTry 'adlog-convert --help' for more "
         "information.\n"},
        {"output directory missing",
         {"all", "in Raw.bin", "nowhere/out.csv"},
         1,
         "adlog-convert: cannot create a file in 'nowhere/': No such file or directory\n"},
        {"output is a directory",
         {"--force", "all", "in Raw.bin", "folder"},
         1,
         "adlog-convert: 'folder' is a directory\n"},
        {"output is the input",
         {"--force", "all", "in Raw.bin", "in Raw.bin"},
         1,
         "adlog-convert: 'in Raw.bin' is the input itself\n"},
        {"hdf5: missing input",
         {"hdf5", "missing Raw.bin"},
         1,
         "adlog-convert: cannot open 'missing Raw.bin': No such file or directory\n"},
        {"hdf5: output directory missing",
         {"hdf5", "in Raw.bin", "nowhere/out.h5"},
         1,
         "adlog-convert: cannot create a file in 'nowhere/': No such file or directory\n"},
        {"hdf5: output is a directory",
         {"--force", "hdf5", "in Raw.bin", "folder"},
         1,
         "adlog-convert: 'folder' is a directory\n"},
        {"hdf5: odd channel count",
         {"--channels", "3", "hdf5", "in Raw.bin"},
         2,
         "adlog-convert: invalid channel count '3': it must be even, 2 to 16\nTry 'adlog-convert "
         "--help' for more information.\n"},
        {"hdf5: too many channels",
         {"--channels=18", "hdf5", "in Raw.bin"},
         2,
         "adlog-convert: invalid channel count '18': it must be even, 2 to 16\nTry 'adlog-convert "
         "--help' for more information.\n"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        TToolRun run = RunTool(test.Arguments);
        EXPECT_EQ(run.ExitCode, test.ExitCode);
        EXPECT_EQ(run.Errors, test.Errors);
        EXPECT_EQ(run.Output, "");
        // Nothing is removed between cases, so a file left by one of them also fails the cases
        // after it.
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"folder", "in Raw.bin"}));
        // The listing above would not show a file made inside "folder", which some cases name as
        // input or output.
        EXPECT_TRUE(std::filesystem::is_empty("folder"));
    }
}

TEST_F(AdlogConvertTest, FailedWriteRemovesThePartialOutput) {
    WriteFileBytes("in Raw.bin", RawLog(100000));
    // The file size limit (in blocks of 512 or 1024 bytes) lets the output start and then fails.
    for (const char* format : {"all", "hdf5"}) {
        SCOPED_TRACE(format);
        TToolRun run = RunToolWithFileLimit({format, "in Raw.bin", "out"});
        EXPECT_EQ(run.ExitCode, 1);
        // Only the quoted output name is required; the rest of the wording is left open.
        EXPECT_NE(run.Errors.find("'out'"), std::string::npos) << run.Errors;
        // This is the decisive check: a refusal to replace an "out" left by the first format would
        // also exit with 1 and quote that name.
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"in Raw.bin"}));
    }
}

TEST_F(AdlogConvertTest, DashWritesToStandardOutput) {
    std::string raw = RawLog(3000);
    WriteFileBytes("in Raw.bin", raw);
    // "-" as the output selects standard output. The text and the cut-off warning go to different
    // streams, so the text can be compared byte for byte, and the listing shows that no file named
    // "-" was made.
    TToolRun run = RunTool({"single", "in Raw.bin", "-"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_TRUE(run.Output == LoggerText(lfSingleCsv, raw, 30720));
    EXPECT_EQ(run.Errors, CutOffWarning("in Raw.bin"));
    EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"in Raw.bin"}));
}

TEST_F(AdlogConvertTest, HelpShowsUsageAndVersionTheVersion) {
    TToolRun run = RunTool({"--help"});
    EXPECT_EQ(run.ExitCode, 0);
    // With position 0, rfind can match only at the very start, so this is a prefix test: 0 when
    // the text begins this way, npos otherwise. What follows the first line is left open.
    EXPECT_EQ(
        run.Output.rfind("Usage: adlog-convert [--buffer-size BYTES] [--channels N] [--replace] "
                         "[--any-input]\n",
                         0),
        0u);
    TToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Output.rfind("adlog-convert ", 0), 0u) << version.Output;
}

// A FIFO or a character device is written into, as standard output is; nothing but a regular
// file is ever replaced, --force or not.
TEST_F(AdlogConvertTest, OutputsThatAreNotRegularFilesAreWrittenIntoOrRefused) {
    std::string raw = RawLog(4000);
    // Integer division drops the three stray bytes: 16003 / 4 * 4 = 16000.
    raw.resize(raw.size() / 4 * 4);
    WriteFileBytes("in Raw.bin", raw);
    for (const char* format : {"all", "hdf5"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(mkfifo("fifo", 0600), 0);
        std::string received;
        // Opening a FIFO for reading blocks until someone opens it for writing, so the reader
        // needs a thread of its own, started before the tool. It collects bytes until the writing
        // end is closed.
        std::thread reader([&received] {
            std::ifstream fifo("fifo", std::ios::binary);
            received.assign(std::istreambuf_iterator<char>(fifo), std::istreambuf_iterator<char>());
        });
        TToolRun run = RunTool({"--force", format, "in Raw.bin", "fifo"});
        // The thread fills received, so the string may be looked at only after the join.
        reader.join();
        EXPECT_EQ(run.ExitCode, 0) << run.Errors;
        // A second conversion, into a regular file, supplies the bytes to compare with. It runs
        // without --replace, so "file" must not exist yet.
        ASSERT_EQ(RunTool({format, "in Raw.bin", "file"}).ExitCode, 0);
        if (std::string(format) == "all") {
            EXPECT_TRUE(received == ReadFileBytes("file"));
        } else {
            // For HDF5 only the format's 8-byte signature at the start is compared, not the whole
            // file.
            EXPECT_EQ(received.substr(0, 8), "\x89HDF\r\n\x1a\n");
        }
        EXPECT_EQ(std::filesystem::status("fifo").type(), std::filesystem::file_type::fifo);
        // Both names have to be free for the next format: mkfifo fails on an existing name, and
        // the run without --replace would refuse an existing "file".
        std::filesystem::remove("fifo");
        std::filesystem::remove("file");

        TToolRun device = RunTool({"--force", format, "in Raw.bin", "/dev/null"});
        EXPECT_EQ(device.ExitCode, 0) << device.Errors;
        EXPECT_EQ(std::filesystem::status("/dev/null").type(),
                  std::filesystem::file_type::character);
    }

    // A socket and a symbolic link are neither replaced nor followed.
    int socketDescriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "socket");
    // bind creates the name "socket" in the directory, and closing the descriptor does not remove
    // it, so its type can still be checked after the close. The short relative name fits the small
    // fixed array in the address.
    ASSERT_EQ(bind(socketDescriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    WriteFileBytes("target", "keep me");
    std::filesystem::create_symlink("target", "link");
    for (const char* output : {"socket", "link"}) {
        SCOPED_TRACE(output);
        TToolRun run = RunTool({"--force", "all", "in Raw.bin", output});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_NE(run.Errors.find("not a regular file"), std::string::npos) << run.Errors;
    }
    close(socketDescriptor);
    EXPECT_EQ(std::filesystem::status("socket").type(), std::filesystem::file_type::socket);
    // is_symlink looks at the link itself, where status would follow it. That the target was not
    // written through the link is checked next.
    EXPECT_TRUE(std::filesystem::is_symlink("link"));
    EXPECT_EQ(ReadFileBytes("target"), "keep me");
    EXPECT_EQ(ListDirectory(),
              (std::vector<std::string>{"in Raw.bin", "link", "socket", "target"}));
}

// Killed halfway (the input, a sparse file of 64 GiB, is far from converted), a conversion leaves
// nothing behind where the file system has unnamed files.
TEST_F(AdlogConvertTest, AKilledConversionLeavesNoFileBehind) {
    // Finds out by trying. A file made with O_TMPFILE has no name and is gone once closed, so the
    // probe leaves nothing in the listing.
    int probe = open(".", O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) {
        GTEST_SKIP() << "no unnamed files in " << TempPath() << ": " << std::strerror(errno);
    }
    close(probe);
    // 6 << 20 >> 2 is 1572864 words, 6 MiB of log. Cutting off the stray bytes leaves exactly
    // 6291456 bytes.
    std::string raw = RawLog(6u << 20 >> 2);
    raw.resize(raw.size() / 4 * 4);
    WriteFileBytes("in Raw.bin", raw);
    // The added part is a hole that reads as zeros and takes next to no disk space. The 64-bit
    // type is needed because 64 << 30 does not fit a 32-bit int.
    std::filesystem::resize_file("in Raw.bin", std::uintmax_t{64} << 30);
    for (const char* format : {"all", "hdf5"}) {
        SCOPED_TRACE(format);
        // Each read of the input is an access event: three of them, more than one read of it, so
        // its output is under way.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // The watch has to be in place before the child starts, or its first reads could go
        // unseen.
        ASSERT_GE(inotify_add_watch(watch, "in Raw.bin", IN_ACCESS), 0);
        // These strings have to outlive the spawn, since argv only holds pointers into them. The
        // null pointer added after them ends the list, as posix_spawn requires.
        std::vector<std::string> command = {ADLOG_CONVERT_PATH, format, "in Raw.bin", "out"};
        std::vector<char*> argv;
        for (std::string& argument : command) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int reads = 0;
        // inotify merges identical events that are still unread, so three counted events stand for
        // at least three reads, and the count rises one at a time to end at exactly 3.
        while (reads < 3) {
            pollfd ready{watch, POLLIN, 0};
            // After 60 seconds without an event the wait is given up. The child is still killed
            // and reaped below, so a failed check leaves no process running.
            if (poll(&ready, 1, 60000) != 1) {
                break;
            }
            // The buffer is read through an inotify_event pointer, so it needs that type's
            // alignment. Records vary in length, a header and then len bytes of name, and one read
            // may return several; hence the stepping by both sizes.
            alignas(inotify_event) char events[4096];
            const ssize_t got = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                reads += (event->mask & IN_ACCESS) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        close(watch);
        EXPECT_EQ(reads, 3) << "the conversion did not get under way";
        // SIGKILL cannot be caught, so no cleanup code of the converter gets to run. The directory
        // stays clean only if the unfinished output never had a name in it.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the process is gone before the directory is listed. The status then
        // tells death by the signal from a conversion that ended by itself.
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"in Raw.bin"}));
    }
}

// What is not a regular file is refused at once, before anything is made: a FIFO without a
// writer would hang the converter, a link to /dev/zero would fill the disk. Bounded (and the
// output's size limited) so that a converter that does read them fails instead of hanging.
TEST_F(AdlogConvertTest, AnInputThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo("pipe Raw.bin", 0600), 0);
    std::filesystem::create_symlink("/dev/zero", "zero Raw.bin");
    struct TCase {
        const char* Input;
        const char* Kind;
    };
    // The link is judged by what it points to: the expected message calls it a character device,
    // not a link.
    for (const TCase test :
         {TCase{"pipe Raw.bin", "a FIFO"}, TCase{"zero Raw.bin", "a character device"}}) {
        for (const char* format : {"all", "hdf5"}) {
            SCOPED_TRACE(std::string(test.Input) + " to " + format);
            // The limit set in the shell is inherited by timeout and by the converter. timeout
            // kills the converter after 10 seconds and otherwise passes its exit status on, so the
            // 1 expected below is the converter's own.
            const TToolRun run = tooltest::RunProgramWithShell(
                "ulimit -f 2048", "/usr/bin/timeout",
                {"-s", "KILL", "10", ADLOG_CONVERT_PATH, format, test.Input, "out"});
            EXPECT_EQ(run.ExitCode, 1);
            EXPECT_EQ(run.Errors, "adlog-convert: cannot read '" + std::string(test.Input) +
                                      "': not a regular file (" + test.Kind + ")\n");
            EXPECT_EQ(ListDirectory(), (std::vector<std::string>{"pipe Raw.bin", "zero Raw.bin"}));
        }
    }
}

// An input that is empty or not a log is refused before anything is written, with the reason
// alone, and converted only with --any-input (or --force), with a warning.
TEST_F(AdlogConvertTest, RefusesWhatIsNotALogUnlessLetIn) {
    struct TCase {
        const char* Format;
        const char* Input;
        std::string Bytes;
        std::string What; // what the messages say of the input
    };
    // The explicit length of 29 keeps the zero bytes inside the literal, where a plain C string
    // would end at the first. With 200 bytes of 0xFF the file has 229 bytes, or 57 whole words, 50
    // of them with the top bit set as in RawLog's invalid words. "noise.bin" is 1000 words of
    // 0x80808080, and "short Raw.bin" has 3 of the 4 bytes a word needs.
    const TCase cases[] = {
        {"all", "empty Raw.bin", "", "is empty"},
        {"single", "picture Raw.bin",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0", 29) +
             std::string(200, '\xff'),
         "is not a log (not a raw log: most of its words are invalid)"},
        {"clear", "notes.txt",
         "These are my notes of the run on Tuesday: all sixteen channels, range 1.\n",
         "is not a log (not a raw log: its words do not follow the board's channel order)"},
        {"all", "short Raw.bin", "\x01\x02\x03", "is not a log (shorter than one sample word)"},
        {"hdf5", "noise.bin", std::string(4000, '\x80'),
         "is not a log (not a raw log: most of its words are invalid)"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Input);
        WriteFileBytes(test.Input, test.Bytes);
        TToolRun refused = RunTool({test.Format, test.Input, "out"});
        EXPECT_EQ(refused.ExitCode, 1);
        EXPECT_EQ(refused.Errors,
                  "adlog-convert: '" + std::string(test.Input) + "' " + test.What + "\n");
        EXPECT_EQ(ListDirectory(), (std::vector<std::string>{test.Input}));

        for (const char* option : {"--any-input", "--force"}) {
            SCOPED_TRACE(option);
            TToolRun letIn = RunTool({option, test.Format, test.Input, "out"});
            EXPECT_EQ(letIn.ExitCode, 0);
            // The warning names the option that was given and has to be the only message: the
            // picture has one byte after its last whole word, yet no cut-off warning is expected
            // with it.
            EXPECT_EQ(letIn.Errors, "adlog-convert: warning: '" + std::string(test.Input) + "' " +
                                        test.What + "; converted anyway (" + option + ")\n");
            std::vector<std::string> both = {"out", test.Input};
            // The comparison depends on order, and "out" sorts after "notes.txt" but before
            // "picture Raw.bin".
            std::sort(both.begin(), both.end());
            EXPECT_EQ(ListDirectory(), both);
            // An empty input that is let in still yields the header line, and nothing more. The
            // one empty input in the table is converted to "all", so that format's header is
            // spelled out here.
            if (test.Bytes.empty()) {
                EXPECT_EQ(
                    ReadFileBytes("out"),
                    "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\","
                    "\"Ch7\",\"Ch8\",\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n");
            }
            // The next case's plain run must find the name free, and its listing expects the input
            // alone.
            std::filesystem::remove("out");
        }
        std::filesystem::remove(test.Input);
    }
}

// A text log becomes no other text log, and a clear text (which keeps no gap's count) no HDF5
// file, whatever the options: the reason, and nothing written.
TEST_F(AdlogConvertTest, RefusesATextLogItCannotConvert) {
    struct TCase {
        const char* Format;
        const char* Input;
        std::string Bytes;
        const char* Errors;
    };
    // Each input starts with the logger's own header line for its format, followed by a single
    // row. The first two cases cross the CSV formats in both directions; the third asks for HDF5
    // from clear text.
    const TCase cases[] = {
        {"single", "run All.csv",
         std::string(LogHeaderLine(lfAllCsv)) + "0,100,300,,,,,,,-100,,,,,,,\r\n",
         "adlog-convert: 'run All.csv' is a text log (all-channels CSV); the text formats are "
         "made from a raw log only\n"},
        {"all", "run Single.csv",
         std::string(LogHeaderLine(lfSingleCsv)) + "1,\"0000012C\",0,0,\"00\",300\r\n",
         "adlog-convert: 'run Single.csv' is a text log (single-sample CSV); the text formats "
         "are made from a raw log only\n"},
        {"hdf5", "run Clear All.txt",
         std::string(LogHeaderLine(lfClearAllText)) + "0000000000000000\t 012C\r\n",
         "adlog-convert: 'run Clear All.txt' is a text log (clear all text), which keeps no "
         "count of the samples its gaps lost; hdf5 is made from a raw, all-channels CSV or "
         "single-sample CSV log\n"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Input);
        WriteFileBytes(test.Input, test.Bytes);
        for (const char* option : {"--replace", "--any-input", "--force"}) {
            SCOPED_TRACE(option);
            // The message is the same for every option: neither leave to replace a file nor leave
            // to take any input lifts this refusal.
            TToolRun refused = RunTool({option, test.Format, test.Input, "out"});
            EXPECT_EQ(refused.ExitCode, 1);
            EXPECT_EQ(refused.Errors, test.Errors);
            EXPECT_EQ(ListDirectory(), (std::vector<std::string>{test.Input}));
        }
        std::filesystem::remove(test.Input);
    }
}

// A log whose start is sound but most of whose words are invalid converts with a warning: the
// words are counted as they are converted.
TEST_F(AdlogConvertTest, WarnsWhenMostWordsAreInvalid) {
    // Longer than the first read of either kind of output; 1100 invalid words.
    const std::string start = RawLog(1100000).substr(0, 4 * 1100000);
    // Cutting start at 4 * 1100000 bytes dropped the stray ones. It holds 1100000 / 1000 = 1100
    // invalid words, and the 1500000 words of 0x80808080 added here bring that to 1501100 of
    // 2600000, more than half.
    WriteFileBytes("late.bin", start + std::string(4 * 1500000, '\x80'));
    for (const char* format : {"all", "hdf5"}) {
        SCOPED_TRACE(format);
        // The second format needs --force to replace the first one's "out". The start passes as a
        // log, so no "converted anyway" warning is expected beside the count.
        TToolRun run = RunTool({"--force", format, "late.bin", "out"});
        EXPECT_EQ(run.ExitCode, 0);
        EXPECT_EQ(run.Errors, "adlog-convert: warning: 1501100 of the 2600000 words of 'late.bin' "
                              "are invalid; is it a raw log?\n");
    }
}

} // namespace
