// adlog-record run as a user runs it: whole runs on the simulated board, checked against the
// board's stream and the run record; how it ends (duration, signals, failure); its options and
// Go's checks; the board list; one board, one run.

#include "boardsim/boardsim_control.h"
#include "logread/log_document.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/recorder_process.h"
#include "tests/tools/tool_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using testsupport::TempDirectoryTest;

using namespace std::chrono_literals;

const std::string Recorder = ADLOG_RECORD_PATH;
// What a recorder needs besides the time it records: to start, to write its first buffers, to
// stop and write out, also under the sanitizers on a busy machine. Only a hung recorder, or one
// that goes on when it should end, reaches it.
constexpr std::chrono::milliseconds Ready = tooltest::TRecorderProcess::Ready;
// A recorder that refuses its options, its settings or a board it cannot have does so before
// it touches the board.
constexpr std::chrono::milliseconds Refusal = 5s;

// The recorder run to its end, given its recording time and Ready.
tooltest::TToolRun RunRecorder(const std::vector<std::string>& arguments,
                               std::chrono::milliseconds recording = 0ms) {
    return tooltest::RunProgram(Recorder, arguments, recording + Ready);
}

using tooltest::TStart;

// The recorder under test.
class TRecorderProcess : public tooltest::TRecorderProcess {
public:
    explicit TRecorderProcess(const std::vector<std::string>& arguments, TStart start = {})
        : tooltest::TRecorderProcess(Recorder, arguments, start) {}
};

// Waits until a log in the current directory holds at least `bytes`, woken by each change of a
// file there; false after Ready (the recorder writes 4 MB a second).
bool WaitForLogBytes(uint64_t bytes, const std::string& folder = ".") {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + Ready;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".bin" && entry.file_size() >= bytes)
                reached = true;
        pollfd changed{watch, POLLIN, 0};
        if (!reached && poll(&changed, 1, 100) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return reached;
}

// The size of the one raw log in the current directory; 0 while there is none.
uint64_t LogBytes() {
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().extension() == ".bin")
            return entry.file_size();
    return 0;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The log a run named on standard output, checked against the stream the board made for the
// recorder's default settings, and its record read.
struct TLogCheck {
    std::string Path;
    uint64_t Bytes = 0;
    boardsim::TStreamVerifier Verifier{boardsim::TStreamSettings{}};
    nlohmann::json Record; // mutable: a key the record lacks reads as null
};

void CheckLog(const std::string& output, TLogCheck& check) {
    ASSERT_FALSE(output.empty()) << "no log named";
    check.Path = FirstLine(output);
    std::ifstream log(check.Path, std::ios::binary);
    ASSERT_TRUE(log) << check.Path;
    std::vector<char> bytes(1 << 16);
    while (log.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || log.gcount() > 0) {
        check.Verifier.Feed(bytes.data(), static_cast<std::size_t>(log.gcount()));
        check.Bytes += static_cast<uint64_t>(log.gcount());
    }
    std::ifstream record(check.Path + ".json");
    ASSERT_TRUE(record);
    check.Record = nlohmann::json::parse(record);
}

class AdlogRecord : public TempDirectoryTest {
protected:
    void SetUp() override {
        // The board locks of this test alone: other tests run recorders on board 0 at once.
        std::filesystem::create_directory("locks");
        setenv("ADLOG_LOCK_DIR", (TempPath() / "locks").c_str(), 1);
    }
};

