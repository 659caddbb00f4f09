#include "acquisition/board_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace acquisition {

namespace {

// Opens the lock file for reading and writing, made if missing. In a shared sticky folder
// (/run/lock) a file another user made may only be opened as it is, without O_CREAT; it is
// made readable and writable by everyone for that.
int OpenLockFile(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int handle = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (handle >= 0 || errno != ENOENT) {
            // A file made read-only by its first owner can still be locked, not written to.
            if (handle < 0 && errno == EACCES)
                handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            return handle;
        }
        handle = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (handle >= 0) {
            fchmod(handle, 0666); // whatever the umask took away
            return handle;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// "adlog-record (process 1234)" from what the owner wrote, "another process" if it wrote
// nothing (yet).
std::string OwnerText(int handle) {
    char text[256] = {};
    const ssize_t length = pread(handle, text, sizeof text - 1, 0);
    if (length <= 0)
        return "another process";
    std::string owner(text, static_cast<std::size_t>(length));
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == '\0'))
        owner.pop_back();
    const std::size_t space = owner.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == owner.size())
        return "another process";
    return owner.substr(space + 1) + " (process " + owner.substr(0, space) + ")";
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
    return folder + "/adlog-board-" + std::to_string(board) + ".lock";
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
    const int handle = OpenLockFile(path);
    if (handle < 0) {
        attempt.Line = "Board lock " + path + " not taken: " + std::strerror(errno) +
                       ". Nothing keeps another program off this board.";
        return attempt;
    }
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            attempt.Refused = true;
            attempt.Line = "Board " + std::to_string(board) + " is in use: " + OwnerText(handle) +
                           " is recording from it.";
        } else {
            attempt.Line = "Board lock " + path + " not taken: " + std::strerror(error) +
                           ". Nothing keeps another program off this board.";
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
