// The library's global state and the test-control API on top of it.

#include "boardsim/boardsim_control.h"
#include "boardsim/simulator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {

namespace detail {

namespace {

// Holds the process-wide boards, the call journal, the forced results and three observer slots,
// each built on first use. The functions in detail look up boards, notify observers, record calls
// and find forced results. The functions outside it let a test change and read that same state,
// passing per-board work on to TBoard and simple switches and counters to the atomics in
// Switches(). FindBoard sees just the listed boards, while BoardObject and BoardAt reach the whole
// fixed array. Reset() brings all of it back to the starting state between tests.
constexpr int DEFAULT_BOARD_COUNT = 3;

// With BOARDSIM_DELIVERED_FILE set, the library writes at unload how many bytes of the stream
// its reads delivered, so that a test of a whole program can hold the log to all of it. A test
// switch in a library every logger loads: never in a program with raised rights, and only into
// a new file, so it cannot be pointed at one that exists (through a link or not).
struct TDeliveryReport {
    ~TDeliveryReport() {
        const char* path = ::secure_getenv("BOARDSIM_DELIVERED_FILE");
        if (path == nullptr || *path == '\0')
            return;
        const int fd =
            ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        // A path that already exists fails here, and the report is dropped silently.
        if (fd < 0)
            return;
        ::dprintf(fd, "bytes_delivered %llu\n", static_cast<unsigned long long>(BytesDelivered()));
        ::close(fd);
    }
};

struct TBoards {
    TBoards() {
        // The switches must outlive the boards, whose completion threads use them until the
        // boards are destroyed at unload.
        Switches();
        const std::vector<std::string> names = DefaultBoardNames();
        for (int i = 0; i < MAX_BOARDS; ++i) {
            Boards[i].SetIndex(i);
            // With three default names, boards 0 to 2 get theirs and the rest an empty one; those
            // exist too, so SetBoardCount can list them later.
            Boards[i].SetName(i < static_cast<int>(names.size()) ? names[i] : std::string());
        }
    }

