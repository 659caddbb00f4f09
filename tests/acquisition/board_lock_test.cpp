// One board, one run, as run control keeps it: a board whose lock another process holds is
// refused before Go touches it; a run holds its board's lock until its thread is let go.

#include "acquisition/board_lock.h"
#include "acquisition/run_control.h"

#include "boardsim/boardsim_control.h"
#include "fake_window.h"
#include "tests/support/temp_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using testing::ElementsAre;

namespace {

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

    // Whether another process could take `board` now.
    bool FreeForAnotherProcess(int64_t board) {
        const std::string path = acquisition::BoardLockPath(TempPath().string(), board);
        const int handle = open(path.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = handle >= 0 && flock(handle, LOCK_EX | LOCK_NB) == 0;
        if (handle >= 0)
            close(handle);
        return free;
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
    EXPECT_FALSE(FreeForAnotherProcess(1));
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

} // namespace
