#pragma once
// One simulated board: registers, DMA engine, sample clock, FIFO and the queue of pending
// reads, completed by the board's own completion thread.

#include "board/async_io.h"
#include "board/status_codes.h"
#include "boardsim/boardsim_control.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boardsim::detail {

constexpr uint32_t REGISTER_COUNT = 64; // byte offsets 0 to $FC

// Switches shared by all boards (the control API sets them).
struct TSwitches {
    std::atomic<uint64_t> FifoWords{DEFAULT_FIFO_WORDS};
    std::atomic<bool> IgnoreStopAndCancel{false};
    std::atomic<uint64_t> FailReadNumber{0};
    std::atomic<uint32_t> FailReadCode{0};
    std::atomic<uint32_t> DeviceHandleFailure{0};
    std::atomic<bool> HasRegister20Readback{false};
    std::atomic<uint32_t> Register20Readback{0};
    // AnswerRegister20's requests and answers.
    std::mutex Register20AnswersMutex;
    std::map<uint32_t, uint32_t> Register20Answers;
    std::atomic<uint64_t> ReadsIssued{0};
    std::atomic<uint64_t> ReadsCompleted{0};
    // Bytes of completed reads that hold the stream: whole reads, and what reads ended by a
    // stop or a cancel held.
    std::atomic<uint64_t> BytesDelivered{0};
};

TSwitches& Switches();

struct TReadRequest {
    AsyncIoBlock* Block = nullptr;
    uint32_t* Buffer = nullptr;
    uint32_t Words = 0;
    uint64_t StartBeforeGap = 0; // where the board's stream stood when the read was issued
    uint64_t GapWords = 0;       // words lost just before this read, marked at its start
    uint32_t MarkerPairs = 0;
    uint64_t FirstIndex = 0; // sample index of the first data word
    uint64_t DataWords = 0;
    bool Fails = false;
    uint32_t FailCode = 0;
    // For a read ended before it was full: the whole 8-byte units of markers and data the DMA
    // engine had put into it, which its completion reports.
    uint64_t HeldDataWords = 0;
    uint32_t HeldWords = 0;
};

// The board's pending reads, oldest first, in storage made with the board: issuing and
// completing reads allocates nothing until more than InitialCapacity are pending at once.
class TReadQueue {
public:
    static constexpr std::size_t InitialCapacity = 64;
    TReadQueue() : FItems(InitialCapacity) {}

    bool empty() const { return FCount == 0; }
    std::size_t size() const { return FCount; }
    TReadRequest& front() { return FItems[FFirst]; }
    TReadRequest& operator[](std::size_t i) { return FItems[(FFirst + i) % FItems.size()]; }
    void push_back(const TReadRequest& request);
    void pop_front() {
        FFirst = (FFirst + 1) % FItems.size();
        --FCount;
    }
    void clear() {
        FFirst = 0;
        FCount = 0;
    }

private:
    std::vector<TReadRequest> FItems;
    std::size_t FFirst = 0;
    std::size_t FCount = 0;
};

// A read as the issuing thread hands it over: what the board needs to place it in the stream
// later, under its lock.
struct TIssuedRead {
    AsyncIoBlock* Block = nullptr;
    uint32_t* Buffer = nullptr;
    uint32_t Words = 0;
    std::chrono::steady_clock::time_point Issued;
    uint64_t FifoWords = 0; // the FIFO's size when the read was issued
    bool Fails = false;
    uint32_t FailCode = 0;
};

// Reads issued and not yet placed, oldest first, in a fixed ring: a push takes no lock, makes
// no system call and allocates nothing, as a real board's issue is a register write. Any
// thread may push; the taker holds the board's lock, so there is one at a time.
class TIssueRing {
public:
    static constexpr std::size_t Capacity = 64;
    TIssueRing();

    // False when the ring is full. The push is sequentially consistent, so that a pusher that
    // then looks at the board's listener count and a listener that counted itself and then
    // looks at the ring cannot both miss each other.
    bool TryPush(const TIssuedRead& read);
    // Caller holds the board's lock. False when the oldest read is not (yet) in the ring.
    bool TryTake(TIssuedRead& read);

private:
    struct TCell {
        std::atomic<uint64_t> Sequence{0}; // its position when free, position + 1 when filled
        TIssuedRead Read;
    };
    std::array<TCell, Capacity> FCells;
    alignas(64) std::atomic<uint64_t> FPushAt{0};
    alignas(64) uint64_t FTakeAt = 0;
};

class TBoard : public AsyncDevice {
public:
    using Clock = std::chrono::steady_clock;

    TBoard();
    ~TBoard();
    TBoard(const TBoard&) = delete;
    TBoard& operator=(const TBoard&) = delete;

    void SetIndex(int index) { FIndex = index; }
    int Index() const { return FIndex; }

    // The board functions, from any thread; each returns the status the library returns.
    // Issue takes no lock, makes no system call and allocates nothing while the completion
    // thread runs and is not idle, the board is throttled and fewer than TIssueRing::Capacity
    // reads wait to be placed.
    uint32_t GetName(uint32_t capacity, char* buffer, uint32_t* length);
    uint32_t Reset();
    uint32_t SetRange(int32_t which, int32_t channel, int32_t range);
    uint32_t SetRate(int32_t which, double rate);
    uint32_t WriteRegister(uint32_t offset, uint32_t value);
    uint32_t ReadRegister(uint32_t offset); // 0xFFFFFFFF for an offset it does not have
    uint32_t Issue(void* buffer, uint32_t size, AsyncIoBlock* block);
    uint32_t Command(uint8_t command);
    uint32_t Cancel();