TEST_F(AdlogRecord, RecordsForItsDurationWhatTheBoardMadeWithARecordThatAgrees) {
    const tooltest::TToolRun run = RunRecorder({"--format", "raw", "--seconds", "3"}, 3s);
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("DMADataSize = 7800\nStart/Stop = "), std::string::npos)
        << run.Errors;
    EXPECT_NE(run.Errors.find("\nDone.\n"), std::string::npos) << run.Errors;
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(run.Output, check));
    EXPECT_EQ(check.Path.substr(0, 2), "./");
    EXPECT_EQ(check.Path.substr(check.Path.size() - 21), " 62500 Hz @ 1 Raw.bin");
    EXPECT_TRUE(check.Verifier.Ok()) << check.Verifier.FirstError();
    // 3 s at 1 MS/s counted from the board's clock: at least that (a loaded machine may stop
    // later, which is no fault).
    EXPECT_GE(check.Verifier.NextIndex(), 3'000'000u);
    nlohmann::json& record = check.Record;
    EXPECT_EQ(record["state"], "complete");
    EXPECT_EQ(record["log_file"], check.Path.substr(2));
    EXPECT_EQ(record["bytes"], check.Bytes);
    EXPECT_EQ(record["words"], check.Bytes / 4);
    EXPECT_EQ(record["invalid_words"], 2 * check.Verifier.Gaps());
    EXPECT_EQ(record["board"]["index"], 0);
    EXPECT_EQ(record["board"]["name"], "SimDAQ 1616 PCIe \u00b112 V (simulated)");
    EXPECT_EQ(record["channels"], 16);
    EXPECT_EQ(record["rate_hz"], 62500);
    EXPECT_EQ(record["halted"], false);
    EXPECT_EQ(record["end"]["code"], 995);
    EXPECT_GT(record["duration_s"].get<double>(), 2.9);

    // The checksums the run kept are those of the log on the disk, and a byte changed since is
    // found in its piece (3 s of 1 MS/s fill one of 16 MiB).
    const tooltest::TToolRun verified =
        tooltest::RunProgram(ADLOG_INFO_PATH, {"--verify", check.Path});
    EXPECT_EQ(verified.ExitCode, 0) << verified.Output;
    EXPECT_EQ(
        verified.Output.rfind(check.Path + ": verified: 1 piece of 16777216 bytes matches", 0), 0u)
        << verified.Output;
    {
        std::fstream log(check.Path, std::ios::in | std::ios::out | std::ios::binary);
        log.seekg(1001);
        const char byte = static_cast<char>(log.get());
        log.seekp(1001);
        log.put(static_cast<char>(byte ^ 0x40));
    }
    const tooltest::TToolRun flipped =
        tooltest::RunProgram(ADLOG_INFO_PATH, {"--verify", check.Path});
    EXPECT_EQ(flipped.ExitCode, 1);
    EXPECT_EQ(flipped.Output.rfind(check.Path + ": piece 0 differs: bytes 0 to " +
                                       std::to_string(check.Bytes - 1) + " (words 0 to " +
                                       std::to_string(check.Bytes / 4 - 1) + ")\n",
                                   0),
              0u)
        << flipped.Output;
}

// Each end signal ends the run through Stop, every buffer written: the log is whole. SIGINT and
// SIGTERM do so even when the recorder was started with them ignored (a shell's background
// job); an ignored hangup stays ignored (nohup), and the run goes on until SIGTERM.
TEST_F(AdlogRecord, AnEndSignalEndsTheRunThroughStopWithTheLogComplete) {
    struct TCase {
        int Signal;
        int IgnoredAtStart;
    };
    for (const TCase c : {TCase{SIGINT, 0}, TCase{SIGTERM, 0}, TCase{SIGHUP, 0},
                          TCase{SIGINT, SIGINT}, TCase{SIGTERM, SIGTERM}, TCase{SIGHUP, SIGHUP}}) {
        SCOPED_TRACE(testing::Message() << c.Signal << " ignored " << c.IgnoredAtStart);
        TRecorderProcess recorder({"--format", "raw", "--dir", TempPath().string()},
                                  TStart{c.IgnoredAtStart});
        ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
        ASSERT_TRUE(WaitForLogBytes(4 * 30720)) << "no buffers written";
        kill(recorder.Pid(), c.Signal);
        if (c.Signal == SIGHUP && c.IgnoredAtStart == SIGHUP) {
            // Recording on well past the signal.
            ASSERT_TRUE(WaitForLogBytes(LogBytes() + 16 * 30720));
            EXPECT_TRUE(recorder.Running());
            kill(recorder.Pid(), SIGTERM);
        }
        EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
        EXPECT_NE(recorder.Errors().find("\nDone.\n"), std::string::npos) << recorder.Errors();
        TLogCheck check;
        ASSERT_NO_FATAL_FAILURE(CheckLog(testsupport::ReadFileBytes("recorder.out"), check));
        EXPECT_TRUE(check.Verifier.Ok()) << check.Verifier.FirstError();
        EXPECT_EQ(check.Record["state"], "complete");
        EXPECT_EQ(check.Record["bytes"], check.Bytes);
        std::remove(check.Path.c_str());
        std::remove((check.Path + ".json").c_str());
    }
}

