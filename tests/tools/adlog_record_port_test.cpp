// adlog-record's command port, through the real recorder: the protocol's table on two
// connections, the record of a run a client marked, where the socket goes and what keeps the
// port off, and how the recorder ends.

#include "tests/support/port_client.h"
#include "tests/support/port_protocol_steps.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/recorder_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::TempDirectoryTest;
using testsupport::TPortClient;

const std::string Recorder = ADLOG_RECORD_PATH;
// The longest wait for an answer or for a connection to close. It is a limit for a recorder that
// hangs, not a time the tests expect to take.
constexpr auto AnswerBound = std::chrono::seconds(30);

class AdlogRecordPort : public TempDirectoryTest {
protected:
    // The variables must be set before a test starts its recorder, which takes its lock folder and
    // socket folder from them. Both are absolute paths: a relative runtime folder is passed over,
    // as a test below shows.
    void SetUp() override {
        std::filesystem::create_directory("locks");
        setenv("ADLOG_LOCK_DIR", (TempPath() / "locks").c_str(), 1);
        // The runtime folder of this test alone, as a session makes one.
        std::filesystem::create_directory("run");
        // create_directory leaves the mode to the umask, and with a loose one the group could
        // write here, which keeps the port off.
        chmod("run", 0700);
        RunFolder = (TempPath() / "run").string();
        setenv("XDG_RUNTIME_DIR", RunFolder.c_str(), 1);
        SocketPath = RunFolder + "/adlog-record.sock";
    }
    // Keeps a later test in the same process from being pointed at this test's folder.
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    std::string RunFolder;
    std::string SocketPath;
};

// A recorder with its port open, once it has said so.
class TPortRecorder : public tooltest::TRecorderProcess {
public:
    // The constructor does not wait for the port. A test has to wait for the "Command port at"
    // line before it connects, or the socket may not be there yet.
    explicit TPortRecorder(const std::vector<std::string>& arguments)
        : tooltest::TRecorderProcess(Recorder, arguments) {}
};

// Sends one request and takes the next line as its answer, so earlier answers on this connection
// must have been read first. Without an answer it notes the failure and returns null, and the test
// goes on; a caller that needs the answer has to assert on it.
nlohmann::json Ask(TPortClient& client, const std::string& request) {
    EXPECT_TRUE(client.Send(request));
    const std::optional<std::string> line = client.Answer(AnswerBound);
    EXPECT_TRUE(line) << request;
    return line ? testsupport::ParseAnswer(*line) : nlohmann::json();
}

// The recorder gets no rate or channel options, so the 1000 Hz in the log's name and the 2
// channels in its record come from the commands sent over the port.
TEST_F(AdlogRecordPort, AnswersTheProtocolTableOnTwoConnectionsAndKeepsTheMarkersInTheRecord) {
    std::filesystem::create_directory("logs");
    TPortRecorder recorder({"--port", "--dir", "logs"});
    ASSERT_TRUE(recorder.WaitForLine("Command port at " + SocketPath + ".")) << recorder.Errors();
    TPortClient first(SocketPath);
    TPortClient second(SocketPath);
    ASSERT_TRUE(first.Connected());
    ASSERT_TRUE(second.Connected());
    // The steps are given how to wait for an answer, here with a time limit, and collect what
    // differs, so one wrong answer does not hide those after it.
    const testsupport::TPortStepsResult result = testsupport::RunPortSteps(
        first, second, [](TPortClient& client) { return client.Answer(AnswerBound); });
    EXPECT_THAT(result.Mismatches, testing::IsEmpty());

    // The run the table started, marked twice and stopped: its log and record.
    const nlohmann::json status = Ask(first, R"({"cmd":"status"})");
    // Checked first because a const json must not be asked for a key it lacks.
    ASSERT_TRUE(status["last_run"].is_object()) << status.dump();
    const std::string log = status["last_run"]["log"];
    EXPECT_EQ(std::filesystem::path(log).parent_path(), TempPath() / "logs");
    EXPECT_TRUE(log.ends_with(" 1000 Hz @ 1 Raw.bin")) << log;
    std::ifstream recordFile(log + ".json");
    ASSERT_TRUE(recordFile) << log;
    const nlohmann::json record = nlohmann::json::parse(recordFile);
    EXPECT_EQ(record["state"], "complete");
    EXPECT_EQ(record["channels"], 2);
    ASSERT_EQ(record["markers"].size(), 2u) << record.dump();
    EXPECT_EQ(record["markers"][0]["text"], "stimulus on");
    EXPECT_EQ(record["markers"][1]["text"], "");
    EXPECT_EQ(std::filesystem::file_size(log), record["bytes"].get<uint64_t>());

    // A signal ends the program; its socket goes with it, and the run's log was named.
    kill(recorder.Pid(), SIGTERM);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    EXPECT_FALSE(std::filesystem::exists(SocketPath));
    // Standard output names the log relative to the current directory, while the port gives its
    // absolute path, so the name is made absolute and normal before they are compared.
    std::ifstream output("recorder.out");
    std::string named;
    std::getline(output, named);
    EXPECT_EQ(std::filesystem::absolute(named).lexically_normal(), log);
}

