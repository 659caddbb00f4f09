#pragma once
// The log queue and the writer thread of one run. The acquisition thread pushes each filled
// DMA buffer and goes straight back to the board; the writer takes the buffers in push order,
// converts them to the run's log format, appends them to the log file and lets go of them
// (a pool buffer goes back to its pool).

#include "logging/log_checksum.h"
#include "logging/log_file.h"
#include "logging/log_flusher.h"
#include "logging/log_format_codes.h"
#include "logging/run_counters.h"
#include "logging/run_progress.h"
#include "logging/run_record.h"
#include "logging/run_record_thread.h"
#include "platform/dma_buffer.h"
#include "platform/event.h"
#include "platform/local_time.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace board {
class TGapTally;
}

namespace logging {

// What a run's writer needs to know of the run.
struct TWriterSettings {
    uint8_t LogFormat = lfNone; // any byte; codes above 4 are handled by the writer
    // Words the board makes per second; 0 or less when it makes none. Places a gap in time.
    double WordsPerSecond = 0;
    // How often the writer looks for queued buffers while the queue is empty: pushes do not
    // wake it. About the time the board takes to fill one (see WriterPollPeriod).
    std::chrono::nanoseconds PollPeriod = std::chrono::milliseconds(10);
    // How often the log is made durable (see TLogFlusher), and the size of its checksum pieces.
    std::chrono::nanoseconds FlushPeriod = DefaultFlushPeriod;
    uint64_t PieceBytes = DefaultPieceBytes;
};

// The writer's PollPeriod for buffers of `bufferBytes` at `wordsPerSecond`: the time one takes
// to fill, from 1 ms to 1 s; 10 ms when the board makes no words. A writer that looks once per
// buffer wakes as often as one woken at each push would, and is at most a buffer behind.
std::chrono::nanoseconds WriterPollPeriod(uint32_t bufferBytes, double wordsPerSecond);

// Where OpenLog reads the local time; tests pass a fixed time.
using TLocalTimeSource = std::function<platform::TLocalTime()>;

// Created, used and destroyed by the acquisition thread of one run, in this order: construct,
// set FWindow, OpenLog, Resume, PushBuffer per filled buffer, destroy. Only the writer itself
// pops. Posts WM_QUEUEDEPTH at every push and at every pop that takes a buffer, and
// WM_STATUSTEXT when it stops early and when samples were lost (the first gap as soon as it is
// written, the totals at the end); it never raises an error from the writer.
//
// The queue is a single-producer single-consumer ring made before the run: neither side ever
// takes a lock or allocates to hand a buffer over, and neither waits for the other, except the
// writer for work. The producer never wakes the writer (a wake-up is a system call that costs
// tens of microseconds on a virtual machine): an idle writer looks again every PollPeriod, and
// only Finish wakes it early.
class TLogThread : public platform::TThread {
public:
    // The depth at which the writer counts as falling behind, for buffers of the usual size: the
    // producer then issues nothing more, and the window halts the run (the automatic halt).
    static constexpr int32_t HaltDepth = 256;
    // The most buffers a queue may be made to hold.
    static constexpr std::size_t QueueCapacity = 4 * HaltDepth;
    // Buffers outside the queue that the writer holds at once.
    static constexpr std::size_t WriterHeld = 1;

    // Acquisition thread; never blocks. Created suspended, with no file and an empty queue
    // that holds at most `queueCapacity` buffers (1 to QueueCapacity), whose push that takes it
    // to `haltDepth` buffers (at least 1) marks the halt (HaltReached). Allocates and touches
    // the whole queue here, before the run.
    explicit TLogThread(const TWriterSettings& settings,
                        TLocalTimeSource localTime = platform::GetLocalTime,
                        std::size_t queueCapacity = QueueCapacity, int32_t haltDepth = HaltDepth);

    // Acquisition thread, after its last PushBuffer. Wakes an idle writer at once, then blocks
    // until it has written every buffer still queued, in push order (when it is still running);
    // then frees the buffers that an early end of the writer left queued, and closes the file
    // last.
    ~TLogThread() override;

    // The destructor's work, for a creator that wants to read how the writer ended before it
    // destroys the object: drains, waits, frees, closes. Acquisition thread; blocks. The
    // destructor then does nothing more.
    void Finish();
    // Acquisition thread, after Finish. The status line the writer stopped on when a write
    // failed or the format was one it cannot write; empty when it wrote everything.
    const std::string& WriteFailure() const { return FWriteFailure; }

    // Set by the creator after FWindow and OpenLog, once: the run record's file and its first
    // text. A thread of the record's own writes it (TRunRecordThread): its flush to the disk can
    // wait behind everything the disk has queued, and neither the writer nor the acquisition
    // thread may wait for that. A failure is posted as a status line. Also makes the run's
    // journal beside the log (RunJournalName), which the flusher appends to; throws ELogError
    // "Cannot create file <journal>" when it cannot be made, and "Cannot write run record
    // <record>" when the record's first text cannot be written, with the system's reason.
    void SetRunRecord(std::unique_ptr<TRunRecordFile> file, std::string text);
    // Acquisition thread, after Finish; never blocks. The record's thread, still writing or
    // done, moved out to whoever makes the run's last write: it joins the thread there (and
    // gets the file back from it), never on the acquisition thread. Null when there is none.
    std::unique_ptr<TRunRecordThread> TakeRunRecordThread() { return std::move(FRecordThread); }
    // Acquisition thread, after Finish; never blocks. The log's lock, held on by whoever makes
    // the run's last record write until it is written (empty for lfNone).
    TLogLock TakeLogLock() { return std::move(FLogLock); }
    // Acquisition thread, after Finish; never blocks. The log's flusher, still running: whoever
    // makes the run's last record write finishes it first (its last flush waits for the disk,
    // which the acquisition thread must not). Null for lfNone.
    std::unique_ptr<TLogFlusher> TakeFlusher() { return std::move(FFlusher); }

