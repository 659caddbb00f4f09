// One board, one run, as run control keeps it: a board whose lock another process holds is
// refused before Go touches it; a run holds its board's lock until its thread is let go. What
// others can put at the lock's name (a link, a FIFO, a file of theirs, a text of their own)
// neither switches the lock off nor hangs Go nor reaches the memo as it stands.

#include "acquisition/board_lock.h"
#include "acquisition/run_control.h"

#include "boardsim/boardsim_control.h"
#include "fake_window.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using testing::ElementsAre;

namespace {

std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

class BoardLockTest : public testsupport::TempDirectoryTest {
protected:
    void SetUp() override {
        boardsim::Reset();
        boardsim::EnableJournal(true);
        FWindow.Messages.RunControl = &FControl;
        FControl.BoardLockFolder = TempPath().string();
    }
    void TearDown() override {
        if (FWindow.StopIsEnabled)
            FControl.StopButtonClick();
        boardsim::Reset();
    }

    // Holds the lock file of `board` as another process would: through a file description of
    // its own, with that process's line in it.
    int HoldAsAnotherProcess(int64_t board, const std::string& owner) {
        const std::string path = acquisition::BoardLockPath(TempPath().string(), board);
        const int handle = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_GE(handle, 0);
        EXPECT_EQ(flock(handle, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(write(handle, owner.data(), owner.size()), static_cast<ssize_t>(owner.size()));
        return handle;
    }

    // Whether another process could lock `board` now, shared or exclusive (`operation`).
    bool AnotherProcessCanLock(int64_t board, int operation) {
        const std::string path = acquisition::BoardLockPath(TempPath().string(), board);
        const int handle = open(path.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = handle >= 0 && flock(handle, operation | LOCK_NB) == 0;
        if (handle >= 0)
            close(handle);
        return free;
    }
    bool FreeForAnotherProcess(int64_t board) { return AnotherProcessCanLock(board, LOCK_EX); }

    // Go refused before the board is touched, the window as before Go.
    void ExpectGoRefused(const std::string& line) {
        EXPECT_THAT(boardsim::Journal(), ElementsAre());
        EXPECT_THAT(FWindow.Memo, ElementsAre(line));
        EXPECT_TRUE(FWindow.SettingsEnabled);
        EXPECT_FALSE(FWindow.StopIsEnabled);
        EXPECT_FALSE(FControl.HasDataThread());
        FWindow.Memo.clear();
    }

    TFakeWindow FWindow;
    acquisition::TRunControl FControl{FWindow};
};

TEST_F(BoardLockTest, GoOnABoardAnotherProcessRecordsFromIsRefusedBeforeTheBoardIsTouched) {
    const int other = HoldAsAnotherProcess(0, "4321 adlog-record\n");

    FControl.GoButtonClick();

    EXPECT_THAT(boardsim::Journal(), ElementsAre());
    EXPECT_THAT(
        FWindow.Memo,
        ElementsAre("Board 0 is in use: adlog-record (process 4321) is recording from it."));
    EXPECT_TRUE(FWindow.SettingsEnabled);
    EXPECT_FALSE(FWindow.StopIsEnabled);
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_EQ(testsupport::ListDirectory(), std::vector<std::string>{"adlog-board-0.lock"});

    // Once the other process has let go, Go starts the run.
    close(other);
    FControl.GoButtonClick();
    EXPECT_TRUE(FWindow.StopIsEnabled);
}

TEST_F(BoardLockTest, ARunHoldsItsBoardUntilStopHasEndedIt) {
    FWindow.Device = 1;
    FControl.GoButtonClick();
    ASSERT_TRUE(FWindow.StopIsEnabled);
    // Not even shared: two runs that each took it so would both record.
    EXPECT_FALSE(AnotherProcessCanLock(1, LOCK_EX));
    EXPECT_FALSE(AnotherProcessCanLock(1, LOCK_SH));
    // Another program's Go tries the lock as this one does, through a file description of its
    // own: here the same folder named another way, which this process has not locked yet.
    const acquisition::TBoardLockAttempt other =
        acquisition::LockBoard(TempPath().string() + "/.", 1);
    EXPECT_TRUE(other.Refused);
    EXPECT_FALSE(other.Lock);
    EXPECT_EQ(other.Line, "Board 1 is in use: acquisition_board_lock_test (process " +
                              std::to_string(getpid()) + ") is recording from it.");
    // Its line names this process.
    const std::string owner =
        testsupport::ReadFileBytes(acquisition::BoardLockPath(TempPath().string(), 1));
    EXPECT_EQ(owner, std::to_string(getpid()) + " acquisition_board_lock_test\n");

    FControl.StopButtonClick();
    EXPECT_FALSE(FControl.HasDataThread());
    EXPECT_TRUE(FreeForAnotherProcess(1));
}

// A Go refused by its own settings, or one the board fails, leaves the board free.
TEST_F(BoardLockTest, AGoThatStartsNoRunLetsTheBoardGo) {
    FWindow.Channels = "3";
    FControl.GoButtonClick();
    EXPECT_EQ(FWindow.Errors.size(), 1u);
    EXPECT_TRUE(FreeForAnotherProcess(0));

    FWindow.Channels = "16";
    boardsim::SetRegister20Readback(255); // a transfer size under 2048 bytes
    FControl.GoButtonClick();
    EXPECT_FALSE(FWindow.StopIsEnabled);
    EXPECT_TRUE(FreeForAnotherProcess(0));
}

// Whatever stands at the lock's name that is not a lock file refuses Go with what it is, and
// nothing is written through it. A FIFO would hold an open that waits for a writer for ever;
// one that may only be read takes the read-only way in.
TEST_F(BoardLockTest, GoIsRefusedWhenTheLockNameHoldsNoLockFile) {
    const std::string path = acquisition::BoardLockPath(TempPath().string(), 0);
    testsupport::WriteFileBytes("notes", "keep me\n");
    struct TCase {
        const char* What;
        std::function<int()> Plant;
        std::string Line;
    };
    const TCase cases[] = {
        {"a link to a file", [&] { return symlink("notes", path.c_str()); },
         "is a symbolic link, not a lock file. Go is refused until it is removed."},
        {"a link to nothing", [&] { return symlink("missing", path.c_str()); },
         "is a symbolic link, not a lock file. Go is refused until it is removed."},
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0666); },
         "is a FIFO, not a lock file. Go is refused until it is removed."},
        {"a FIFO it may only read", [&] { return mkfifo(path.c_str(), 0444); },
         "is a FIFO, not a lock file. Go is refused until it is removed."},
        {"a folder", [&] { return mkdir(path.c_str(), 0777); },
         "is a folder, not a lock file. Go is refused until it is removed."},
        {"a second name of a file", [&] { return link("notes", path.c_str()); },
         "is a file with 2 names, not a lock file. Go is refused until it is removed."},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.What);
        ASSERT_EQ(test.Plant(), 0);
        FControl.GoButtonClick();
        ExpectGoRefused("Board lock " + path + " " + test.Line);
        EXPECT_EQ(testsupport::ReadFileBytes("notes"), "keep me\n");
        std::filesystem::remove(path);
        EXPECT_EQ(testsupport::ListDirectory(), std::vector<std::string>{"notes"});
    }
    // With the name clear, Go takes the lock.
    FControl.GoButtonClick();
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_FALSE(FreeForAnotherProcess(0));
}