// Its messages going nowhere (a pipe whose reader ended, as `| head -1` leaves it) do not end
// the run: it records for its time and ends through Stop. A folder's name is the system's bytes,
// printed as they are.
TEST_F(AdlogRecord, RecordsToItsEndWithoutAReaderOfItsMessagesIntoAFolderOfAnyName) {
    const std::string folder = "Gr\u00fc\u00dfe";
    std::filesystem::create_directory(folder);
    TRecorderProcess recorder({"--format", "raw", "--seconds", "1", "--dir", folder},
                              TStart{0, true});
    EXPECT_EQ(recorder.Wait(1s + Ready), 0);
    const std::string output = testsupport::ReadFileBytes("recorder.out");
    EXPECT_EQ(output.substr(0, folder.size() + 1), folder + "/") << output;
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(output, check));
    EXPECT_TRUE(check.Verifier.Ok()) << check.Verifier.FirstError();
    EXPECT_EQ(check.Record["state"], "complete");
}

// Options it cannot take are usage errors; settings Go rejects are said in Go's own words.
// Neither makes a file.
TEST_F(AdlogRecord, RefusesBadOptionsAndSettingsAsGoDoesWithStatusTwo) {
    struct TCase {
        std::vector<std::string> Arguments;
        std::string FirstLine;
    };
    const TCase cases[] = {
        {{"--frobnicate"}, "adlog-record: unknown option '--frobnicate'"},
        {{"--format", "single"}, "adlog-record: unknown format 'single'"},
        {{"--format"}, "adlog-record: --format needs a value"},
        {{"--range", "7"}, "adlog-record: --range takes a range index from 0 to 6"},
        {{"--board", "one"}, "adlog-record: --board takes a board's index or 'list'"},
        {{"--board", "3"}, "adlog-record: no board 3 ('--board list' shows the boards)"},
        {{"--seconds", "-1"}, "adlog-record: --seconds takes a number of seconds"},
        {{"--seconds", "inf"}, "adlog-record: --seconds takes a number of seconds"},
        {{"--seconds", "1e12"}, "adlog-record: --seconds takes a number of seconds"},
        {{"--channels", "3"}, "adlog-record: Can't acquire odd number of channels."},
        {{"--channels", "18"}, "adlog-record: Can't acquire 18 channels."},
        {{"--differential", "--channels", "10"}, "adlog-record: Can't acquire 10 channels."},
        {{"--channels", "x"}, "adlog-record: 'x' is not a valid integer value."},
        {{"--rate", "fast"}, "adlog-record: 'fast' is not a valid floating point value."},
        // With a duration, so that a rate let through ends its run instead of waiting forever.
        {{"--rate", "0", "--seconds", "1"},
         "adlog-record: --rate takes a speed per channel above 0 Hz, not '0'"},
        {{"--rate=-62500", "--seconds=1"},
         "adlog-record: --rate takes a speed per channel above 0 Hz, not '-62500'"},
        {{"--rate", "-0.5", "--seconds", "1"},
         "adlog-record: --rate takes a speed per channel above 0 Hz, not '-0.5'"},
        {{"--dir"}, "adlog-record: --dir needs a value"},
        {{"--dir", "--seconds", "1"}, "adlog-record: --dir needs a value"},
        {{"--dir="}, "adlog-record: --dir needs a directory"},
        {{"--differential=yes"}, "adlog-record: --differential takes no value"},
        {{"--channels=3"}, "adlog-record: Can't acquire odd number of channels."},
        {{"--stream"}, "adlog-record: --stream needs a value"},
        {{"--stream", "udp://127.0.0.1:5555"},
         "adlog-record: --stream udp://127.0.0.1:5555: it is not ipc, ipc://PATH, a port or "
         "tcp://HOST:PORT"},
        {{"--stream", "tcp://127.0.0.1:0"},
         "adlog-record: --stream tcp://127.0.0.1:0: the port is not a number from 1 to 65535"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.FirstLine);
        // A recorder that takes them records until it is killed.
        const tooltest::TToolRun run = tooltest::RunProgram(Recorder, test.Arguments, Refusal);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_EQ(FirstLine(run.Errors), test.FirstLine);
        EXPECT_EQ(run.Output, "");
    }
    EXPECT_EQ(testsupport::ListDirectory(), std::vector<std::string>{"locks"});
}

