#pragma once
// The folder runs write their logs into: a run's log and record go to the program's current
// directory, so choosing a folder is entering it. Main thread, between runs: a run under way
// keeps its files by the names it made in the folder it started in.

#include <string>

namespace acquisition {

// Why logs cannot be written into `folder` ("No such file or directory", "Not a directory",
// "Permission denied", "Read-only file system"), or empty when they can. Looks only; makes
// nothing.
std::string LogFolderProblem(const std::string& folder);

// Makes `folder` the current directory after checking it as LogFolderProblem does; returns the
// reason it was refused, or empty.
std::string EnterLogFolder(const std::string& folder);

} // namespace acquisition
