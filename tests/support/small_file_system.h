#pragma once
// A small file system of its own (tmpfs) mounted on a new directory while it lives, so that a
// run can fill a disk for real: writes fail with ENOSPC, not with a file-size limit. Mounting
// needs CAP_SYS_ADMIN; where the machine refuses, Mounted() is false and Why() says so. The
// mount is private to this process when it can have a mount namespace of its own (before it
// starts threads); otherwise it is taken away lazily when this goes. Main thread of a test.

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class TSmallFileSystem {
public:
    TSmallFileSystem(std::filesystem::path directory, uint64_t bytes);
    ~TSmallFileSystem();
    TSmallFileSystem(const TSmallFileSystem&) = delete;
    TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

    bool Mounted() const { return FMounted; }
    const std::string& Why() const { return FWhy; }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
    bool FMounted = false;
    std::string FWhy;
};

} // namespace testsupport
