#pragma once
// A small file system of its own (tmpfs), mounted on a directory inside the current one, for
// tests of a disk that really fills up: writes fail with ENOSPC, not with a file-size limit.
// Mounting needs the right to (root); where it is refused, Mounted() is false and the test
// skips with a word.

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class TSmallFileSystem {
public:
    explicit TSmallFileSystem(uint64_t bytes, const std::filesystem::path& where = "small");
    ~TSmallFileSystem(); // unmounts and removes the directory
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

    bool Mounted() const { return FMounted; }
    const std::string& Why() const { return FWhy; } // the system's reason, when not mounted
    const std::filesystem::path& Path() const { return FPath; }

    // Free bytes as the file system reports them.
    uint64_t FreeBytes() const;
    // Writes a filler file `name` until at most `leave` bytes are free (or the disk is full).
    void FillLeaving(uint64_t leave, const std::string& name = "filler");

private:
    std::filesystem::path FPath;
    bool FMounted = false;
    std::string FWhy;
};

} // namespace testsupport
