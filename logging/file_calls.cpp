/*
 * Wraps the system calls that flush, rename and remove files so that one process-wide observer
 * sees the outcome of each. A wrapper makes its call and hands the raw result to Seen, which turns
 * it into 0 or an errno, tells the observer and returns the error to the caller. The observer
 * pointer is the only shared state.
 */
#include "logging/file_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

namespace {

std::atomic<IFileCallObserver*> Observer{nullptr};

int Seen(TFileCall call, const std::string& path, int result, TFileRange range = {}) {
    // errno is read before the observer runs, since calls made in there could change it.
    const int error = result == 0 ? 0 : errno;
    if (IFileCallObserver* observer = Observer.load(std::memory_order_acquire))
        observer->FileCalled(call, path, error, range);
    return error;
}

// A signal can interrupt a flush before it is done, so EINTR repeats the call; another failure
// ends the loop with errno still set for Seen.
int Retried(int (*call)(int), int descriptor) {
    int result;
    do
        result = call(descriptor);
    while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

void SetFileCallObserver(IFileCallObserver* observer) {
    Observer.store(observer, std::memory_order_release);
}

int StartWriteback(int descriptor, uint64_t offset, uint64_t bytes, const std::string& path) {
    // This flag only starts the write-out and does not wait for it or flush file metadata, so
    // durability still needs DataSync or FileSync.
    const int result = sync_file_range(descriptor, static_cast<off64_t>(offset),
                                       static_cast<off64_t>(bytes), SYNC_FILE_RANGE_WRITE);
    return Seen(TFileCall::WritebackStart, path, result, {offset, bytes});
}

int DataSync(int descriptor, const std::string& path) {
    return Seen(TFileCall::DataSync, path, Retried(fdatasync, descriptor));
}

int FileSync(int descriptor, const std::string& path) {
    return Seen(TFileCall::FileSync, path, Retried(fsync, descriptor));
}

int DirectorySync(int descriptor, const std::string& path) {
    return Seen(TFileCall::DirectorySync, path, Retried(fsync, descriptor));
}

int RenameFile(const std::string& from, const std::string& to) {
    return Seen(TFileCall::Rename, to, std::rename(from.c_str(), to.c_str()));
}

int RemoveFile(const std::string& path) {
    return Seen(TFileCall::Remove, path, unlink(path.c_str()));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // "/run.csv" gives "/", where the plain substr would give an empty name; "logs/run.csv" gives
    // "logs".
    return slash == 0 ? "/" : path.substr(0, slash);
}

int SyncFolderOf(const std::string& path) {
    const std::string folder = FolderOf(path);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return errno;
    const int error = DirectorySync(directory, folder);
    close(directory);
    return error;
}

int RemoveIfStill(int descriptor, const std::string& path) {
    struct stat mine {};
    struct stat named {};
    if (fstat(descriptor, &mine) != 0 || lstat(path.c_str(), &named) != 0)
        return errno;
    // Device and inode together identify a file, and the open descriptor keeps the inode from
    // being reused meanwhile. lstat makes a symbolic link at the name count as another file.
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
        return ESTALE;
    return RemoveFile(path);
}

} // namespace logging