// Every option takes its value after "=" as well as after a space.
TEST_F(AdlogRecord, TakesEachValueAfterAnEqualsSign) {
    std::filesystem::create_directory("runs");
    const tooltest::TToolRun run =
        tooltest::RunProgram(Recorder, {"--channels=4", "--rate=20000", "--range=2", "--format=raw",
                                        "--dir=runs", "--seconds=0.5", "--board=1"});
    EXPECT_EQ(run.ExitCode, 0) << run.Errors;
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(run.Output, check));
    EXPECT_EQ(check.Path.substr(0, 5), "runs/");
    EXPECT_EQ(check.Path.substr(check.Path.size() - 21), " 20000 Hz @ 2 Raw.bin");
    EXPECT_EQ(check.Record["channels"], 4);
    EXPECT_EQ(check.Record["board"]["index"], 1);
    EXPECT_EQ(check.Record["log_format"]["code"], 1);
}

TEST_F(AdlogRecord, ListsTheBoardsAsTheWindowDoes) {
    const tooltest::TToolRun run = tooltest::RunProgram(Recorder, {"--board", "list"}, Refusal);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output, "[0] SimDAQ 1616 PCIe \u00b112 V (simulated)\n"
                          "[1] SimDAQ 1616 PCI (simulated)\n"
                          "[2] SimDAQ 1616 USB (simulated)\n");
}

// A run that cannot record ends with status 1: a folder it cannot write to, a log write that
// fails (a file-size limit, as a full disk), whose record says why.
TEST_F(AdlogRecord, ARunThatCannotRecordEndsWithStatusOne) {
    const tooltest::TToolRun missing = RunRecorder({"--dir", "no such folder", "--seconds", "1"});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(missing.Errors, "adlog-record: no such folder: No such file or directory\n");

    // Its 100 kB fill in a fraction of a second: one that recorded on would take its 30 s.
    const tooltest::TToolRun full = tooltest::RunProgramWithShell(
        "trap '' XFSZ; ulimit -f 200", Recorder, {"--seconds", "30"}, Ready);
    EXPECT_EQ(full.ExitCode, 1) << full.Errors;
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(full.Output, check));
    EXPECT_EQ(check.Record["state"], "failed");
    EXPECT_NE(check.Record["reason"].get<std::string>(), "");
}

// One board, one run: a second recorder on the board is refused before it touches the board,
// naming the first, which records on and ends whole.
TEST_F(AdlogRecord, ASecondRecorderOnTheSameBoardIsRefusedAndTheFirstRecordsOn) {
    TRecorderProcess first({"--format", "raw"});
    ASSERT_TRUE(first.WaitForLine("Start/Stop = ")) << first.Errors();

    const tooltest::TToolRun second = RunRecorder({"--seconds", "1"});
    EXPECT_EQ(second.ExitCode, 1);
    EXPECT_EQ(second.Errors, "Board 0 is in use: adlog-record (process " +
                                 std::to_string(first.Pid()) + ") is recording from it.\n");
    EXPECT_EQ(second.Output, "");
    // Another board is free.
    std::filesystem::create_directory("other");
    const tooltest::TToolRun other =
        RunRecorder({"--board", "1", "--seconds", "0.2", "--dir", "other"}, 200ms);
    EXPECT_EQ(other.ExitCode, 0) << other.Errors;

    ASSERT_TRUE(WaitForLogBytes(4 * 30720));
    kill(first.Pid(), SIGINT);
    EXPECT_EQ(first.Wait(), 0) << first.Errors();
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(testsupport::ReadFileBytes("recorder.out"), check));
    EXPECT_TRUE(check.Verifier.Ok()) << check.Verifier.FirstError();
    EXPECT_EQ(check.Record["state"], "complete");
}

