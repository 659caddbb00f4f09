#pragma once
// The acquisition thread of one run: keeps up to four DMA transfers in flight at time-critical
// priority and hands every filled buffer, unchanged and in order, to the run's log thread.

#include "acquisition/run_settings.h"
#include "board/async_io.h"
#include "board/overlapped.h"
#include "logging/log_thread.h"
#include "logging/run_counters.h"
#include "logging/run_record.h"
#include "platform/dma_buffer.h"
#include "platform/event.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace acquisition {

// One DMA transfer: its buffer and its completion block, whose event is the record's own.
// Owned by the acquisition thread alone.
struct TDMATransfer {
    TDMATransfer();
    TDMATransfer(const TDMATransfer&) = delete;
    TDMATransfer& operator=(const TDMATransfer&) = delete;

    platform::TDMABuffer Buffer;
    board::TReadEvent Event;
    AsyncIoBlock Overlapped{};
};

// Watches the transfer loop from inside, for measurements. Every call comes from the
// acquisition thread at time-critical priority and must neither block nor allocate.
class TLoopObserver {
public:
    using TClock = std::chrono::steady_clock;
    virtual ~TLoopObserver() = default;
    // At time-critical priority, just before the first read is issued.
    virtual void LoopStarted() = 0;
    // Just after the loop woke on a completion (before it looks at the result), and before
    // the loop reads the clock for TransferHandled's `woke`.
    virtual void Woke() {}
    // The loop's own part of one transfer: from waking on its completion to the next read
    // issued (the buffer handed to the writer, the record refilled from the pool in between).
    virtual void TransferHandled(TClock::time_point woke, TClock::time_point issued) = 0;
    // When the loop has ended, still at time-critical priority.
    virtual void LoopEnded() = 0;
};

class TDataThread : public platform::TThread {
public:
    // Main thread. Created suspended, with the run's own copy of the settings. Makes the run's
    // buffer pool here, before the board's clock can start: `poolBuffers` buffers from
    // `allocator` (tests count there); 0 buffers: enough for the transfers in flight, the
    // writer, a log queue as deep as the halt depth and the transfers still in flight at the
    // halt. The log queue is made only as deep as the pool covers, so a smaller pool may refuse
    // a buffer before the halt. Blocks for that memory (milliseconds).
    explicit TDataThread(const TRunSettings& settings,
                         platform::TBufferAllocator& allocator = platform::HeapAllocator(),
                         std::size_t poolBuffers = 0);
    // Main thread. Waits for a started, unfinished thread to end (asking it to terminate
    // first); with the board's DMA stopped that returns once the driver completes its reads.
    ~TDataThread() override;

    // Set by the creator before Resume; only read by the thread.
    platform::HWND FWindow = nullptr;
    std::string FLogTitle;
    // Where this run's threads publish their figures (the writer's, Realtime, NoDataReports).
    // Set by the creator before Resume, or left to a set of the thread's own; it must outlive
    // the thread, and the log thread gets it too.
    logging::TRunCounters* FCounters = &FOwnCounters;
    // Where the writer publishes what the log's flusher makes durable, and where the run's
    // markers go to be made durable. Set by the creator before Resume, or left to a set of the
    // thread's own; it must outlive the thread and the flusher handed over with its record.
    logging::TRunProgress* FProgress = &FOwnProgress;

    TLoopObserver* FLoopObserver = nullptr;

    static constexpr std::size_t MaxTransfersInFlight = 4;
    // What a run's pool may take, unless even a queue of MinHaltDepth transfers needs more.
    static constexpr std::size_t PoolBytesLimit = std::size_t{64} << 20;
    static constexpr int32_t MinHaltDepth = 4;

    // Any thread. The log queue's depth at which the writer counts as falling behind, for
    // transfers of `dmaDataSize` bytes: logging::TLogThread::HaltDepth buffers, fewer where the
    // run's pool would then take more than PoolBytesLimit, never fewer than MinHaltDepth.
    static int32_t HaltDepthFor(uint32_t dmaDataSize);
    // Any thread; never blocks. This run's halt depth: the loop issues no read after the push
    // that takes the queue there, and the window's automatic halt stops the run on that depth.
    int32_t HaltDepth() const { return FHaltDepth; }

