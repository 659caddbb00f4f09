#include "acquisition/board_lock.h"

#include "platform/printable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace acquisition {

namespace {

// Of a program's name read from a lock file, at most this much is shown.
constexpr std::size_t OwnerNameBytes = 64;

std::string LockFileName(int64_t board) {
    return "adlog-board-" + std::to_string(board) + ".lock";
}

constexpr const char* RemoveIt = "Go is refused until it is removed.";

// What a lock name holds that cannot be a lock; empty for a regular file.
std::string NotALockFile(mode_t mode) {
    if (S_ISREG(mode))
        return {};
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

// The lock file as opened, or why there is none: the folder takes no file (the run goes on
// without a lock, saying so), or something stands at its name that is not a lock file of
// this user's (Go is refused: exclusion is never switched off by what another put there).
struct TLockFile {
    int Handle = -1;
    int FolderError = 0;
    std::string Refusal; // the memo line's end: "is a FIFO, not a lock file. Go is refused ..."

    static TLockFile Opened(int handle) { return {handle, 0, {}}; }
    static TLockFile Unusable(int error) { return {-1, error, {}}; }
    static TLockFile Refused(std::string refusal) { return {-1, 0, std::move(refusal)}; }
};

// Accepted only as a regular file of one name, this user's, or in a sticky folder
// (/run/lock, /tmp) any user's: nobody but its owner can remove or replace it there, so it is
// that user's lock. Elsewhere ($XDG_RUNTIME_DIR, a folder of one's own) another user's file
// was put there by someone who can also take it away. Closes a handle it refuses.
TLockFile CheckLockFile(int handle, const struct stat& folder) {
    struct stat status {};
    if (fstat(handle, &status) != 0) {
        const int error = errno;
        close(handle);
        return TLockFile::Unusable(error);
    }
    std::string refusal;
    if (const std::string what = NotALockFile(status.st_mode); !what.empty())
        refusal = "is " + what + ", not a lock file";
    else if (status.st_nlink != 1)
        // Writing the owner's line would write through every other name.
        refusal = "is a file with " + std::to_string(status.st_nlink) + " names, not a lock file";
    else if (status.st_uid != geteuid() && (folder.st_mode & S_ISVTX) == 0)
        refusal = "is another user's file (uid " + std::to_string(status.st_uid) +
                  ") in a folder that is not sticky";
    if (refusal.empty())
        return TLockFile::Opened(handle);
    close(handle);
    return TLockFile::Refused(refusal + ". " + RemoveIt);
}

// Opens the lock file for reading and writing, made if missing, never waiting (a FIFO at the
// name would hold open() for ever). In a shared sticky folder a file another user made is
// opened as it is, without O_CREAT; it is made readable and writable by everyone for that.
TLockFile OpenLockFile(int folder, const struct stat& folderStatus, const std::string& name) {
    constexpr int Flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int handle = openat(folder, name.c_str(), O_RDWR | Flags);
        // A file made read-only by its first owner can still be locked, not written to.
        if (handle < 0 && (errno == EACCES || errno == EROFS))
            handle = openat(folder, name.c_str(), O_RDONLY | Flags);
        if (handle >= 0)
            return CheckLockFile(handle, folderStatus);
        if (errno != ENOENT) {
            const int error = errno;
            struct stat status {};
            if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue; // gone meanwhile
                return TLockFile::Unusable(errno);
            }
            if (const std::string what = NotALockFile(status.st_mode); !what.empty())
                return TLockFile::Refused("is " + what + ", not a lock file. " + RemoveIt);
            return TLockFile::Refused(
                std::string("cannot be opened: ") + std::strerror(error) +
                ". Go is refused: its owner may be recording from this board.");
        }
        handle = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | Flags, 0666);
        if (handle >= 0) {
            fchmod(handle, 0666); // whatever the umask took away
            return TLockFile::Opened(handle);
        }
        if (errno != EEXIST)
            return TLockFile::Unusable(errno);
    }
    return TLockFile::Refused("keeps changing while Go opens it. Go is refused.");
}

