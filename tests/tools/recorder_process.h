#pragma once
// A recorder (adlog-record) running in the background as a user runs it: its standard input a
// pipe the test writes, its standard output in recorder.out, its standard error read line by
// line as it comes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tooltest {

// How a recorder is started, apart from its arguments.
struct TStart {
    int IgnoredSignal = 0;     // a signal the recorder starts with ignored, as a shell may start it
    bool ErrorsUnread = false; // its standard error a pipe whose reader has gone
    uid_t User = 0;            // when not 0, the user (and group) it runs as, through setpriv
};

// A recorder running in the background, its standard error read line by line as it comes.
class TRecorderProcess {
public:
    // What a recorder needs besides the time it records: to start, to write its first buffers,
    // to stop and write out, also under the sanitizers on a busy machine. Only a hung recorder,
    // or one that goes on when it should end, reaches it.
    static constexpr std::chrono::milliseconds Ready{10000};

    // Starts the recorder at `program` in the current directory, with the test's environment.
    TRecorderProcess(const std::string& program, const std::vector<std::string>& arguments,
                     TStart start = {}) {
        int pipeEnds[2];
        EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        if (start.ErrorsUnread) {
            close(pipeEnds[0]);
            pipeEnds[0] = -1;
        }
        int inputEnds[2];
        EXPECT_EQ(pipe2(inputEnds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputEnds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "recorder.out", O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
        std::vector<std::string> command{program};
        if (start.User != 0) {
            const std::string id = std::to_string(start.User);
            command = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                       program};
        }
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // An ignored signal stays ignored across the spawn.
        struct sigaction before {};
        if (start.IgnoredSignal != 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(start.IgnoredSignal, &ignore, &before);
        }
        EXPECT_EQ(posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        if (start.IgnoredSignal != 0)
            sigaction(start.IgnoredSignal, &before, nullptr);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        close(inputEnds[0]);
        FErrors = pipeEnds[0];
        FInput = inputEnds[1];
    }
    ~TRecorderProcess() {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            Wait();
        }
        if (FErrors >= 0)
            close(FErrors);
        close(FInput);
    }

    pid_t Pid() const { return FPid; }
    // True while it has not ended (it is not reaped until Wait).
    bool Running() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Writes to its standard input.
    void Send(const std::string& text) {
        EXPECT_EQ(write(FInput, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Waits for a line of standard error that starts with `line`; false at its end or after
    // `limit`.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = Ready) {
        std::size_t start = 0;
        return WaitForLineFrom(line, start, limit);
    }
    // As WaitForLine, among the lines after the one the last WaitForNextLine found: a line
    // that comes once per run, run after run.
    bool WaitForNextLine(const std::string& line, std::chrono::milliseconds limit = Ready) {
        return WaitForLineFrom(line, FNextLine, limit);
    }

    // Waits for the process to end, at most `limit` (what it has left to record, and Ready); its
    // exit status, -1 when it did not exit (or was killed after the limit).
    int Wait(std::chrono::milliseconds limit = Ready) {
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
        pollfd done{ended, POLLIN, 0};
        if (ended < 0 || poll(&done, 1, static_cast<int>(limit.count())) != 1) {
            ADD_FAILURE() << "the recorder did not end";
            kill(FPid, SIGKILL);
        }
        if (ended >= 0)
            close(ended);
        int status = 0;
        while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = 0;
        char bytes[4096];
        ssize_t got;
        while (FErrors >= 0 && (got = read(FErrors, bytes, sizeof bytes)) > 0)
            FText.append(bytes, static_cast<std::size_t>(got));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Errors() const { return FText; }

private:
    // Looks from `start` on; once found, `start` is past the line found.
    bool WaitForLineFrom(const std::string& line, std::size_t& start,
                         std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t end;
            while ((end = FText.find('\n', start)) != std::string::npos) {
                const bool found =
                    FText.compare(start, std::min(end - start, line.size()), line) == 0;
                start = end + 1;
                if (found)
                    return true;
            }
            pollfd readable{FErrors, POLLIN, 0};
            // The pipe blocks: read only what poll says has come, so the limit holds.
            if (poll(&readable, 1, 100) <= 0)
                continue;
            char bytes[4096];
            const ssize_t got = read(FErrors, bytes, sizeof bytes);
            if (got == 0)
                return false;
            if (got > 0)
                FText.append(bytes, static_cast<std::size_t>(got));
        }
        return false;
    }

    pid_t FPid = 0;
    int FErrors = -1;
    int FInput = -1;
    std::string FText;
    std::size_t FNextLine = 0;
};

} // namespace tooltest
