#pragma once
// Whole runs through run control, driven the way the window drives them, on board 0 of the
// simulated board: Go and Stop, the worker threads' messages delivered on the test's thread
// (the automatic halt included), and waits on what the board and the run report.

#include "acquisition/run_control.h"
#include "boardsim/boardsim_control.h"
#include "fake_window.h"
#include "platform/message_target.h"
#include "tests/support/no_raised_priority.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reliability {

// Go reads back $0F00 from register $20: 30720-byte transfers.
constexpr uint32_t TransferBytes = 30720;
constexpr uint32_t TransferWords = TransferBytes / 4;
// What a run's start, its first buffers or its end need, also under the sanitizers on a busy
// machine; only a hung run reaches it. A wait for seconds of recording adds them.
constexpr std::chrono::seconds WaitBound{20};

inline const std::string HaltLine = "Logging too backed up, risk of memory overflow. Halting.";
inline const std::string PriorityLine = testsupport::NoRealtimePriorityLine();

// The run-control tests' fake window, which can also stall the writer: from the writer's first
// pop on, its posts block until Stop begins, as if its disk had stopped answering. The queue
// then backs up at the board's pace, which makes the automatic halt deterministic.
class TRunWindow : public TFakeWindow, private platform::TMessageTarget {
public:
    // Main thread, before Go.
    void StallWriterUntilStop();

    // The workers post here; this passes every message on to Messages, and stalls the writer.
    platform::HWND Handle() override { return this; }
    void SetStopEnabled(bool enabled) override;

    int MemoCount(const std::string& line) const;
    bool MemoMatches(const std::string& pattern) const; // ECMAScript regex, whole line

private:
    // Any thread.
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    std::mutex FStallMutex;
    std::condition_variable FStallReleased;
    bool FStallArmed = false;
    bool FStallReleasedFlag = false;
    std::optional<std::thread::id> FWriter;
    bool FPushSeen = false; // a depth above 0 was posted (under FStallMutex)
};

// The settings a test changes; the rest are the window's defaults (board 0, range 1,
// single-ended).
struct TRunSetup {
    int32_t FormatItem = 0; // 0 raw, 1 all channels
    std::string Rate = "62500";
    std::string Channels = "16";
};

class TRunHarness {
public:
    TRunHarness();  // resets the simulated board
    ~TRunHarness(); // stops a run still going, then resets the board
    TRunHarness(const TRunHarness&) = delete;
    TRunHarness& operator=(const TRunHarness&) = delete;

    // Go with these settings; true when Stop is enabled afterwards.
    bool Go(const TRunSetup& setup);
    void Stop() { Run.StopButtonClick(); }

    // Handles the window's messages until `done` holds; false if it never did within the bound.
    bool PumpUntil(const std::function<bool()>& done);
    bool PumpUntilMemo(const std::string& pattern);
    // Until this many reads have completed since the board was reset (any outcome).
    bool PumpUntilReadsCompleted(uint64_t count);

    static boardsim::TBoardState Board() { return boardsim::BoardState(0); }
    // The stream board 0 produces for a run with these settings.
    static boardsim::TStreamSettings StreamOf(const TRunSetup& setup);
    // The log title Go builds for these settings.
    static std::string TitleOf(const TRunSetup& setup);

    TRunWindow Window;
    acquisition::TRunControl Run{Window};
};

// The regular files in a directory (the current one by default), sorted.
std::vector<std::string> RegularFiles(const std::filesystem::path& directory = ".");
// The regular file of the run with this title and log format suffix in a directory (the current
// one by default), if there is one.
std::optional<std::filesystem::path> LogFileOf(const TRunSetup& setup,
                                               const std::filesystem::path& directory = ".");
// The suffix the log file of this format item takes.
std::string SuffixOf(int32_t formatItem);

} // namespace reliability