    // Acquisition thread, after OpenLog succeeded: the log's file name (empty for lfNone) and
    // the local time its name was made from.
    const std::string& FileName() const { return FFileName; }
    const platform::TLocalTime& OpenTime() const { return FOpenTime; }

    // Called by the creator, once, before Resume. Creates the log file named after the local
    // time, `title` and the log format in the current directory and writes the format's header
    // line, and starts the log's flusher; with lfNone there is no file. `withRecord`: the run
    // will have a record (SetRunRecord), so the log's name is taken only with its record's and
    // its journal's names free, and both are made with it. Blocks for the file system, never
    // for the disk's flush. Throws ELogError with
    // "Cannot create file <name>", "Cannot open file <name>" or "Stream write error" (the file
    // then stays open and the destructor closes it).
    void OpenLog(const std::string& title, bool withRecord = false);

    // Called by the producer (the acquisition thread) only. Time-critical safe: no lock, no
    // allocation, never waits for the writer and never wakes it, so no system call of its own
    // (the depth's post makes none while the window drains on its clock; see TMailbox).
    // Takes ownership of `buffer` and posts the depth after the append (1 or more), before the
    // writer can take it. An empty buffer (no memory behind it) is dropped: it holds nothing to
    // write. False, keeping nothing and posting nothing, when the queue is full
    // (no exception: throwing would allocate on the time-critical path).
    bool PushBuffer(platform::TDMABuffer buffer);
    // Producer only; time-critical safe. True once a push has taken the queue to the halt
    // depth: that push's depth, the one the window halts on, is posted, and the queue's room
    // beyond it is for the transfers still in flight.
    bool HaltReached() const { return FHaltReached; }

    // Any thread. The most buffers the queue holds.
    std::size_t Capacity() const { return FCapacity; }

    // The window that receives the messages; nullptr posts nothing. Set by the creator before
    // Resume and never changed afterwards, so both threads read it without a lock.
    platform::HWND FWindow = nullptr;
    // Where the writer publishes the run's figures (Buffers, Words, InvalidWords, Gaps,
    // BytesWritten, WriteFailed). Set by the creator before OpenLog, or left to a set of the
    // thread's own; it must outlive the thread.
    TRunCounters* FCounters = &FOwnCounters;
    // Where the writer publishes what the flusher makes durable (figures, checksum pieces, the
    // whole log's SHA-256 once it is written). Set by the creator before OpenLog, or left to a
    // set of the thread's own; it must outlive the thread and its flusher.
    TRunProgress* FProgress = &FOwnProgress;

protected:
    // Called by the consumer (the writer) only. Blocks until a buffer is queued or the
    // destructor releases the writer, looking at the queue every PollPeriod. Returns the oldest
    // buffer, owned by the caller from now on, after posting the depth that remains; returns an
    // empty buffer, posting nothing, once the destructor has released the writer and the queue
    // is empty.
    platform::TDMABuffer PopBuffer();

    // The writer: runs on its own thread from Resume until the queue is drained, the log format
    // is one it cannot write, or a write fails.
    void Execute() override;

private:
    // Writer thread. False, after posting a status line, when the file took the block only in
    // part or not at all.
    bool WriteBlock(const void* data, std::size_t size);

    // Writer thread (OpenLog before it): the block just written into the checksums and the
    // figures the flusher reads.
    void Published(const void* data, std::size_t size, const board::TGapTally& tally);
    // Writer thread, when it writes no more: the last piece and the whole log's SHA-256.
    void FinishChecksum();

    TRunCounters FOwnCounters;
    TRunProgress FOwnProgress;
    TLogChecksum FChecksum; // OpenLog, then the writer alone
    std::unique_ptr<TLogFlusher> FFlusher;
    // Made with the log, empty, until SetRunRecord writes the record's first text through the one
    // and adopts the other as the journal.
    int FRecordDescriptor = -1;
    int FJournalDescriptor = -1;

    // Producer and consumer side. Either: the buffer taken off the ring, or empty.
    bool TryPop(platform::TDMABuffer& buffer);

    // The ring: slots [FHead, FTail) hold queued buffers, oldest first. FTail is written by the
    // producer only, FHead by the consumer only; each publishes its slot with release.
    const std::size_t FCapacity;
    const int32_t FHaltDepth;
    std::unique_ptr<platform::TDMABuffer[]> FSlots;
    alignas(64) std::atomic<std::size_t> FTail{0};
    bool FHaltReached = false; // the producer's, beside its own index
    alignas(64) std::atomic<std::size_t> FHead{0};
    // Buffers pushed and not yet popped, for the depth messages: counted up before a buffer is
    // published and down after it is taken, so each depth is what a locked queue would show.
    alignas(64) std::atomic<int32_t> FDepth{0};
    // The writer's sleep between looks; set only by Finish, after the last push.
    platform::TEvent FClosingEvent{true, false}; // manual-reset
    std::atomic<bool> FClosing{false};           // set by Finish before the event
    // Set by OpenLog before Resume, closed by the destructor after the writer has ended; in
    // between only the writer uses it.
    std::unique_ptr<TLogFile> FStream;
    TLogLock FLogLock;               // set by OpenLog with FStream
    const TWriterSettings FSettings; // this run's own copy
    std::string FFileName;
    platform::TLocalTime FOpenTime{};
    // Written by the writer before it ends; read by the creator only after it has ended.
    std::string FWriteFailure;
    bool FFinished = false;
    std::unique_ptr<TRunRecordThread> FRecordThread; // until taken
    const TLocalTimeSource FLocalTime;
};

} // namespace logging