    // Any thread; never blocks. True once the run has fully ended: the log file is closed and
    // the last status line posted.
    bool IsDone();
    // Any thread; never blocks. True once the thread has left its run for good, on whatever
    // way; set before it posts its last status line, so a window that has just shown that
    // line sees it (IsDone may still be a moment away).
    bool HasEnded() const { return FEnded.load(std::memory_order_acquire); }

    // How long the board may deliver nothing before the window is told: several times what
    // one buffer should take at `wordsPerSecond`, and never less than 3 s (a rate of 0 or
    // below never fills one, so 3 s). Whole seconds.
    static std::chrono::seconds NoDataTimeout(uint32_t dmaDataSize, double wordsPerSecond);
    // How often a wait for a transfer looks up to see a terminate request.
    static constexpr std::chrono::milliseconds WaitSlice{100};

    // The run's record, moved in by the creator before Resume; none writes no record. Once the
    // log exists the thread writes it there (state "recording") and fills in the log's name,
    // its start, and, when the thread ends, its end code, last line and any write failure.
    std::unique_ptr<logging::TRunRecord> FRecord;
    // Main thread, after IsDone: the record and the thread of its first write, moved out to
    // whoever finishes them; both null when the run made no log or was given no record. The
    // taker joins RecordThread (it may still wait for the disk's flush) and takes the file
    // from it for the last write, after it has finished Flusher (the log's last flush: the
    // record must not say more than the disk holds) and before it removes the journal.
    struct TRecordHandOver {
        std::unique_ptr<logging::TRunRecord> Record;
        std::unique_ptr<logging::TRunRecordThread> RecordThread;
        logging::TLogLock LogLock; // held until the last record write is done
        std::unique_ptr<logging::TLogFlusher> Flusher;
    };
    TRecordHandOver TakeRecord();
    // Main thread, after IsDone: the last status line the thread posted.
    const std::string& LastLine() const { return FLastLine; }

    // Any thread; never blocks. The log's file name once the log exists, else nullptr. The
    // text stays valid and unchanged for the life of the thread object.
    const std::string* LogFileName() const {
        return FLogCreated.load(std::memory_order_acquire) ? &FLogFileName : nullptr;
    }
    // Any thread; never blocks. True once the loop has its first reads with the driver, or the
    // thread has ended (it then never will).
    bool ReadsIssued() const { return FReadsIssued.load(std::memory_order_acquire) || HasEnded(); }
    // Any thread; blocks up to `timeout`. True once the run has fully ended, as IsDone.
    bool WaitUntilDone(std::chrono::nanoseconds timeout) { return FDoneEvent.WaitFor(timeout); }
    // Any thread; never blocks. The most buffers the run's log queue holds: the queue is made
    // only as deep as the run's pool covers.
    std::size_t QueueCapacity() const { return FQueueCapacity; }

    // How long clean-up waits for the driver to give back transfers it still holds. Set before
    // Resume (tests shorten it); whole seconds, as the status line says them.
    std::chrono::seconds CleanupTimeout{10};

protected:
    void Execute() override;

private:
    // The loop's lists of records, in a fixed array: handing records around never allocates.
    class TTransferList {
    public:
        bool empty() const { return FCount == 0; }
        std::size_t size() const { return FCount; }
        std::unique_ptr<TDMATransfer>& front() { return FItems[FFirst]; }
        void pop_front() {
            FItems[FFirst].reset();
            FFirst = (FFirst + 1) % FItems.size();
            --FCount;
        }
        // Room for MaxTransfersInFlight records, which the loop never exceeds.
        void push_back(std::unique_ptr<TDMATransfer> transfer) {
            FItems[(FFirst + FCount) % FItems.size()] = std::move(transfer);
            ++FCount;
        }
        void clear() {
            while (!empty())
                pop_front();
        }

    private:
        std::array<std::unique_ptr<TDMATransfer>, MaxTransfersInFlight> FItems;
        std::size_t FFirst = 0;
        std::size_t FCount = 0;
    };