// Whoever holds the lock wrote its text, and anyone may have: it reaches the memo with its
// control characters and backslashes escaped, its name cut short, and a process only when it
// names one.
TEST_F(BoardLockTest, TheOwnersTextIsShownEscapedAndCutShort) {
    struct TCase {
        std::string Text;
        std::string Owner;
    };
    const TCase cases[] = {
        {"4321 \x1b[2J\x1b[Hadlog-record\n", "\\x1b[2J\\x1b[Hadlog-record (process 4321)"},
        {"4321 adlog-record\nrm -rf ~\n", "adlog-record\\x0arm -rf ~ (process 4321)"},
        {"4321 back\\x1b\x7f", "back\\\\x1b\\x7f (process 4321)"},
        {"4321 " + std::string(70, 'a'), std::string(64, 'a') + "... (process 4321)"},
        // Not cut within a character: 'x' and 31 two-byte ones fill 63 bytes of 64.
        {"4321 x" + Repeated("\u00e9", 40), "x" + Repeated("\u00e9", 31) + "... (process 4321)"},
        {"\x1b[2J 4321 adlog-record\n", "another process"},
        {"", "another process"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Owner);
        const int other = HoldAsAnotherProcess(0, test.Text);
        FControl.GoButtonClick();
        ExpectGoRefused("Board 0 is in use: " + test.Owner + " is recording from it.");
        close(other);
        std::filesystem::remove(acquisition::BoardLockPath(TempPath().string(), 0));
    }
}

// In a sticky folder (/run/lock, /tmp) only its owner can remove or replace a file, so another
// user's lock file there is that user's lock and is taken; in any other folder it is not theirs
// to have made, and Go is refused. Giving a file to another user takes root.
TEST_F(BoardLockTest, AnotherUsersLockFileIsTakenOnlyInAStickyFolder) {
    const std::string path = acquisition::BoardLockPath(TempPath().string(), 0);
    testsupport::WriteFileBytes(path, "");
    if (geteuid() != 0 || chown(path.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "this user cannot give a file to another user (root can)";
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(TempPath().c_str(), 0777), 0);
    FControl.GoButtonClick();
    ExpectGoRefused("Board lock " + path +
                    " is another user's file (uid 65534) in a folder that is not sticky. Go is "
                    "refused until it is removed.");

    ASSERT_EQ(chmod(TempPath().c_str(), 01777), 0);
    FControl.GoButtonClick();
    EXPECT_TRUE(FWindow.StopIsEnabled);
    EXPECT_FALSE(FreeForAnotherProcess(0));
}

} // namespace