// What others can put at the board lock's name neither switches the lock off nor hangs Go: a
// symbolic link or a FIFO refuses the run with the reason, and a planted owner's text is shown
// escaped; status 1 at once, no log, nothing written through the link.
TEST_F(AdlogRecord, ALockNameThatHoldsNoLockRefusesTheRunWithTheReason) {
    const std::string lock = (TempPath() / "locks" / "adlog-board-0.lock").string();
    testsupport::WriteFileBytes("elsewhere", "keep me\n");
    int held = -1;
    struct TCase {
        const char* What;
        std::function<void()> Plant;
        std::string Line;
    };
    const TCase cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink("../elsewhere", lock.c_str()), 0); },
         "Board lock " + lock +
             " is a symbolic link, not a lock file. Go is refused until it is removed."},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0444), 0); },
         "Board lock " + lock + " is a FIFO, not a lock file. Go is refused until it is removed."},
        {"an owner's text that clears the terminal",
         [&] {
             held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
             ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
             const std::string text = "4321 \x1b[2J\x1b[Hadlog-record\n";
             ASSERT_EQ(write(held, text.data(), text.size()), static_cast<ssize_t>(text.size()));
         },
         "Board 0 is in use: \\x1b[2J\\x1b[Hadlog-record (process 4321) is recording from it."},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.What);
        ASSERT_NO_FATAL_FAILURE(test.Plant());
        TRecorderProcess recorder({"--seconds", "1"});
        EXPECT_EQ(recorder.Wait(Refusal), 1);
        EXPECT_EQ(recorder.Errors(), test.Line + "\n");
        EXPECT_EQ(testsupport::ReadFileBytes("recorder.out"), "");
        EXPECT_EQ(testsupport::ReadFileBytes("elsewhere"), "keep me\n");
        EXPECT_EQ(testsupport::ListDirectory(),
                  (std::vector<std::string>{"elsewhere", "locks", "recorder.out"}));
        if (held >= 0)
            close(held);
        held = -1;
        std::filesystem::remove(lock);
    }
}

// Another user's lock file in a shared sticky folder (as /run/lock) is that user's lock: held,
// it refuses the run as any owner's does; free, the run takes it even where it may only read
// it. One it cannot open refuses Go, and a FIFO it may only read refuses it without waiting for
// a writer. The recorder runs as another user where the test can switch users.
TEST_F(AdlogRecord, AnotherUsersLockFileInASharedFolderIsThatUsersLock) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running the recorder as another user takes root and setpriv";
    constexpr uid_t Other = 65534;
    // The lock files are root's; user 65534 reaches this folder and makes its log in "logs".
    ASSERT_EQ(chmod(TempPath().c_str(), 0755), 0);
    ASSERT_EQ(chmod("locks", 01777), 0);
    std::filesystem::create_directory("logs");
    ASSERT_EQ(chmod("logs", 0777), 0);
    const std::string lock = (TempPath() / "locks" / "adlog-board-0.lock").string();
    const std::string owner = "4321 adlog-record\n";
    struct TCase {
        const char* What;
        bool Fifo;
        mode_t Mode;
        bool Held;
        int Status;
        std::string Line; // the only line, when refused
    };
    const TCase cases[] = {
        {"held", false, 0644, true, 1,
         "Board 0 is in use: adlog-record (process 4321) is recording from it."},
        {"free, readable", false, 0644, false, 0, ""},
        {"unreadable", false, 0600, false, 1,
         "Board lock " + lock +
             " cannot be opened: Permission denied. Go is refused: its owner may be recording "
             "from this board."},
        {"a FIFO", true, 0644, false, 1,
         "Board lock " + lock + " is a FIFO, not a lock file. Go is refused until it is removed."},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.What);
        int handle = -1;
        if (test.Fifo) {
            ASSERT_EQ(mkfifo(lock.c_str(), test.Mode), 0);
        } else {
            handle = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, test.Mode);
            ASSERT_GE(handle, 0);
            ASSERT_EQ(write(handle, owner.data(), owner.size()),
                      static_cast<ssize_t>(owner.size()));
            if (test.Held) {
                ASSERT_EQ(flock(handle, LOCK_EX | LOCK_NB), 0);
            }
        }
        TRecorderProcess recorder({"--seconds", "0.2", "--dir", "logs"}, TStart{.User = Other});
        EXPECT_EQ(recorder.Wait(test.Status == 0 ? 200ms + Ready : Refusal), test.Status)
            << recorder.Errors();
        if (test.Status == 0) {
            TLogCheck check;
            ASSERT_NO_FATAL_FAILURE(CheckLog(testsupport::ReadFileBytes("recorder.out"), check));
            EXPECT_EQ(check.Record["state"], "complete");
        } else {
            EXPECT_EQ(recorder.Errors(), test.Line + "\n");
            EXPECT_EQ(testsupport::ListDirectory("logs"), std::vector<std::string>{});
        }
        if (handle >= 0)
            close(handle);
        std::filesystem::remove(lock);
        std::filesystem::remove_all("logs");
        std::filesystem::create_directory("logs");
        ASSERT_EQ(chmod("logs", 0777), 0);
    }
}