// "adlog-record (process 1234)" from what the owner wrote, "another process" if it wrote
// nothing (yet) or no process number. Anyone may have written it: the name is shown escaped
// and cut short.
std::string OwnerText(int handle) {
    char text[256];
    const ssize_t length = pread(handle, text, sizeof text, 0);
    if (length <= 0)
        return "another process";
    std::string_view owner(text, static_cast<std::size_t>(length));
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == '\0'))
        owner.remove_suffix(1);
    const std::size_t space = owner.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == owner.size())
        return "another process";
    const std::string_view process = owner.substr(0, space);
    if (!std::all_of(process.begin(), process.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "another process";
    std::string_view program = owner.substr(space + 1);
    std::string cut;
    if (program.size() > OwnerNameBytes) {
        std::size_t end = OwnerNameBytes;
        while (end > 0 && (static_cast<unsigned char>(program[end]) & 0xC0) == 0x80)
            --end; // not within a character
        program = program.substr(0, end);
        cut = "...";
    }
    return platform::Printable(program) + cut + " (process " + std::string(process) + ")";
}

std::string NotTakenLine(const std::string& path, int error) {
    return "Board lock " + platform::Printable(path) + " not taken: " + std::strerror(error) +
           ". Nothing keeps another program off this board.";
}

bool WritableFolder(const char* folder) {
    struct stat status {};
    return folder && *folder && stat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
           access(folder, W_OK | X_OK) == 0;
}

} // namespace

// The locks this process holds, by file: a second attempt on one shares it.
struct TBoardLocks {
    static std::map<std::string, std::weak_ptr<TBoardLock>>& Held() {
        static auto* held = new std::map<std::string, std::weak_ptr<TBoardLock>>;
        return *held;
    }
    static std::shared_ptr<TBoardLock> Make(int64_t board, const std::string& path, int handle) {
        return std::shared_ptr<TBoardLock>(new TBoardLock(board, path, handle));
    }
};

TBoardLock::TBoardLock(int64_t board, std::string path, int handle)
    : FBoard(board), FPath(std::move(path)), FHandle(handle) {}

TBoardLock::~TBoardLock() {
    // The owner's line goes first, so that nobody is named who no longer records.
    [[maybe_unused]] const int emptied = ftruncate(FHandle, 0);
    close(FHandle); // drops the lock
    TBoardLocks::Held().erase(FPath);
}

std::string BoardLockPath(const std::string& folder, int64_t board) {
    return folder + "/" + LockFileName(board);
}

std::string BoardLockFolder() {
    if (const char* folder = std::getenv("ADLOG_LOCK_DIR"); folder && *folder)
        return folder;
    const char* const candidates[] = {"/run/lock", std::getenv("XDG_RUNTIME_DIR")};
    for (const char* folder : candidates)
        if (WritableFolder(folder))
            return folder;
    return "/tmp";
}

TBoardLockAttempt LockBoard(const std::string& folder, int64_t board) {
    TBoardLockAttempt attempt;
    const std::string path = BoardLockPath(folder, board);
    auto& held = TBoardLocks::Held();
    if (const auto found = held.find(path); found != held.end()) {
        attempt.Lock = found->second.lock();
        if (attempt.Lock)
            return attempt;
    }
    const int directory = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat folderStatus {};
    if (directory < 0 || fstat(directory, &folderStatus) != 0) {
        attempt.Line = NotTakenLine(path, errno);
        if (directory >= 0)
            close(directory);
        return attempt;
    }
    const TLockFile file = OpenLockFile(directory, folderStatus, LockFileName(board));
    close(directory);
    if (!file.Refusal.empty()) {
        attempt.Refused = true;
        attempt.Line = "Board lock " + platform::Printable(path) + " " + file.Refusal;
        return attempt;
    }
    if (file.Handle < 0) {
        attempt.Line = NotTakenLine(path, file.FolderError);
        return attempt;
    }
    const int handle = file.Handle;
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            attempt.Refused = true;
            attempt.Line = "Board " + std::to_string(board) + " is in use: " + OwnerText(handle) +
                           " is recording from it.";
        } else {
            attempt.Line = NotTakenLine(path, error);
        }
        close(handle);
        return attempt;
    }
    const std::string owner = std::to_string(getpid()) + " " + program_invocation_short_name + "\n";
    if (ftruncate(handle, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(handle, owner.data(), owner.size(), 0);
    }
    attempt.Lock = TBoardLocks::Make(board, path, handle);
    held[path] = attempt.Lock;
    return attempt;
}

} // namespace acquisition
