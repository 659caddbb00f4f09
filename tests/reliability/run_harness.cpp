/*
 * Runs a whole logging run from the test's thread and can hold its writer back. Go copies the
 * settings into the fake window and clicks the button; posts from the workers pass through
 * TRunWindow into Messages, and the Pump calls wait on what these and the board report. The stall
 * state is shared between threads under FStallMutex: arm it before Go, and disabling Stop releases
 * it.
 */
#include "run_harness.h"

#include "platform/convert.h"

#include <algorithm>
#include <regex>

namespace reliability {

void TRunWindow::StallWriterUntilStop() {
    std::lock_guard lock(FStallMutex);
    FStallArmed = true;
}

void TRunWindow::PostStatusText(std::unique_ptr<std::string> text) {
    Messages.PostStatusText(std::move(text));
}

// The depth is passed on before the lock is taken, so the window still gets it when the poster
// then blocks.
void TRunWindow::PostQueueDepth(int32_t depth) {
    Messages.PostQueueDepth(depth);
    std::unique_lock lock(FStallMutex);
    if (!FStallArmed || FStallReleasedFlag)
        return;
    // The run posts its empty queue before the first push; after a push, only a pop can leave
    // the queue empty, so the first poster of 0 after a depth above 0 is the writer.
    FPushSeen = FPushSeen || depth > 0;
    // Posts of 0, 1, 0: the first 0 comes before any push and is ignored, the second marks its
    // thread.
    if (!FWriter && depth == 0 && FPushSeen)
        FWriter = std::this_thread::get_id();
    // The wait gives up the mutex, so other threads can keep posting and Stop can set the flag.
    if (FWriter == std::this_thread::get_id())
        FStallReleased.wait(lock, [&] { return FStallReleasedFlag; });
}

// The flag is never cleared, so a window stalls once at most.
void TRunWindow::SetStopEnabled(bool enabled) {
    TFakeWindow::SetStopEnabled(enabled);
    if (enabled)
        return;
    {
        std::lock_guard lock(FStallMutex);
        FStallReleasedFlag = true;
    }
    FStallReleased.notify_all();
}

int TRunWindow::MemoCount(const std::string& line) const {
    return static_cast<int>(std::count(Memo.begin(), Memo.end(), line));
}

bool TRunWindow::MemoMatches(const std::string& pattern) const {
    const std::regex expression(pattern);
    return std::any_of(Memo.begin(), Memo.end(),
                       [&](const std::string& line) { return std::regex_match(line, expression); });
}

TRunHarness::TRunHarness() {
    boardsim::Reset();
    Window.Messages.RunControl = &Run;
}

// The run must end before the board it reads from is reset.
TRunHarness::~TRunHarness() {
    if (Run.HasDataThread() && Window.StopIsEnabled)
        Run.StopButtonClick();
    boardsim::Reset();
}

bool TRunHarness::Go(const TRunSetup& setup) {
    Window.Format = setup.FormatItem;
    Window.Rate = setup.Rate;
    Window.Channels = setup.Channels;
    Run.GoButtonClick();
    return Window.StopIsEnabled;
}

bool TRunHarness::PumpUntil(const std::function<bool()>& done) {
    return Window.PumpUntil(done, WaitBound);
}

bool TRunHarness::PumpUntilMemo(const std::string& pattern) {
    return PumpUntil([&] { return Window.MemoMatches(pattern); });
}

bool TRunHarness::PumpUntilReadsCompleted(uint64_t count) {
    return PumpUntil([&] { return boardsim::ReadsCompleted() >= count; });
}

boardsim::TStreamSettings TRunHarness::StreamOf(const TRunSetup& setup) {
    boardsim::TStreamSettings stream;
    stream.Channels = static_cast<uint32_t>(platform::StrToInt(setup.Channels));
    stream.Differential = false;
    stream.Range = 1;
    return stream;
}

std::string TRunHarness::TitleOf(const TRunSetup& setup) {
    return setup.Rate + " Hz @ 1";
}

std::vector<std::string> RegularFiles(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string SuffixOf(int32_t formatItem) {
    return formatItem == 0 ? " Raw.bin" : " All.csv";
}

std::optional<std::filesystem::path> LogFileOf(const TRunSetup& setup,
                                               const std::filesystem::path& directory) {
    // The name is "YYYYMMDD_hhmmss " + title + suffix.
    const std::string tail = TRunHarness::TitleOf(setup) + SuffixOf(setup.FormatItem);
    // The stamp and its space take 16 characters, so "62500 Hz @ 1 Raw.bin" needs a name of 36.
    // The exact length rules out ".json" records and " (2)" names; sorting makes the earliest
    // stamp win.
    for (const std::string& name : RegularFiles(directory))
        if (name.size() == 16 + tail.size() && name.compare(16, tail.size(), tail) == 0)
            return directory == "." ? std::filesystem::path(name) : directory / name;
    return std::nullopt;
}

} // namespace reliability
