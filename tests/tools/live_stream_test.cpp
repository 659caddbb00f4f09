// adlog-record's live stream as a rig's programs take it: the documented Python receiver gets
// the log's words and rebuilds the channels; a receiver that stops reading costs itself
// messages, counted in the stream and the record, while the run goes on; a stream that cannot
// be bound refuses the run.

#include "board/sample_word.h"
#include "boardsim/boardsim_control.h"
#include "tests/support/board_stream_log.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
using testsupport::TempDirectoryTest;

const std::string Recorder = ADLOG_RECORD_PATH;
const std::string Python = "/usr/bin/python3";
const std::string DocsFolder = ADLOG_DOCS_FOLDER;
const std::string StallingReceiver = ADLOG_STALLING_RECEIVER;
constexpr auto Generous = std::chrono::seconds(60);
constexpr uint64_t TransferWords = 30720 / 4;

// A program running in the background: its standard output read line by line as it comes, its
// standard error in a file, its standard input a pipe.
class TChild {
public:
    TChild(const std::vector<std::string>& command, const std::string& errorsFile) {
        int output[2];
        int input[2];
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT, 0644);
        std::vector<std::string> arguments = command;
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(output[1]);
        close(input[0]);
        FOutput = output[0];
        FInput = input[1];
    }
    ~TChild() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            Wait();
        }
        close(FOutput);
        close(FInput);
    }

    pid_t Pid() const { return FPid; }
    bool Running() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void Send(const std::string& text) {
        EXPECT_EQ(write(FInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits for `line` on its standard output; false at its end or after the bound.
    bool WaitForLine(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        while (std::chrono::steady_clock::now() < deadline) {
            if (FText.find(line + "\n") != std::string::npos)
                return true;
            pollfd ready{FOutput, POLLIN, 0};
            if (poll(&ready, 1, 1000) != 1)
                continue;
            char bytes[4096];
            const ssize_t got = read(FOutput, bytes, sizeof bytes);
            if (got == 0)
                return false;
            if (got > 0)
                FText.append(bytes, static_cast<std::size_t>(got));
        }
        return false;
    }

    // Its exit status once it has ended; -1 when it did not exit (or hung past the bound).
    int Wait() {
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
        pollfd done{ended, POLLIN, 0};
        // Its output is read meanwhile, so a full pipe never holds it up.
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        while (ended >= 0 && poll(&done, 1, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            ReadSome(100);
        if (ended < 0 || poll(&done, 1, 0) != 1) {
            ADD_FAILURE() << "the program did not end";
            kill(FPid, SIGKILL);
        }
        if (ended >= 0)
            close(ended);
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = 0;
        while (ReadSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Output() const { return FText; }

private:
    bool ReadSome(int milliseconds) {
        pollfd ready{FOutput, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) != 1)
            return false;
        char bytes[65536];
        const ssize_t got = read(FOutput, bytes, sizeof bytes);
        if (got > 0)
            FText.append(bytes, static_cast<std::size_t>(got));
        return got > 0;
    }

    pid_t FPid = 0;
    int FOutput = -1;
    int FInput = -1;
    std::string FText;
};

bool IsRawLog(const std::filesystem::path& path) {
    return path.string().ends_with(" Raw.bin");
}

// Waits until the raw log in the current directory holds at least `bytes`, woken by each change
// of a file there; false after the bound.
bool WaitForLogBytes(uint64_t bytes) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, ".", IN_MODIFY | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + Generous;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : std::filesystem::directory_iterator("."))
            if (IsRawLog(entry.path()) && entry.file_size() >= bytes)
                reached = true;
        pollfd changed{watch, POLLIN, 0};
        if (!reached && poll(&changed, 1, 1000) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return reached;
}

uint64_t LogBytes() {
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (IsRawLog(entry.path()))
            return entry.file_size();
    return 0;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The log's words less the receiver's holes ([first word, words] of the run), as it should
// have received them.
std::string LogLessHoles(const std::string& log, const json& holes) {
    std::string kept;
    uint64_t next = 0;
    for (const json& hole : holes) {
        const uint64_t first = hole[0].get<uint64_t>();
        kept += log.substr(4 * next, 4 * (first - next));
        next = first + hole[1].get<uint64_t>();
    }
    return kept + log.substr(std::min<uint64_t>(4 * next, log.size()));
}

// Per channel, what the receiver's summary says of its samples, counted from the log's words
// less the holes with the board's word rule.
json ChannelSamples(const std::string& log, const json& holes) {
    struct TSamples {
        uint64_t Count = 0;
        int64_t Min = 0, Max = 0, Sum = 0;
    };
    std::map<uint32_t, TSamples> channels;
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    for (const json& hole : holes)
        skipped.emplace_back(hole[0].get<uint64_t>(), hole[1].get<uint64_t>());
    std::size_t nextHole = 0;
    for (uint64_t index = 0; index < log.size() / 4; ++index) {
        if (nextHole < skipped.size() && index == skipped[nextHole].first) {
            index += skipped[nextHole++].second - 1;
            continue;
        }
        uint32_t bits;
        std::memcpy(&bits, log.data() + 4 * index, 4);
        const board::TSampleWord word{bits};
        if (word.Invalid())
            continue;
        TSamples& samples = channels[word.Channel(index)];
        const int64_t counts = word.Counts();
        samples.Min = samples.Count == 0 ? counts : std::min(samples.Min, counts);
        samples.Max = samples.Count == 0 ? counts : std::max(samples.Max, counts);
        samples.Sum += counts;
        ++samples.Count;
    }
    json result = json::object();
    for (const auto& [channel, samples] : channels)
        result[std::to_string(channel)] = {{"count", samples.Count},
                                           {"min", samples.Min},
                                           {"max", samples.Max},
                                           {"sum", samples.Sum}};
    return result;
}

class LiveStream : public TempDirectoryTest {
protected:
    void SetUp() override {
        // The board locks of this test alone: other tests run recorders on board 0 at once.
        std::filesystem::create_directory("locks");
        setenv("ADLOG_LOCK_DIR", (TempPath() / "locks").c_str(), 1);
    }
    std::string Endpoint() const { return "ipc://" + (TempPath() / "stream").string(); }
};

// A receiver started before the recorder: it may miss the first messages while its
// subscription is on its way (and knows it: a hole from word 0), then gets every word to the
// run's end, equal to the log's, with the channels rebuilt and the board's figures of the record.
TEST_F(LiveStream, TheDocumentedReceiverGetsTheLogsWordsAndRebuildsTheChannels) {
    TChild receiver({Python, DocsFolder + "/adlog_stream.py", Endpoint(), "--raw", "received.words",
                     "--timeout", "60"},
                    "receiver.err");
    const tooltest::TToolRun run = tooltest::RunProgram(
        Recorder, {"--format", "raw", "--seconds", "1", "--stream", Endpoint()});
    ASSERT_EQ(run.ExitCode, 0) << run.Errors;
    EXPECT_NE(run.Errors.find("Live stream at " + Endpoint() + ".\n"), std::string::npos)
        << run.Errors;
    EXPECT_EQ(receiver.Wait(), 0) << testsupport::ReadFileBytes("receiver.err");

    const std::string logPath = FirstLine(run.Output);
    const std::string log = testsupport::ReadFileBytes(logPath);
    const json record = json::parse(testsupport::ReadFileBytes(logPath + ".json"));
    testsupport::ExpectBytesAreBoardStream(log, {.MinimumBuffers = 100});
    EXPECT_EQ(record["stream"], json({{"endpoint", Endpoint()},
                                      {"messages", record["buffers"].get<uint64_t>() + 1},
                                      {"dropped", 0}}));

    const json summary = json::parse(receiver.Output());
    const json& holes = summary["holes"];
    ASSERT_LE(holes.size(), 1u) << holes;
    const uint64_t late = holes.empty() ? 0 : holes[0][1].get<uint64_t>();
    if (!holes.empty()) {
        EXPECT_EQ(holes[0][0], 0);
        EXPECT_EQ(late % TransferWords, 0u);
    }
    EXPECT_LT(late, log.size() / 8) << "the receiver missed most of the run";
    EXPECT_EQ(summary["run"], 1);
    EXPECT_EQ(summary["channels"], 16);
    EXPECT_EQ(summary["rate_hz"], 62500);
    EXPECT_EQ(summary["ended"], true);
    EXPECT_EQ(summary["words"], record["words"]);
    EXPECT_EQ(summary["missed_words"], late);
    EXPECT_EQ(summary["received_words"], log.size() / 4 - late);
    EXPECT_EQ(summary["messages"], record["buffers"].get<uint64_t>() + 1 - late / TransferWords);
    EXPECT_EQ(summary["dropped"], 0);
    for (const char* key : {"invalid_words", "gaps", "lost_words", "lost_words_lower_bound"})
        EXPECT_EQ(summary[key], record[key]) << key;
    EXPECT_TRUE(testsupport::ReadFileBytes("received.words") == LogLessHoles(log, holes))
        << "the words received differ from the log's";
    EXPECT_EQ(summary["samples"], ChannelSamples(log, holes));
}

// A receiver that holds a few messages and reads nothing more for longer than the stream
// queues for it: the run records on without a halt, the messages it had no room for are dropped, and
// once it reads again it tells what it missed from what came: each jump of the word index is
// as many transfers as the drop count says. The log holds every word; the record counts drops.
TEST_F(LiveStream, AReceiverThatStopsReadingCostsItMessagesCountedAndTheRunGoesOn) {
    TChild receiver({Python, StallingReceiver, DocsFolder, Endpoint(), "received.words"},
                    "receiver.err");
    TChild recorder({Recorder, "--format", "raw", "--rate", "250000", "--stream", Endpoint()},
                    "recorder.err");
    ASSERT_TRUE(receiver.WaitForLine("stalled")) << testsupport::ReadFileBytes("receiver.err");
    // 32 MB: three times what the stream, the sockets between and the receiver can hold.
    ASSERT_TRUE(WaitForLogBytes(LogBytes() + (32 << 20)));
    EXPECT_TRUE(recorder.Running()) << testsupport::ReadFileBytes("recorder.err");
    receiver.Send("go\n");
    // Reading again, and a message sent after those dropped has come.
    ASSERT_TRUE(receiver.WaitForLine("resumed")) << testsupport::ReadFileBytes("receiver.err");
    kill(recorder.Pid(), SIGINT);
    EXPECT_EQ(recorder.Wait(), 0) << testsupport::ReadFileBytes("recorder.err");
    EXPECT_EQ(receiver.Wait(), 0) << testsupport::ReadFileBytes("receiver.err");

    const std::string logPath = FirstLine(recorder.Output());
    const std::string log = testsupport::ReadFileBytes(logPath);
    const json record = json::parse(testsupport::ReadFileBytes(logPath + ".json"));
    EXPECT_EQ(record["state"], "complete");
    EXPECT_EQ(record["halted"], false);
    testsupport::ExpectBytesAreBoardStream(log, {.MinimumBuffers = 800});
    const uint64_t dropped = record["stream"]["dropped"].get<uint64_t>();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(record["stream"]["messages"].get<uint64_t>() + dropped,
              record["buffers"].get<uint64_t>() + 1);

    const json summary = json::parse(receiver.Output().substr(receiver.Output().find('{')));

    EXPECT_EQ(summary["ended"], true);
    EXPECT_EQ(summary["dropped"], dropped);
    EXPECT_EQ(summary["words"], record["words"]);
    // Words missed after the first message came: whole transfers, one per message dropped.
    uint64_t missedAfterFirst = 0;
    for (const json& hole : summary["holes"])
        if (hole[0].get<uint64_t>() != 0)
            missedAfterFirst += hole[1].get<uint64_t>();
    EXPECT_EQ(missedAfterFirst,
              (dropped - summary["first_dropped"].get<uint64_t>()) * TransferWords);
    EXPECT_TRUE(testsupport::ReadFileBytes("received.words") == LogLessHoles(log, summary["holes"]))
        << "the words received differ from the log's";
}

// A stream the recorder cannot bind ends it at once with status 1 and the reason, before a log.
TEST_F(LiveStream, AStreamThatCannotBeBoundRefusesTheRun) {
    testsupport::WriteFileBytes("stream", "keep me\n");
    const tooltest::TToolRun run =
        tooltest::RunProgram(Recorder, {"--seconds", "1", "--stream", Endpoint()});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Errors, "Live stream " + Endpoint() +
                              " cannot be used: " + (TempPath() / "stream").string() +
                              " is not a socket, and the stream would replace it.\n");
    EXPECT_EQ(run.Output, "");
    EXPECT_EQ(testsupport::ListDirectory(), (std::vector<std::string>{"locks", "stream"}));
    EXPECT_EQ(testsupport::ReadFileBytes("stream"), "keep me\n");
}

} // namespace
