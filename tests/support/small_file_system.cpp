/*
 * Mounts a tmpfs of a given size on a directory, fills it on request and takes it down again. A
 * refused mount is not an exception: the reason is kept and the object stays usable for asking
 * why.
 */
#include "tests/support/small_file_system.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

TSmallFileSystem::TSmallFileSystem(uint64_t bytes, const std::filesystem::path& where)
    : FPath(std::filesystem::absolute(where)) {
    // The path was made absolute above, so a later change of working directory does not misdirect
    // the unmount or removal.
    std::filesystem::create_directories(FPath);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("adlog-test", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        FMounted = true;
    else
        FWhy = std::strerror(errno);
}

TSmallFileSystem::~TSmallFileSystem() {
    if (FMounted)
        umount2(FPath.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

uint64_t TSmallFileSystem::FreeBytes() const {
    struct statvfs status {};
    // A failed query reads as 0 free, which also ends the loop in FillLeaving.
    if (statvfs(FPath.c_str(), &status) != 0)
        return 0;
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

// Call only when Mounted(); otherwise the path lies on the surrounding disk and that gets filled.
void TSmallFileSystem::FillLeaving(uint64_t leave, const std::string& name) {
    const int descriptor =
        open((FPath / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    const std::vector<char> page(4096, 'x');
    // Free space is asked anew each round because tmpfs hands out whole pages, so the last short
    // write can leave less than `leave`.
    while (FreeBytes() > leave) {
        const uint64_t excess = FreeBytes() - leave;
        const std::size_t size =
            excess < page.size() ? static_cast<std::size_t>(excess) : page.size();
        if (write(descriptor, page.data(), size) <= 0)
            break;
    }
    close(descriptor);
}

} // namespace testsupport
