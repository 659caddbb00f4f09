#include "tests/support/small_file_system.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

TSmallFileSystem::TSmallFileSystem(std::filesystem::path directory, uint64_t bytes)
    : FPath(std::filesystem::absolute(directory)) {
    std::filesystem::create_directories(FPath);
    // A namespace of its own keeps the mount from outliving a crashed test; a process that
    // already runs threads cannot have one, and mounts where everyone sees it instead.
    if (unshare(CLONE_NEWNS) == 0)
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        FMounted = true;
    } else {
        const int error = errno;
        FWhy = "cannot mount a tmpfs on " + FPath.string() + ": " + std::strerror(error);
    }
}

TSmallFileSystem::~TSmallFileSystem() {
    if (FMounted)
        umount2(FPath.c_str(), MNT_DETACH);
}

} // namespace testsupport
