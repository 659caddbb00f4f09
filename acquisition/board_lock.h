#pragma once
// One board, one run. A run holds an advisory lock on its board index for as long as it
// records, so that Go in another program (a second window, a recorder) is refused before it
// resets a board whose DMA a run depends on. The lock is a file per board index in a folder
// every program of the machine looks in, holding its owner's process id and program name; the
// system drops it when its owner ends, however it ends.
// Main thread only; nothing here waits (the lock is tried, never waited for).

#include <cstdint>
#include <memory>
#include <string>

namespace acquisition {

class TBoardLock {
public:
    TBoardLock(const TBoardLock&) = delete;
    TBoardLock& operator=(const TBoardLock&) = delete;
    ~TBoardLock(); // lets the board go

    int64_t Board() const { return FBoard; }

private:
    friend struct TBoardLocks;
    TBoardLock(int64_t board, std::string path, int handle);

    int64_t FBoard;
    std::string FPath;
    int FHandle;
};

struct TBoardLockAttempt {
    // Held while any owner keeps it; null when refused, and when no lock could be taken.
    std::shared_ptr<TBoardLock> Lock;
    // Another process records from the board, or the lock's name holds something that is not
    // a lock file this run may take (a symbolic link, a FIFO, another user's file where only
    // this user's belongs, a file it cannot open): Go must not touch the board.
    bool Refused = false;
    // For the memo: whom the board belongs to, or what is wrong with the lock file, when
    // refused; when no lock could be taken (the folder takes no file), why the run goes on
    // without one. Else empty.
    std::string Line;
};

// Tries the lock of `board` in `folder`. A board this process holds already is shared, not
// refused: a run left over by a failed Stop hands its board on to the next Go. The lock file
// is opened without waiting and taken only as a regular file of one name that is this user's,
// or in a sticky folder any user's (theirs to remove). Allocates.
TBoardLockAttempt LockBoard(const std::string& folder, int64_t board);

// The folder for the locks: $ADLOG_LOCK_DIR when set (a test's own), else the first folder of
// /run/lock, $XDG_RUNTIME_DIR and /tmp that can be written.
std::string BoardLockFolder();

// The lock file of `board` in `folder`.
std::string BoardLockPath(const std::string& folder, int64_t board);

} // namespace acquisition