    TDeliveryReport Report; // first, so that it reports once every board has stopped
    // Each board's destructor joins its completion thread, so no such thread still adds to the
    // byte count when Report is destroyed.
    std::array<TBoard, MAX_BOARDS> Boards;
    // Must start equal to the number of names in DefaultBoardNames(), which is the count Reset()
    // restores.
    std::atomic<int> Listed{DEFAULT_BOARD_COUNT};
};

// Built at the first call, so a program that never gets here writes no delivery report.
TBoards& AllBoards() {
    static TBoards boards;
    return boards;
}

struct TJournal {
    std::atomic<bool> Enabled{false};
    std::mutex Mutex;
    std::vector<TJournalCall> Calls;
};

TJournal& TheJournal() {
    static TJournal journal;
    return journal;
}

struct TForcedResults {
    // Mirrors whether Results has entries, so that a lookup with nothing forced takes no lock.
    std::atomic<bool> Any{false};
    std::mutex Mutex;
    // The transparent comparison lets ForcedResult search by string_view without building a
    // string.
    std::map<std::string, TForced, std::less<>> Results;
};

TForcedResults& Forced() {
    static TForcedResults forced;
    return forced;
}

TBoard& BoardObject(int64_t board) {
    // Checked before the cast to int: 4294967296 would otherwise narrow to board 0.
    if (board < 0 || board >= MAX_BOARDS)
        throw std::invalid_argument("no such board: " + std::to_string(board));
    return BoardAt(static_cast<int>(board));
}

} // namespace

// With three boards listed, index 3 gives null although its object exists. A returned pointer
// stays good until unload, since the array never moves.
TBoard* FindBoard(int64_t board) {
    TBoards& boards = AllBoards();
    if (board < 0 || board >= boards.Listed.load())
        return nullptr;
    return &boards.Boards[static_cast<size_t>(board)];
}

TBoard& BoardAt(int index) {
    return AllBoards().Boards.at(static_cast<size_t>(index));
}

int ListedBoards() {
    return AllBoards().Listed.load();
}

// Changes only what FindBoard accepts: a board dropped from the list keeps its state and its
// pending reads.
void SetListedBoards(int count) {
    if (count < 0 || count > MAX_BOARDS)
        throw std::invalid_argument("board count out of range: " + std::to_string(count));
    AllBoards().Listed.store(count);
}

namespace {
// One test's observer of one kind of call. Set from the test's thread; called on the caller's
// thread, outside the lock, so the observer may wait for other threads that call in too.
template <class... TArgs> class TObserverSlot {
public:
    using TObserver = std::function<void(TArgs...)>;

    // A Notify that has already copied the old observer may still run it after Set returns, so
    // what an observer captures must outlive such calls.
    void Set(TObserver observer) {
        std::lock_guard lock(FMutex);
        // Tested before the move below, which leaves the parameter unspecified.
        FSet.store(static_cast<bool>(observer), std::memory_order_release);
        FObserver = observer ? std::make_shared<const TObserver>(std::move(observer)) : nullptr;
    }

    void Notify(TArgs... args) {
        if (!FSet.load(std::memory_order_acquire))
            return;
        std::shared_ptr<const TObserver> observer;
        {
            std::lock_guard lock(FMutex);
            observer = FObserver;
        }
        // The observer may have been removed between the flag check and the copy.
        if (observer && *observer)
            (*observer)(args...);
    }

private:
    std::mutex FMutex;
    std::shared_ptr<const TObserver> FObserver;
    std::atomic<bool> FSet{false};
};

TObserverSlot<int64_t, uint8_t>& CommandObserver() {
    static TObserverSlot<int64_t, uint8_t> slot;
    return slot;
}
TObserverSlot<int64_t>& IssueObserver() {
    static TObserverSlot<int64_t> slot;
    return slot;
}
TObserverSlot<int64_t>& CancelObserver() {
    static TObserverSlot<int64_t> slot;
    return slot;
}
} // namespace

void NotifyIssue(int64_t board) {
    IssueObserver().Notify(board);
}

void NotifyDMACommand(int64_t board, uint8_t command) {
    CommandObserver().Notify(board, command);
}

void NotifyCancel(int64_t board) {
    CancelObserver().Notify(board);
}

// Only a cheap hint, hence the relaxed load; Record checks again under the lock.
bool JournalEnabled() {
    return TheJournal().Enabled.load(std::memory_order_relaxed);
}

void Record(const char* function, int64_t board, std::string line) {
    TJournal& journal = TheJournal();
    std::lock_guard lock(journal.Mutex);
    if (journal.Enabled.load())
        journal.Calls.push_back(TJournalCall{function, board, std::move(line)});
}

// Turning the journal off keeps the lines recorded so far; ClearJournalLines drops them.
void SetJournalEnabled(bool enable) {
    TheJournal().Enabled.store(enable);
}

void ClearJournalLines() {
    TJournal& journal = TheJournal();
    std::lock_guard lock(journal.Mutex);
    journal.Calls.clear();
    // clear() alone would keep the capacity of a long journal allocated.
    journal.Calls.shrink_to_fit();
}

std::vector<TJournalCall> JournalCopy() {
    TJournal& journal = TheJournal();
    std::lock_guard lock(journal.Mutex);
    return journal.Calls;
}

std::optional<TForced> ForcedResult(std::string_view key) {
    TForcedResults& forced = Forced();
    if (!forced.Any.load(std::memory_order_relaxed))
        return std::nullopt;
    std::lock_guard lock(forced.Mutex);
    const auto found = forced.Results.find(key);
    if (found == forced.Results.end())
        return std::nullopt;
    return found->second;
}

void SetForcedResult(const std::string& key, std::optional<TForced> result) {
    TForcedResults& forced = Forced();
    std::lock_guard lock(forced.Mutex);
    if (result)
        forced.Results[key] = *result;
    else
        forced.Results.erase(key);
    // Updated under the lock together with the map, so erasing the last entry also restores the
    // quick path in ForcedResult.
    forced.Any.store(!forced.Results.empty());
}

void ClearForcedResults() {
    TForcedResults& forced = Forced();
    std::lock_guard lock(forced.Mutex);
    forced.Results.clear();
    forced.Any.store(false);
}

} // namespace detail

using namespace detail;

