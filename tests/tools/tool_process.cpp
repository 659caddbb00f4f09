/*
 * Runs a program as a child process, waits for it to end and returns its exit code with all it
 * wrote to standard output and standard error. Every entry point builds an argument list and ends
 * in Run, which sends both streams to temporary files and reads them back afterwards; with files,
 * unlike pipes, a child with much output cannot block while the parent waits. The shell variants
 * run a prefix first, so that limits and variables set there hold for the program.
 */
#include "tests/tools/tool_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tooltest {

namespace {

// Reads the file byte for byte, white space included, and deletes it.
std::string TakeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return content;
}

TToolRun Run(const std::vector<std::string>& command) {
    // Outside the current directory, so tests can check that nothing else appears there.
    char outputPath[] = "/tmp/adlog-convert-test-out.XXXXXX";
    // mkstemp writes the real name over the X's, so these must be writable arrays; TakeFile later
    // opens the files by those names.
    char errorPath[] = "/tmp/adlog-convert-test-err.XXXXXX";
    int output = mkstemp(outputPath);
    int errors = mkstemp(errorPath);
    EXPECT_GE(output, 0);
    EXPECT_GE(errors, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input meets the end of file at once instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
    // The pointers lead into the strings of command, which outlives the spawn.
    std::vector<char*> argv;
    for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    TToolRun run;
    pid_t child = 0;
    // No search through PATH: the program must be given by its path. Failure comes back as the
    // return value, not in errno.
    int spawnError = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    close(errors);
    EXPECT_EQ(spawnError, 0) << argv[0];
    if (spawnError == 0) {
        int status = 0;
        // A signal can interrupt the wait, which is then taken up again.
        while (waitpid(child, &status, 0) < 0) {
        }
        // A child killed by a signal gives -1, which no normal exit status can be.
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    run.Output = TakeFile(outputPath);
    run.Errors = TakeFile(errorPath);
    return run;
}

} // namespace

TToolRun RunTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {ADLOG_CONVERT_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command);
}

TToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command);
}

// After the script, sh takes the program as $0 and the arguments as "$@". The exec puts the
// program in the shell's place, so the exit status is the program's own.
TToolRun RunProgramWithShell(const std::string& shellPrefix, const std::string& program,
                             const std::vector<std::string>& arguments) {
    // The arguments reach the program as the shell's positional parameters, unquoted nowhere.
    std::vector<std::string> command = {"/bin/sh", "-c", shellPrefix + "; exec \"$0\" \"$@\"",
                                        program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command);
}

TToolRun RunToolWithShell(const std::string& shellPrefix,
                          const std::vector<std::string>& arguments) {
    return RunProgramWithShell(shellPrefix, ADLOG_CONVERT_PATH, arguments);
}

// The file size limit also covers the captured output. The leak setting is appended, which keeps
// the options already set.
TToolRun RunToolWithFileLimit(const std::vector<std::string>& arguments) {
    return RunToolWithShell("ulimit -f 64; export ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"",
                            arguments);
}

} // namespace tooltest