TEST_F(AdlogRecordPort, TheSocketIsTheUsersAloneAndThereIsNoneWithoutThePort) {
    {
        // Off unless asked for.
        TPortRecorder recorder({"--format", "raw", "--channels", "2", "--rate", "1000"});
        // By this line the recorder is running, so an empty folder means that no socket is made,
        // not that the test looked too early.
        ASSERT_TRUE(recorder.WaitForLine("Start/Stop = ")) << recorder.Errors();
        EXPECT_THAT(testsupport::ListDirectory(RunFolder), testing::IsEmpty());
        kill(recorder.Pid(), SIGTERM);
        EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    }
    TPortRecorder recorder({"--port"});
    ASSERT_TRUE(recorder.WaitForLine("Command port at " + SocketPath + ".")) << recorder.Errors();
    struct stat status {};
    // lstat does not follow a symbolic link, so type, mode and owner are those of the entry at the
    // socket's path itself.
    ASSERT_EQ(lstat(SocketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
}

// Each round must end with the socket gone, as the next one uses the same name. The relative "run"
// does exist in the current directory, so a recorder that accepted it would find a usable folder
// and announce another path.
TEST_F(AdlogRecordPort, WithoutARuntimeFolderThePortIsInAFolderOfTheUsersOwnInTmp) {
    const std::string folder = "/tmp/adlog-" + std::to_string(geteuid());
    // A name of this test's own: other tests and programs may use that folder at once.
    const std::string name = "port-test-" + std::to_string(getpid());
    const std::string path = folder + "/" + name + ".sock";
    // Unset, empty, or relative (which would follow the recorder into its log folder).
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "run"}) {
        SCOPED_TRACE(runtime ? runtime : "unset");
        if (runtime)
            setenv("XDG_RUNTIME_DIR", runtime, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // The port's name alone opens the port; --port is not given here.
        TPortRecorder recorder({"--port-name", name});
        ASSERT_TRUE(recorder.WaitForLine("Command port at " + path + ".")) << recorder.Errors();
        struct stat status {};
        ASSERT_EQ(lstat(folder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // 022 are the write bits of group and others. Reading is left open, as the folder may have
        // been made by another program.
        EXPECT_EQ(status.st_mode & 022, 0u);
        EXPECT_EQ(status.st_uid, geteuid());
        TPortClient client(path);
        EXPECT_EQ(Ask(client, R"({"cmd":"status"})")["state"], "idle");
        kill(recorder.Pid(), SIGTERM);
        EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Binds a socket at `path` and lets it go without removing it, as a program that ended
// without cleaning up leaves it.
void LeaveStaleSocket(const std::string& path) {
    // Zeroed, so that the path ends in a null byte: string::copy writes none, and the last byte of
    // sun_path is left out of the copy. A longer path would be cut short without an error.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The socket never listens, and closing it does not remove its name. What stays is a socket
    // file at which a connection is refused. The asserts return from this helper alone, so the
    // caller has to check for a fatal failure.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
}

// Each case spoils the folder or the socket's name before the recorder starts. The recorder must
// then end by itself with status 1, and the one line must be all it says on standard error.
TEST_F(AdlogRecordPort, APlaceOthersCouldReachOrAnotherProgramHoldsKeepsThePortOff) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string& folder, const std::string& socket)> Prepare;
        // The memo line; %F stands for the folder, %S for the socket's path.
        std::string Line;
    };
    const std::vector<TCase> cases = {
        {"a folder others can write",
         [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0777); },
         "The command port is off: its folder %F can be written by others."},
        {"a folder its group can write",
         [](const std::string& folder, const std::string&) { chmod(folder.c_str(), 0770); },
         "The command port is off: its folder %F can be written by others."},
        {"no folder",
         [](const std::string& folder, const std::string&) { std::filesystem::remove(folder); },
         "The command port is off: its folder %F cannot be used (No such file or directory)."},
        {"a file at the socket's name",
         [](const std::string&, const std::string& socket) {
             testsupport::WriteFileBytes(socket, "not a socket");
         },
         "The command port is off: %S is in the way: it is not a socket."},
    };
    for (const TCase& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // The case before may have opened the folder to others, removed it or left a file in it,
        // so each case gets a new one with mode 0700.
        std::filesystem::remove_all(RunFolder);
        std::filesystem::create_directory(RunFolder);
        chmod(RunFolder.c_str(), 0700);
        testCase.Prepare(RunFolder, SocketPath);
        std::string line = testCase.Line;
        // The paths are known only at run time, so the table holds marks for them. A line without
        // the mark stays as it is, since replace at npos would throw.
        if (const auto at = line.find("%F"); at != std::string::npos)
            line.replace(at, 2, RunFolder);
        if (const auto at = line.find("%S"); at != std::string::npos)
            line.replace(at, 2, SocketPath);
        TPortRecorder recorder({"--port"});
        EXPECT_EQ(recorder.Wait(), 1);
        EXPECT_EQ(recorder.Errors(), line + "\n");
    }
}

TEST_F(AdlogRecordPort, AFolderOfAnotherUserKeepsThePortOff) {
    // The recorder runs as root here and could write to the folder all the same, so the refusal
    // rests on who owns it. Its mode is still 0700, which rules out the message about others
    // writing.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user takes root";
    chown(RunFolder.c_str(), 65534, 65534);
    TPortRecorder recorder({"--port"});
    EXPECT_EQ(recorder.Wait(), 1);
    EXPECT_EQ(recorder.Errors(),
              "The command port is off: its folder " + RunFolder + " is not yours.\n");
}

TEST_F(AdlogRecordPort, ASocketLeftByAnEndedProgramIsReplacedOneThatAnswersIsNot) {
    // Gives the first recorder a name that exists but does not answer. The second then meets the
    // same name with a live recorder behind it, so the two outcomes differ by the answer and not
    // by the file.
    ASSERT_NO_FATAL_FAILURE(LeaveStaleSocket(SocketPath));
    TPortRecorder first({"--port"});
    ASSERT_TRUE(first.WaitForLine("Command port at " + SocketPath + ".")) << first.Errors();

    TPortRecorder second({"--port"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Errors(),
              "The command port is off: another program answers at " + SocketPath + ".\n");
    // The first still has the name, and answers.
    TPortClient client(SocketPath);
    EXPECT_EQ(Ask(client, R"({"cmd":"status"})")["state"], "idle");
    kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.Errors();
}

// The duration applies to each run anew and does not end the program: after the first run the same
// recorder takes another start.
TEST_F(AdlogRecordPort, SecondsEndEachRunTheClientStartsAndEachLogIsNamed) {
    TPortRecorder recorder(
        {"--port", "--seconds", "0.5", "--format", "raw", "--channels", "2", "--rate", "1000"});
    ASSERT_TRUE(recorder.WaitForLine("Command port at ")) << recorder.Errors();
    TPortClient client(SocketPath);
    std::vector<std::string> logs;
    for (int run = 0; run < 2; ++run) {
        const nlohmann::json started = Ask(client, R"({"cmd":"start"})");
        ASSERT_EQ(started["ok"], true) << started.dump();
        logs.push_back(started["log"]);
        // In the second round the messages already hold the first run's "Done.", so the wait is
        // for a further one. Without it the status could be asked while the second run is still
        // going.
        ASSERT_TRUE(recorder.WaitForNextLine("Done.")) << recorder.Errors();
    }
    const nlohmann::json status = Ask(client, R"({"cmd":"status"})");
    EXPECT_EQ(status["state"], "idle");
    // A run ended by its duration counts as stopped, like one a client ends.
    EXPECT_EQ(status["last_run"]["ending"], "stopped");
    EXPECT_EQ(status["last_run"]["log"], logs[1]);
    kill(recorder.Pid(), SIGTERM);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
    std::ifstream output("recorder.out");
    std::vector<std::string> named;
    // A name such as "./x.bin" becomes the absolute path the port gave. Comparing the whole lists
    // also checks the order and that nothing else was printed.
    for (std::string line; std::getline(output, line);)
        named.push_back(std::filesystem::absolute(line).lexically_normal().string());
    EXPECT_EQ(named, logs);
}

TEST_F(AdlogRecordPort, AClientThatLeavesMidMarkOrSendsAnEndlessLineLeavesThePortServing) {
    TPortRecorder recorder({"--port", "--format", "raw", "--channels", "2", "--rate", "1000"});
    ASSERT_TRUE(recorder.WaitForLine("Command port at ")) << recorder.Errors();
    TPortClient client(SocketPath);
    ASSERT_EQ(Ask(client, R"({"cmd":"start"})")["ok"], true);
    {
        // The block ends right after the mark is sent, so the client is gone before it reads an
        // answer. The marker must be kept all the same.
        TPortClient leaving(SocketPath);
        leaving.Send(R"({"cmd":"mark","text":"left behind"})");
    }
    {
        TPortClient endless(SocketPath);
        // 70000 bytes are past the limit of 65536. The sender is told so and then cut off, while
        // the first client's run goes on.
        endless.Send(std::string(70000, 'x'));
        const std::optional<std::string> line = endless.Answer(AnswerBound);
        ASSERT_TRUE(line);
        EXPECT_EQ(testsupport::ParseAnswer(*line)["error"],
                  "a command line is at most 65536 bytes");
        EXPECT_TRUE(endless.AwaitClosed(AnswerBound));
    }
    const nlohmann::json stopped = Ask(client, R"({"cmd":"stop"})");
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    // Read with no further wait, so the record has to be complete by the time the stop is
    // answered. Its single marker shows that the overlong line marked nothing.
    std::ifstream recordFile(stopped["log"].get<std::string>() + ".json");
    const nlohmann::json record = nlohmann::json::parse(recordFile);
    ASSERT_EQ(record["markers"].size(), 1u);
    EXPECT_EQ(record["markers"][0]["text"], "left behind");
    kill(recorder.Pid(), SIGTERM);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
}

TEST_F(AdlogRecordPort, AnswersComeInTheOrderAskedAndANinthProgramIsToldNo) {
    TPortRecorder recorder({"--port", "--format", "raw", "--channels", "2", "--rate", "1000"});
    ASSERT_TRUE(recorder.WaitForLine("Command port at ")) << recorder.Errors();
    TPortClient client(SocketPath);
    ASSERT_EQ(Ask(client, R"({"cmd":"start"})")["ok"], true);
    // Sent at once: the status waits behind the marker, whose answer waits for the disk.
    ASSERT_TRUE(client.Send(R"({"cmd":"mark","id":1})"
                            "\n"
                            R"({"cmd":"status","id":2})"));
    std::vector<nlohmann::json> answers;
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::string> line = client.Answer(AnswerBound);
        ASSERT_TRUE(line);
        answers.push_back(testsupport::ParseAnswer(*line));
    }
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["marker"]["number"], 1);
    EXPECT_EQ(answers[1]["id"], 2);
    // The count of 1 shows that the status was worked out after the marker was on the disk, not
    // merely sent after it.
    EXPECT_EQ(answers[1]["run"]["markers_durable"], 1);

    // Kept in a vector so that the connections stay open: these seven and the first client make
    // the eight that are allowed. The status asked of each shows that it is being served before
    // the next one connects.
    std::vector<std::unique_ptr<TPortClient>> others;
    for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<TPortClient>(SocketPath));
        EXPECT_EQ(Ask(*others.back(), R"({"cmd":"status"})")["ok"], true);
    }
    TPortClient ninth(SocketPath);
    // The ninth client sends nothing; the refusal comes by itself, and then the connection closes.
    const std::optional<std::string> refusal = ninth.Answer(AnswerBound);
    ASSERT_TRUE(refusal);
    // Compared as text, so the order of the keys counts too. The raw string needs its own
    // delimiter x because the text contains a closing parenthesis followed by a quote, which would
    // end a plain one.
    EXPECT_EQ(*refusal, R"x({"ok":false,"error":"too many programs connected (8)"})x");
    EXPECT_TRUE(ninth.AwaitClosed(AnswerBound));
    EXPECT_EQ(Ask(client, R"({"cmd":"stop"})")["ok"], true);
    kill(recorder.Pid(), SIGTERM);
    EXPECT_EQ(recorder.Wait(), 0) << recorder.Errors();
}

} // namespace