namespace {

const std::vector<std::string>& ForcibleFunctions() {
    static const std::vector<std::string> names = {"BRD_GetHighestBoardIndex",
                                                   "BRD_GetNameA",
                                                   "BRD_Reset",
                                                   "ADC_SetRange1",
                                                   "ADC_SetRate",
                                                   "PIO_Out32",
                                                   "PIO_In32",
                                                   "PIO_PollForIRQ",
                                                   "PIO_GetDeviceHandle",
                                                   "PIO_DMAPiongIn",
                                                   "PIO_DMAPiongControl",
                                                   "CancelIo"};
    return names;
}

// Throws on a misspelt name, which would otherwise be stored as a forced result under a key
// outside the list. Returns its own argument, so the result lives only as long as that.
const std::string& CheckedFunctionName(const std::string& function) {
    const auto& names = ForcibleFunctions();
    if (std::find(names.begin(), names.end(), function) == names.end())
        throw std::invalid_argument("not a board function: " + function);
    return function;
}

// Command 0x0A gives "PIO_DMAPiongControl/0x0A". The slash keeps these keys apart from the plain
// function names in the same map.
std::string CommandKey(uint8_t command) {
    char key[40];
    std::snprintf(key, sizeof key, "PIO_DMAPiongControl/0x%02X", static_cast<unsigned>(command));
    return key;
}

} // namespace

// The first literal is split after \xB1 because a hex escape takes every hex digit that follows,
// and would swallow the 12.
std::vector<std::string> DefaultBoardNames() {
    // Board 0 carries a Windows-1252 "±" (0xB1), as vendors' names often do.
    return {"SimDAQ 1616 PCIe \xB1"
            "12 V (simulated)",
            "SimDAQ 1616 PCI (simulated)", "SimDAQ 1616 USB (simulated)"};
}

void OnDMACommand(std::function<void(int64_t board, uint8_t command)> observer) {
    detail::CommandObserver().Set(std::move(observer));
}

void OnIssue(std::function<void(int64_t board)> observer) {
    detail::IssueObserver().Set(std::move(observer));
}

void OnCancel(std::function<void(int64_t board)> observer) {
    detail::CancelObserver().Set(std::move(observer));
}

void Reset() {
    OnDMACommand(nullptr);
    OnIssue(nullptr);
    OnCancel(nullptr);
    SetJournalEnabled(false);
    ClearForcedResults();
    TSwitches& switches = Switches();
    switches.FifoWords.store(DEFAULT_FIFO_WORDS);
    switches.IgnoreStopAndCancel.store(false);
    switches.FailReadNumber.store(0);
    switches.FailReadCode.store(0);
    switches.DeviceHandleFailure.store(0);
    ClearRegister20Readback();
    const std::vector<std::string> names = DefaultBoardNames();
    // Unlisted boards are powered on too. PowerOn aborts pending and ignored reads, ends
    // unthrottled mode and waits for deliveries under way.
    for (int i = 0; i < MAX_BOARDS; ++i)
        BoardAt(i).PowerOn(i < static_cast<int>(names.size()) ? names[i] : std::string());
    SetListedBoards(static_cast<int>(names.size()));
    // Zeroed after the power-on, whose aborted reads still count as completed.
    switches.ReadsIssued.store(0);
    switches.ReadsCompleted.store(0);
    switches.BytesDelivered.store(0);
    // Cleared last, to take along lines from calls that were still recording when the journal went
    // off.
    ClearJournalLines();
}

// Boards beyond the new list keep their old names: after setting one name, SetBoardCount(3) shows
// boards 1 and 2 under their earlier ones.
void SetBoards(const std::vector<std::string>& names) {
    if (names.size() > static_cast<size_t>(MAX_BOARDS))
        throw std::invalid_argument("at most 16 boards");
    for (size_t i = 0; i < names.size(); ++i)
        BoardAt(static_cast<int>(i)).SetName(names[i]);
    SetListedBoards(static_cast<int>(names.size()));
}

void SetBoardCount(int count) {
    SetListedBoards(count);
}

int BoardCount() {
    return ListedBoards();
}

// Code 0 ends the failure. Works on unlisted boards as well.
void FailNameCall(int64_t board, uint32_t code) {
    BoardObject(board).FailName(code);
}

// Only the reported length changes; the name is still copied as usual. It lasts until the board is
// powered on again.
void ReportNameLength(int64_t board, uint32_t length) {
    BoardObject(board).ReportNameLength(length);
}

void SetRegister20Readback(uint32_t value) {
    Switches().Register20Readback.store(value);
    // Set after the value, so a read that sees the flag finds the value in place. It takes
    // precedence over the answers of AnswerRegister20.
    Switches().HasRegister20Readback.store(true);
}

// Applies when the register holds the request value: reading it returns the answer, while the
// register itself keeps what was written.
void AnswerRegister20(uint32_t request, uint32_t answer) {
    std::lock_guard lock(Switches().Register20AnswersMutex);
    Switches().Register20Answers[request] = answer;
}

