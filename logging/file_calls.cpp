#include "logging/file_calls.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace logging {

namespace {

std::atomic<IFileCallObserver*> Observer{nullptr};

int Seen(TFileCall call, const std::string& path, int result, TFileRange range = {}) {
    const int error = result == 0 ? 0 : errno;
    if (IFileCallObserver* observer = Observer.load(std::memory_order_acquire))
        observer->FileCalled(call, path, error, range);
    return error;
}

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

} // namespace logging
