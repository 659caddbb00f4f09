#pragma once
// A fresh, empty working directory per test, so the log files a test makes never meet those of
// another test or of a parallel test program.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Creates a new directory under the system's temporary directory and makes it the process's
// current directory; the destructor goes back and removes it with everything in it. Not for
// use by two threads of one process at once: the working directory is process-wide.
class TTempWorkingDirectory {
public:
    TTempWorkingDirectory();
    ~TTempWorkingDirectory();
    TTempWorkingDirectory(const TTempWorkingDirectory&) = delete;
    TTempWorkingDirectory& operator=(const TTempWorkingDirectory&) = delete;

    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPrevious;
    std::filesystem::path FPath;
};

// The names of the entries of `directory` (the current one by default), sorted.
std::vector<std::string> ListDirectory(const std::filesystem::path& directory = ".");
// The whole content of a file as bytes; fails the current test when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
// Creates or replaces a file with the given content.
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// A test fixture that runs each test in its own temporary working directory.
class TempDirectoryTest : public ::testing::Test {
protected:
    const std::filesystem::path& TempPath() const { return FDirectory.Path(); }

private:
    TTempWorkingDirectory FDirectory;
};

} // namespace testsupport