void ClearRegister20Readback() {
    Switches().HasRegister20Readback.store(false);
    std::lock_guard lock(Switches().Register20AnswersMutex);
    Switches().Register20Answers.clear();
}

void ForceResult(const std::string& function, uint32_t code, bool stillPerform) {
    SetForcedResult(CheckedFunctionName(function), TForced{code, stillPerform});
}

void ClearForcedResult(const std::string& function) {
    SetForcedResult(CheckedFunctionName(function), std::nullopt);
}

void ForceDMACommandResult(uint8_t command, uint32_t code, bool stillPerform) {
    SetForcedResult(CommandKey(command), TForced{code, stillPerform});
}

// Reads are numbered from 1 across all boards since the last Reset(), so 3 fails the third one
// issued, and 0 fails none. The failing read is still filled and reports its full size.
void FailCompletionAt(uint64_t readNumber, uint32_t code) {
    // No read has number 0, so none matches while the code changes; the number goes in last, once
    // its code is there.
    Switches().FailReadNumber.store(0);
    Switches().FailReadCode.store(code);
    Switches().FailReadNumber.store(readNumber);
}

void FailDeviceHandle(uint32_t code) {
    Switches().DeviceHandleFailure.store(code);
}

void SetUnthrottled(bool unthrottled) {
    for (int i = 0; i < MAX_BOARDS; ++i)
        BoardAt(i).SetUnthrottled(unthrottled);
}

void SetFifoWords(uint64_t words) {
    // 0 and 1 become 2. Each read takes the size at its issue, so reads already issued keep the
    // old one.
    Switches().FifoWords.store(std::max<uint64_t>(words, 2));
}

// While on, reads taken by a stop, cancel or board reset are set aside uncompleted. Turning it off
// does not complete them; ReleaseIgnoredReads() or Reset() does, as aborted with no bytes.
void IgnoreStopAndCancel(bool ignore) {
    Switches().IgnoreStopAndCancel.store(ignore);
}

void ReleaseIgnoredReads() {
    for (int i = 0; i < MAX_BOARDS; ++i)
        BoardAt(i).ReleaseIgnoredReads();
}

void EnableJournal(bool enable) {
    SetJournalEnabled(enable);
}

void ClearJournal() {
    ClearJournalLines();
}

std::vector<std::string> Journal() {
    std::vector<std::string> lines;
    // Moves lines out of the copy; the journal keeps its own.
    for (TJournalCall& call : JournalCopy())
        lines.push_back(std::move(call.Line));
    return lines;
}

std::vector<TJournalCall> JournalCalls() {
    return JournalCopy();
}

uint64_t ReadsIssued() {
    return Switches().ReadsIssued.load();
}

// Includes failed and aborted reads.
uint64_t ReadsCompleted() {
    return Switches().ReadsCompleted.load();
}

// Counts successful reads and the words an aborted read kept; a read failing with another code
// adds nothing.
uint64_t BytesDelivered() {
    return Switches().BytesDelivered.load();
}

// Includes reads set aside by IgnoreStopAndCancel. Unlike the waits below, an index out of range
// gives 0 instead of throwing.
size_t PendingReads(int64_t board) {
    if (board < 0 || board >= MAX_BOARDS)
        return 0;
    return BoardAt(static_cast<int>(board)).PendingReads();
}

TBoardState BoardState(int64_t board) {
    TBoard* target = FindBoard(board);
    return target ? target->State() : TBoardState{};
}

std::vector<TBoardGap> Gaps(int64_t board) {
    TBoard* target = FindBoard(board);
    return target ? target->Gaps() : std::vector<TBoardGap>{};
}

// Words count over all channels: 4 channels at a rate of 1000 make 8000 words in 2 seconds.
// Returns false on timeout.
bool WaitUntilProduced(int64_t board, uint64_t words, std::chrono::nanoseconds timeout) {
    return BoardObject(board).WaitUntilProduced(words, timeout);
}

bool WaitUntilPending(int64_t board, size_t count, std::chrono::nanoseconds timeout) {
    return BoardObject(board).WaitUntilPending(count, timeout);
}

// Covers reads queued before the call: true once the completion thread has gone through them and
// is about to wait, even if some are not full yet.
bool WaitUntilSettled(int64_t board, std::chrono::nanoseconds timeout) {
    return BoardObject(board).WaitUntilSettled(timeout);
}

} // namespace boardsim
