/*
 * Gives a test its own working directory and small helpers to list, read and write files there.
 * The file helpers report trouble as a failure of the current test and return, while a directory
 * that cannot be made throws.
 */
#include "tests/support/temp_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace testsupport {

TTempWorkingDirectory::TTempWorkingDirectory() : FPrevious(std::filesystem::current_path()) {
    // Mkdtemp replaces the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "adlog-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    FPath = pattern;
    std::filesystem::current_path(FPath);
}

TTempWorkingDirectory::~TTempWorkingDirectory() {
    std::error_code ignored;
    // Leave before removing, so the process is not left in a deleted directory. Errors are
    // swallowed throughout, as a destructor must not throw.
    std::filesystem::current_path(FPrevious, ignored);
    // A test may have made the directory or a file in it read-only; removal as its owner still
    // works, but restore write rights first so it also works without root.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    // The iterator enters a directory only on its next step, so the rights added in the body are
    // in place before it is opened.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FPath, ignored))
        if (entry.is_directory(ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(FPath, ignored);
}

std::vector<std::string> ListDirectory(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // The system lists entries in no fixed order; sorting lets tests compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // This does not stop the test: the caller goes on with an empty string, which an empty
        // file gives too, but without the failure.
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
        ADD_FAILURE() << "cannot write " << path;
}

} // namespace testsupport
