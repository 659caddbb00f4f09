#pragma once
// Runs adlog-convert (or another of the tools) as a child process and collects what it printed.

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct TToolRun {
    int ExitCode = -1;  // -1 when the process did not exit normally
    std::string Output; // standard output
    std::string Errors; // standard error
};

// What a tool needs for the small files of these tests, also under the sanitizers on a busy
// machine; only a hung tool reaches it.
constexpr std::chrono::seconds ToolLimit{20};

// Runs the converter with `arguments` in the current directory and waits for it, at most
// `limit`: a tool still running then is killed and the test fails (ExitCode -1). Standard
// input is empty; standard output and error are caught in files outside the current directory,
// so a test sees there only what the converter made.
TToolRun RunTool(const std::vector<std::string>& arguments,
                 std::chrono::milliseconds limit = ToolLimit);

// As RunTool, for the program at `program`.
TToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit = ToolLimit);

// As RunProgram, but through /bin/sh with `shellPrefix` run first (e.g. a ulimit).
TToolRun RunProgramWithShell(const std::string& shellPrefix, const std::string& program,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit = ToolLimit);
// RunProgramWithShell for adlog-convert.
TToolRun RunToolWithShell(const std::string& shellPrefix,
                          const std::vector<std::string>& arguments);
// adlog-convert under a 64-block file size limit: its output starts and then cannot be written.
// Without leak detection: the HDF5 library's buffers for the file it could not close are left
// to the process's end.
TToolRun RunToolWithFileLimit(const std::vector<std::string>& arguments);

} // namespace tooltest