    void PostStatus(const std::string& text);
    // The end of the run, before the done signal: marks the end, notes the line for the
    // record and posts it.
    void PostLastStatus(const std::string& text);
    void StartRecord();
    // Writes every queued buffer and closes the log; notes a failed write in the record.
    void FinishLogThread();
    std::unique_ptr<TDMATransfer> NewTransfer();
    // Waits for `transfer` to complete, ending early on a terminate request (false; the
    // transfer may still be with the driver). Time-critical safe: no allocation, no lock a
    // normal-priority thread holds, except the one post after a long silence of the board.
    bool AwaitTransfer(TDMATransfer& transfer, uint32_t& code, uint32_t& bytes);
    // A read ended with the stop's abort code: its first whole words (`bytes` reported) go to
    // the log, as PushBuffer takes them (the depth posted, the writer not woken). True when
    // that was the whole buffer, so the stream goes on after it; false when the read held no
    // whole word (nothing is pushed), ended otherwise, or the queue refused the words.
    // Time-critical safe: no allocation, no lock, no system call.
    bool PushHeldWords(TDMATransfer& transfer, uint32_t code, uint32_t bytes);
    // The run's end code: 995 on a terminate request and at the halt (HaltDepth reached, the
    // reads in flight left to clean-up as at a stop), else the failure's own.
    int32_t TransferLoop(TTransferList& inFlight, TTransferList& spare,
                         std::unique_ptr<TDMATransfer>& inHand);
    void ReleaseTransfers(TTransferList& inFlight, TTransferList& spare,
                          std::unique_ptr<TDMATransfer>& inHand);
    // The run's last step on every way out: the pool kept while the driver holds its buffers,
    // then ended and done.
    void FinishRun() noexcept;
    // After an exception: normal priority, exit code 31, transfers back or kept, log closed.
    void EndAfterFailure(TTransferList& inFlight, TTransferList& spare,
                         std::unique_ptr<TDMATransfer>& inHand);

    // Marks the thread ended and done when the scope ends, however it ends.
    class TDoneOnExit {
    public:
        explicit TDoneOnExit(TDataThread& thread) : FThread(thread) {}
        ~TDoneOnExit() { FThread.FinishRun(); }
        TDoneOnExit(const TDoneOnExit&) = delete;
        TDoneOnExit& operator=(const TDoneOnExit&) = delete;

    private:
        TDataThread& FThread;
    };

    const TRunSettings FSettings;
    platform::TEvent FDoneEvent{true, false}; // manual-reset
    std::unique_ptr<logging::TLogThread> FLogThread;
    AsyncDevice* FDevice = nullptr;
    // The loop lost a buffer (a failed completion, a push the queue refused): the buffers
    // still with the driver no longer follow on, so clean-up keeps none of them.
    bool FStreamBroken = false;
    std::unique_ptr<logging::TRunRecordThread> FRecordThread; // taken from the log thread
    logging::TLogLock FLogLock;                               // with it
    // With them; finished by the destructor when nobody took it with the record.
    logging::TRunProgress FOwnProgress;
    std::unique_ptr<logging::TLogFlusher> FFlusher;
    std::string FLastLine;
    std::string FLogFileName; // written once, before FLogCreated is set
    std::atomic<bool> FLogCreated{false};
    logging::TRunCounters FOwnCounters;
    std::atomic<bool> FEnded{false};
    std::atomic<bool> FReadsIssued{false};
    // Slices of waiting without a completion, and the number after which the window is told.
    uint64_t FSilentSlices = 0;
    uint64_t FNoDataSlices = 0;
    std::string FNoDataLine;
    // The run's buffers; made before the loop, kept past the run if the driver keeps any.
    std::unique_ptr<platform::TBufferPool> FPool;
    std::size_t FQueueCapacity = 1; // fixed with the pool
    int32_t FHaltDepth = 1;
};

// 0 when the call succeeded; otherwise the thread's last error code, or 31 when there is none.
uint32_t ErrorCodeOf(bool succeeded);

// Any thread. Transfers the driver never gave back in this process, over all runs: their
// memory is kept for the life of the process.
std::size_t AbandonedTransferCount();

} // namespace acquisition
