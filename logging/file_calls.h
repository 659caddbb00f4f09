#pragma once
// The calls that put a run's files on the disk (flushes, writeback, renames, removals), made in
// one place so that the order they come in, which is what a power cut tests, can be watched.

#include <cstdint>
#include <string>

namespace logging {

enum class TFileCall { WritebackStart, DataSync, FileSync, DirectorySync, Rename, Remove };

// The bytes a call covered: a writeback's range; {0, 0} for the calls on a whole file.
struct TFileRange {
    uint64_t Offset = 0;
    uint64_t Bytes = 0;
};

// Sees every call below after it returned, on the thread that made it; must be safe to call
// from any thread at once and must not call back.
class IFileCallObserver {
public:
    virtual ~IFileCallObserver() = default;
    virtual void FileCalled(TFileCall call, const std::string& path, int error,
                            TFileRange range) = 0;
};

// For tests: the observer of every call in the process from now on; nullptr for none. Any
// thread; the observer must outlive the calls it sees.
void SetFileCallObserver(IFileCallObserver* observer);

// Each returns 0 or the errno of the failure and blocks for the disk as the system call does
// (StartWriteback only for the device's queue). `path` names the file for the observer.
int StartWriteback(int descriptor, uint64_t offset, uint64_t bytes, const std::string& path);
int DataSync(int descriptor, const std::string& path);
int FileSync(int descriptor, const std::string& path);
int DirectorySync(int descriptor, const std::string& path);
int RenameFile(const std::string& from, const std::string& to);
int RemoveFile(const std::string& path);

// The folder a path lies in: "." for a bare name, "/" for a name at the root.
std::string FolderOf(const std::string& path);
// Makes the entries of the folder `path` lies in durable (a creation, rename or removal there);
// 0 or the errno. Blocks for the disk's flush.
int SyncFolderOf(const std::string& path);
// Removes `path` only while it is still the file open as `descriptor` (another program may
// have put a file of its own at the name); 0, or the errno, ESTALE when it is another file.
int RemoveIfStill(int descriptor, const std::string& path);

} // namespace logging