// A line that does not end (a stuck script, binary input) marks the run with its start once
// 4096 bytes have come, and the rest of it marks nothing; the next line marks as usual.
TEST_F(AdlogRecord, AnEndlessInputLineMarksOnceWithItsStart) {
    TRecorderProcess recorder({"--format", "raw"});
    ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
    recorder.Send(std::string(5000, 'a'));
    ASSERT_TRUE(recorder.WaitForLine("Marker 1 at ")) << recorder.Errors();
    recorder.Send(std::string(5000, 'b') + "\nnext\n");
    ASSERT_TRUE(recorder.WaitForLine("Marker 2 at ")) << recorder.Errors();
    kill(recorder.Pid(), SIGINT);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(testsupport::ReadFileBytes("recorder.out"), check));
    nlohmann::json& markers = check.Record["markers"];
    ASSERT_EQ(markers.size(), 2u) << markers;
    EXPECT_EQ(markers[0]["text"], std::string(200, 'a'));
    EXPECT_EQ(markers[1]["text"], "next");
}

// A line on standard input marks the run where the log has got to when it arrives: between
// the words the log held before the line was sent (less one buffer) and those it held once the
// marker was confirmed. The record, adlog-info, the HDF5 export and the viewer's document all carry
// the same markers.
TEST_F(AdlogRecord, EachInputLineMarksTheRunWhereTheLogHasGotTo) {
    TRecorderProcess recorder({"--format", "raw"});
    ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
    uint64_t bounds[2][2] = {};
    const auto mark = [&](int index, uint64_t logBytes, const std::string& line) {
        ASSERT_TRUE(WaitForLogBytes(logBytes));
        bounds[index][0] = LogBytes() / 4;
        recorder.Send(line);
        ASSERT_TRUE(recorder.WaitForLine("Marker " + std::to_string(index + 1) + " at "))
            << recorder.Errors();
        bounds[index][1] = LogBytes() / 4;
    };
    ASSERT_NO_FATAL_FAILURE(mark(0, 16 * 30720, "stimulus on\n"));
    ASSERT_NO_FATAL_FAILURE(mark(1, 48 * 30720, "\nstimulus \u00b1 off"));
    kill(recorder.Pid(), SIGINT);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    // A line not ended yet marks nothing.
    EXPECT_EQ(recorder.Errors().find("Marker 3 "), std::string::npos);

    TLogCheck check;
    ASSERT_NO_FATAL_FAILURE(CheckLog(testsupport::ReadFileBytes("recorder.out"), check));
    nlohmann::json& markers = check.Record["markers"];
    ASSERT_EQ(markers.size(), 2u) << markers;
    EXPECT_EQ(markers[0]["text"], "stimulus on");
    EXPECT_EQ(markers[1]["text"], "");
    const uint64_t first = markers[0]["position"];
    const uint64_t second = markers[1]["position"];
    for (int index = 0; index < 2; ++index) {
        nlohmann::json& marker = markers[index];
        // The writer counts a buffer's words once all of them are in the file: up to one
        // buffer (7680 words) may be in the file and not yet counted.
        EXPECT_GE(marker["position"].get<uint64_t>() + 7680, bounds[index][0]) << marker;
        EXPECT_LE(marker["position"].get<uint64_t>(), bounds[index][1]) << marker;
        EXPECT_GT(marker["seconds"].get<double>(), 0) << marker;
        EXPECT_EQ(marker["time"].get<std::string>().substr(0, 2), "20") << marker;
    }
    EXPECT_GT(markers[1]["seconds"].get<double>(), markers[0]["seconds"].get<double>());

    // adlog-info: one line each.
    const tooltest::TToolRun info = tooltest::RunProgram(ADLOG_INFO_PATH, {check.Path});
    EXPECT_EQ(info.ExitCode, 0) << info.Errors;
    // Without a gap before it a marker's sweep is its word / 16 (a loaded machine may have made
    // one; the readers' tests place markers behind gaps).
    const bool noGap = check.Record["gaps"] == 0;
    const std::string firstLine = "  marker:         word " + std::to_string(first) + " (sweep " +
                                  std::to_string(first / 16) + "), ";
    if (noGap) {
        EXPECT_NE(info.Output.find(firstLine), std::string::npos) << info.Output;
    }
    EXPECT_NE(info.Output.find(": stimulus on\n"), std::string::npos) << info.Output;
    const tooltest::TToolRun infoJson =
        tooltest::RunProgram(ADLOG_INFO_PATH, {"--json", check.Path});
    nlohmann::json reported = nlohmann::json::parse(infoJson.Output);
    // The record's markers, each with where the log places it (no gaps here: word / 16).
    nlohmann::json reportedMarkers = reported["markers"];
    ASSERT_EQ(reportedMarkers.size(), 2u) << reportedMarkers;
    if (noGap) {
        EXPECT_EQ(reportedMarkers[0]["sweep"], first / 16);
    }
    EXPECT_EQ(reportedMarkers[0]["in_log"], true);
    for (nlohmann::json& marker : reportedMarkers) {
        marker.erase("sweep");
        marker.erase("in_log");
    }
    EXPECT_EQ(reportedMarkers, markers);

    // The HDF5 export: a row per marker, its sweep the row of the data it lies before.
    const tooltest::TToolRun convert =
        tooltest::RunProgram(ADLOG_CONVERT_PATH, {"hdf5", check.Path, "run.h5"});
    ASSERT_EQ(convert.ExitCode, 0) << convert.Errors;
    struct TRow {
        int64_t Sweep;
        uint64_t Position;
        char* Text;
    };
    const hid_t file = H5Fopen("run.h5", H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t data = H5Dopen2(file, "markers", H5P_DEFAULT);
    const hid_t text = H5Tcopy(H5T_C_S1);
    H5Tset_size(text, H5T_VARIABLE);
    H5Tset_cset(text, H5T_CSET_UTF8);
    const hid_t row = H5Tcreate(H5T_COMPOUND, sizeof(TRow));
    H5Tinsert(row, "sweep", HOFFSET(TRow, Sweep), H5T_NATIVE_INT64);
    H5Tinsert(row, "position", HOFFSET(TRow, Position), H5T_NATIVE_UINT64);
    H5Tinsert(row, "text", HOFFSET(TRow, Text), text);
    TRow rows[2] = {};
    ASSERT_GE(data, 0);
    EXPECT_GE(H5Dread(data, row, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows), 0);
    if (noGap) {
        EXPECT_EQ(rows[0].Sweep, static_cast<int64_t>(first / 16));
    }
    EXPECT_EQ(rows[0].Position, first);
    EXPECT_STREQ(rows[0].Text, "stimulus on");
    EXPECT_EQ(rows[1].Position, second);
    EXPECT_STREQ(rows[1].Text, "");
    for (TRow& read : rows)
        std::free(read.Text);
    H5Tclose(row);
    H5Tclose(text);
    H5Dclose(data);
    H5Fclose(file);

    // The viewer's document.
    std::string error;
    const auto document = logread::TLogDocument::Open(check.Path, error);
    ASSERT_TRUE(document) << error;
    ASSERT_EQ(document->Settings().Markers.size(), 2u);
    EXPECT_EQ(document->Settings().Markers[0].Position, first);
    EXPECT_EQ(document->Settings().Markers[0].Text, "stimulus on");
    EXPECT_EQ(document->Settings().Markers[1].Position, second);
}

} // namespace

