/*
 * Starts a program as a child process, waits for it within a time limit and hands back its exit
 * code with all it printed. The public functions only build a command line; one shared routine
 * spawns it, has it waited for and reaped, and then collects the output. The first word of a
 * command must be a path, since the spawn call used does not search PATH. Output passes through
 * temporary files, not pipes, so a talkative child cannot block on a full pipe while nobody reads.
 */
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tooltest {

namespace {

// Reads the file whole and deletes it; one that cannot be opened gives an empty string.
std::string TakeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return content;
}

// Waits for `child` to end, at most `limit`, and reaps it; one still running then is killed
// and the test fails. Its wait status, -1 when it was killed.
int WaitBounded(pid_t child, std::chrono::milliseconds limit, const std::string& program) {
    // A pidfd polls as readable once its process ends, which gives the time limit that waitpid
    // lacks. The child stays unreaped until waitpid below, so its pid cannot pass to another
    // process before the kill.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    EXPECT_GE(ended, 0) << "pidfd_open: " << errno;
    bool killed = false;
    if (ended >= 0) {
        pollfd done{ended, POLLIN, 0};
        int ready;
        while ((ready = poll(&done, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
        }
        close(ended);
        if (ready != 1) {
            ADD_FAILURE() << program << " did not end within " << limit.count() << " ms";
            kill(child, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return killed ? -1 : status;
}

TToolRun Run(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    // Outside the current directory, so tests can check that nothing else appears there.
    char outputPath[] = "/tmp/adlog-convert-test-out.XXXXXX";
    char errorPath[] = "/tmp/adlog-convert-test-err.XXXXXX";
    // mkstemp writes the name it chose into the array, and TakeFile later reads and deletes the
    // file by that name.
    int output = mkstemp(outputPath);
    int errors = mkstemp(errorPath);
    EXPECT_GE(output, 0);
    EXPECT_GE(errors, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    TToolRun run;
    pid_t child = 0;
    int spawnError = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    close(errors);
    EXPECT_EQ(spawnError, 0) << argv[0];
    if (spawnError == 0) {
        // Through the shell, the program is its $0.
        const std::string& program = command[0] == "/bin/sh" ? command[3] : command[0];
        const int status = WaitBounded(child, limit, program);
        // An exit with 1 gives 1; a child ended by a signal, or killed at the limit, gives -1.
        run.ExitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.Output = TakeFile(outputPath);
    run.Errors = TakeFile(errorPath);
    return run;
}

} // namespace

TToolRun RunTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    std::vector<std::string> command = {ADLOG_CONVERT_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command, limit);
}

TToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command, limit);
}

// The exec keeps the shell's pid, so the time limit, the kill and the exit code apply to the
// program itself, and limits set by the prefix carry over to it. An argument such as "a b.bin"
// arrives as one word.
TToolRun RunProgramWithShell(const std::string& shellPrefix, const std::string& program,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit) {
    // The arguments reach the program as the shell's positional parameters, unquoted nowhere.
    std::vector<std::string> command = {"/bin/sh", "-c", shellPrefix + "; exec \"$0\" \"$@\"",
                                        program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command, limit);
}

TToolRun RunToolWithShell(const std::string& shellPrefix,
                          const std::vector<std::string>& arguments) {
    return RunProgramWithShell(shellPrefix, ADLOG_CONVERT_PATH, arguments);
}

TToolRun RunToolWithFileLimit(const std::vector<std::string>& arguments) {
    // The size limit also covers the files that catch standard output and error.
    return RunToolWithShell("ulimit -f 64; export ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"",
                            arguments);
}

} // namespace tooltest