    // Control.
    void PowerOn(const std::string& name); // everything back, every read completed, thread joined
    void StopCompletionThread();
    void SetName(const std::string& name);
    void FailName(uint32_t code);
    void ReportNameLength(std::optional<uint32_t> length);
    void SetUnthrottled(bool unthrottled);
    void ReleaseIgnoredReads();
    TBoardState State();
    std::vector<TBoardGap> Gaps();
    size_t PendingReads();
    bool WaitUntilProduced(uint64_t words, std::chrono::nanoseconds timeout);
    bool WaitUntilPending(size_t count, std::chrono::nanoseconds timeout);
    bool WaitUntilSettled(std::chrono::nanoseconds timeout);

private:
    static uint32_t CancelThunk(AsyncDevice* self);
    // Issue's way under the lock: places the ring's reads, then this one.
    uint32_t IssueLocked(const TIssuedRead& read);
    // Locks the board and places the reads issued so far, so that the holder sees them all
    // and changes the clock or the queue only after them.
    std::unique_lock<std::mutex> LockPlaced();
    // Moves the ring's reads into the queue, each placed in the stream as at its issue.
    void PlaceIssuedLocked();
    TReadRequest PlaceLocked(const TIssuedRead& read);
    void QueueLocked(const TReadRequest& request);
    void CompletionThreadBody();
    void StartCompletionThreadLocked();
    void ResetStateLocked();
    bool ClockConditionsLocked() const;
    void UpdateClockLocked(Clock::time_point now);
    uint64_t ProducedLocked(Clock::time_point now) const;
    Clock::time_point DueLocked(uint64_t words) const;
    TStreamSettings SettingsFromRegistersLocked() const;
    // Takes the queue off the board (into the ignored list when the driver plays broken) and
    // gives the words the reads had claimed back to the FIFO.
    std::vector<TReadRequest> TakePendingLocked(bool honourIgnoreSwitch);
    // For reads just taken off the queue, oldest first: notes the words the engine had already
    // put into each (from the clock's count) and takes those words back out of the FIFO.
    void KeepHeldWordsLocked(std::vector<TReadRequest>& taken);
    // Completes reads taken off the queue with the code for an aborted operation, each with
    // the words it held copied in and reported. Called without the lock.
    void AbortKeepingHeldWords(std::unique_lock<std::mutex>& lock,
                               const std::vector<TReadRequest>& taken);
    // Markers and `dataWords` of the stream into the read's buffer.
    static void Fill(const TReadRequest& request, const TStreamSettings& settings,
                     uint64_t dataWords);
    void Deliver(const TReadRequest& request, const TStreamSettings& settings);
    // Called with `lock` held on FMutex; delivers `request` and returns with it held again.
    void DeliverOutsideLock(std::unique_lock<std::mutex>& lock, const TReadRequest& request);
    void FinishDeliveryLocked();
    uint32_t& Register(uint32_t offset) { return FRegisters[offset / 4]; }
    uint32_t Register(uint32_t offset) const { return FRegisters[offset / 4]; }

    int FIndex = 0;
    // Priority-inheriting where the system allows: a normal-priority caller (the main thread's
    // register writes, the control API) holding it lends its priority to the completion thread
    // and the acquisition thread that wait for it.
    std::mutex FMutex;
    std::condition_variable FWake;    // the completion thread waits on it
    std::condition_variable FChanged; // control-API waiters wait on it
    std::thread FCompletionThread;
    TIssueRing FIssued;
    // Threads that must hear of an issue at once: the idle completion thread, the waiters of
    // WaitUntilPending, and one for a completion thread that is not running (an issue starts
    // it). An issue that finds none takes no lock.
    std::atomic<uint32_t> FListeners{1};
    // Unthrottled: an issue places and delivers its read under the lock.
    std::atomic<bool> FIssueLocked{false};
    bool FStopCompletionThread = false;
    bool FUnloading = false;

    std::string FName;
    uint32_t FNameFailure = 0;
    std::optional<uint32_t> FReportedNameLength;
    bool FUnthrottled = false;

    std::array<uint32_t, REGISTER_COUNT> FRegisters{};
    bool FEngineRunning = false;
    int32_t FRange = 0;
    double FRate = 0;

    bool FClockRunning = false;
    Clock::time_point FSegmentStart;
    double FWordsPerSecond = 0;
    uint64_t FProducedBase = 0; // words made before the current clock segment
    TStreamSettings FLatched;

    uint64_t FNextIndex = 0; // sample index where the next read issued starts
    uint64_t FLostWords = 0;
    Clock::time_point FLastIssue;   // or the clock's start, before the first read
    uint64_t FIssuedSinceStart = 0; // reads issued since the reset
    // Bumped at each read placed and each start; the completion thread copies it each time it
    // has looked at the queue, so a test can wait until a read has been judged rather than
    // guess a sleep.
    uint64_t FQueueVersion = 0;
    uint64_t FSettledVersion = 0;
    std::array<TBoardGap, MAX_GAP_RECORDS> FGaps{}; // the first gaps since the reset
    size_t FGapCount = 0;
    TReadQueue FPending;
    std::vector<TReadRequest> FIgnored;
    unsigned FDelivering = 0; // reads taken off the queue whose blocks are still being written
};

// Completes a read that carries no data (stop, cancel, reset).
void Abort(const std::vector<TReadRequest>& requests);

} // namespace boardsim::detail