// A recorder killed at once after it confirmed a marker: the marker was on the disk when it was
// confirmed, so --finish brings it back, with how far the log was known to be durable and the
// checksum pieces, and leaves the folder as a finished run leaves it (log and record).
TEST_F(AdlogRecord, AMarkerConfirmedJustBeforeAKillIsRestoredByFinish) {
    std::string logName;
    {
        TRecorderProcess recorder({"--format", "raw"});
        ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
        ASSERT_TRUE(WaitForLogBytes(64 * 30720));
        recorder.Send("stimulus on\n");
        ASSERT_TRUE(recorder.WaitForLine("Marker 1 at ")) << recorder.Errors();
        kill(recorder.Pid(), SIGKILL);
        EXPECT_EQ(recorder.Wait(), -1);
    }
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().extension() == ".bin")
            logName = entry.path().filename().string();
    ASSERT_FALSE(logName.empty());
    const uint64_t logBytes = std::filesystem::file_size(logName);

    const tooltest::TToolRun finish = tooltest::RunProgram(ADLOG_INFO_PATH, {"--finish", logName});
    ASSERT_EQ(finish.ExitCode, 0) << finish.Errors;
    std::ifstream in(logName + ".json");
    nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["state"], "failed");
    ASSERT_EQ(record["markers"].size(), 1u) << record["markers"];
    EXPECT_EQ(record["markers"][0]["text"], "stimulus on");
    EXPECT_GE(record["markers"][0]["position"].get<uint64_t>(), 64u * 30720 / 4 - 7680);
    ASSERT_TRUE(record["durable"].is_object()) << record;
    EXPECT_GT(record["durable"]["bytes"].get<uint64_t>(), 0u);
    EXPECT_LE(record["durable"]["bytes"].get<uint64_t>(), logBytes);
    EXPECT_EQ(record["durable"]["words"].get<uint64_t>() * 4, record["durable"]["bytes"]);
    EXPECT_EQ(record["checksums"]["piece_hash"], "xxh3-64");
    EXPECT_TRUE(record["checksums"]["sha256"].is_null());
    EXPECT_TRUE(record["realtime"].is_null());
    EXPECT_EQ(record["flush_period_s"], 1.0);
    // The journal and the record's room are gone with the repair.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, testing::UnorderedElementsAre(logName, logName + ".json", "recorder.out"));
}

