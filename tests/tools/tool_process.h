#pragma once
// Runs adlog-convert (or another of the tools) as a child process and collects what it printed.

#include <string>
#include <vector>

namespace tooltest {

struct TToolRun {
    int ExitCode = -1;  // -1 when the process did not exit normally
    std::string Output; // standard output
    std::string Errors; // standard error
};

// Runs the converter with `arguments` in the current directory and waits for it. Standard
// input is empty; standard output and error are caught in files outside the current directory,
// so a test sees there only what the converter made.
TToolRun RunTool(const std::vector<std::string>& arguments);

// As RunTool, for the program at `program`.
TToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments);

// As RunProgram, but through /bin/sh with `shellPrefix` run first (e.g. a ulimit).
TToolRun RunProgramWithShell(const std::string& shellPrefix, const std::string& program,
                             const std::vector<std::string>& arguments);
// RunProgramWithShell for adlog-convert.
TToolRun RunToolWithShell(const std::string& shellPrefix,
                          const std::vector<std::string>& arguments);
// adlog-convert under a 64-block file size limit: its output starts and then cannot be written.
// Without leak detection: the HDF5 library's buffers for the file it could not close are left
// to the process's end.
TToolRun RunToolWithFileLimit(const std::vector<std::string>& arguments);

} // namespace tooltest