// Another program acting on the log folder during a run: the run ends by itself with a line that
// says what happened, a record that tells the truth where one can be written, and status 1.
TEST_F(AdlogRecord, ALogTakenAwayUnderTheRunEndsItWithStatusOne) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string& log)> Fault;
        const char* What; // in "The log <name> was <what> by another program. Logging stopped."
        bool RecordWritten;
    };
    const TCase cases[] = {
        {"truncated", [](const std::string& log) { std::filesystem::resize_file(log, 0); },
         "cut short", true},
        {"removed", [](const std::string& log) { std::filesystem::remove(log); }, "removed", true},
        {"replaced",
         [](const std::string& log) {
             std::filesystem::rename(log, "run/elsewhere");
             std::ofstream(log) << "another file";
         },
         "replaced", true},
        {"folder removed", [](const std::string&) { std::filesystem::remove_all("run"); },
         "removed", false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        std::filesystem::create_directory("run");
        // Bounded: a run that misses the fault ends by itself and fails the case.
        TRecorderProcess recorder({"--format", "raw", "--dir", "run", "--seconds", "20"});
        ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
        ASSERT_TRUE(WaitForLogBytes(16 * 30720, "run"));
        std::string logName;
        for (const auto& entry : std::filesystem::directory_iterator("run"))
            if (entry.path().extension() == ".bin")
                logName = entry.path().filename().string();
        ASSERT_FALSE(logName.empty());
        test.Fault("run/" + logName);
        const std::string line =
            "The log " + logName + " was " + test.What + " by another program. Logging stopped.";
        EXPECT_TRUE(recorder.WaitForLine(line)) << recorder.Errors();
        EXPECT_EQ(recorder.Wait(), 1) << recorder.Errors();
        if (test.RecordWritten) {
            std::ifstream in("run/" + logName + ".json");
            nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
            ASSERT_TRUE(record.is_object());
            EXPECT_EQ(record["state"], "failed");
            EXPECT_EQ(record["reason"], line);
        } else {
            EXPECT_NE(recorder.Errors().find("Cannot write run record " + logName + ".json: "),
                      std::string::npos)
                << recorder.Errors();
            // The log is gone: it is not named as the run's result.
            EXPECT_EQ(testsupport::ReadFileBytes("recorder.out"), "");
        }
        std::filesystem::remove_all("run");
        std::filesystem::remove("recorder.out");
    }
}

// With umask 077 nobody else can read anything a run makes: log, record, journal, the record's
// room.
TEST_F(AdlogRecord, EveryFileARunMakesTakesItsModeFromTheUmask) {
    const mode_t before = umask(077);
    std::vector<std::pair<std::string, std::filesystem::perms>> seen;
    {
        TRecorderProcess recorder({"--format", "raw"});
        umask(before);
        ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
        ASSERT_TRUE(WaitForLogBytes(16 * 30720));
        // The journal and the room exist while the run goes.
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (entry.is_regular_file() && entry.path().filename() != "recorder.out")
                seen.emplace_back(entry.path().filename().string(), entry.status().permissions());
        kill(recorder.Pid(), SIGINT);
        EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    }
    umask(before);
    ASSERT_EQ(seen.size(), 4u); // log, record, journal, room
    for (const auto& [name, permissions] : seen)
        EXPECT_EQ(permissions,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
}
