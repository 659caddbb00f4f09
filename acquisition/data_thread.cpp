#include "acquisition/data_thread.h"

#include "board/bremlo.h"
#include "board/overlapped.h"
#include "platform/convert.h"
#include "platform/last_error.h"
#include "platform/realtime_rights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace acquisition {

namespace {

constexpr std::size_t MaxTransfersInFlight = TDataThread::MaxTransfersInFlight;
// Buffers a run holds besides its queue: one per transfer in flight, the writer's, and one
// for the record just refilled while the queue is full.
constexpr std::size_t BuffersBesideQueue =
    MaxTransfersInFlight + logging::TLogThread::WriterHeld + 1;
// The queue's room past the halt depth: the transfers still in flight at the halt, which
// clean-up hands to the log as every stop does.
constexpr std::size_t QueueRoomAfterHalt = MaxTransfersInFlight;

// Transfers the driver never completed. Freeing them could let the driver write into freed
// memory, so they stay here, reachable, for the rest of the process.
// Their pools stay too: the buffers go back to them if the driver ever lets go.
std::mutex AbandonedMutex;
std::vector<std::unique_ptr<TDMATransfer>>& Abandoned() {
    static auto* list = new std::vector<std::unique_ptr<TDMATransfer>>;
    return *list;
}
std::vector<std::unique_ptr<platform::TBufferPool>>& AbandonedPools() {
    static auto* list = new std::vector<std::unique_ptr<platform::TBufferPool>>;
    return *list;
}

} // namespace

uint32_t ErrorCodeOf(bool succeeded) {
    if (succeeded)
        return 0;
    const uint32_t code = platform::GetLastErrorCode();
    return code != 0 ? code : ADLOG_ERROR_GEN_FAILURE;
}

TDMATransfer::TDMATransfer() {
    Overlapped.Event = &Event;
}

TDataThread::TDataThread(const TRunSettings& settings, platform::TBufferAllocator& allocator,
                         std::size_t poolBuffers)
    : FSettings(settings), FHaltDepth(HaltDepthFor(settings.DMADataSize)) {
    // The run's buffers, made and touched before the loop, so that the loop neither allocates
    // nor faults a page in: enough for a queue that reaches the halt with the transfers in
    // flight still to come. The queue is then made no deeper than the pool covers, so the pool
    // runs dry only when its memory could not be had; the loop then ends the run rather than
    // allocate.
    if (poolBuffers == 0)
        poolBuffers =
            BuffersBesideQueue + static_cast<std::size_t>(FHaltDepth) + QueueRoomAfterHalt;
    FPool = std::make_unique<platform::TBufferPool>(FSettings.DMADataSize, poolBuffers, allocator);
    const std::size_t pooled = FPool->Capacity();
    FQueueCapacity = std::min(pooled > BuffersBesideQueue ? pooled - BuffersBesideQueue : 1,
                              logging::TLogThread::QueueCapacity);
}

TDataThread::~TDataThread() {
    TerminateAndWait();
}

int32_t TDataThread::HaltDepthFor(uint32_t dmaDataSize) {
    const std::size_t poolBuffers = PoolBytesLimit / std::max<uint32_t>(dmaDataSize, 1);
    const std::size_t queued = poolBuffers > BuffersBesideQueue + QueueRoomAfterHalt
                                   ? poolBuffers - BuffersBesideQueue - QueueRoomAfterHalt
                                   : 0;
    return static_cast<int32_t>(std::clamp<std::size_t>(
        queued, MinHaltDepth, static_cast<std::size_t>(logging::TLogThread::HaltDepth)));
}

bool TDataThread::IsDone() {
    return FDoneEvent.IsSignalled();
}

void TDataThread::PostStatus(const std::string& text) {
    platform::PostStatusText(FWindow, text);
}

void TDataThread::PostLastStatus(const std::string& text) {
    FLastLine = text;
    if (FRecord) {
        FRecord->EndCode = ExitCode();
        FRecord->EndLine = text;
    }
    FEnded.store(true, std::memory_order_release);
    PostStatus(text);
}

TDataThread::TRecordHandOver TDataThread::TakeRecord() {
    if (!FLogCreated.load(std::memory_order_acquire) || !FRecord)
        return {};
    return {std::move(FRecord), std::move(FRecordThread), std::move(FLogLock), std::move(FFlusher)};
}

void TDataThread::StartRecord() {
    if (FLogThread->FileName().empty())
        return; // lfNone: no log, no record
    FLogFileName = FLogThread->FileName();
    if (FRecord) {
        FRecord->LogFile = FLogFileName;
        FRecord->Started = FLogThread->OpenTime();
        FRecord->StartedSteady = std::chrono::steady_clock::now();
        FRecord->FlushPeriodSeconds =
            std::chrono::duration<double>(FSettings.WriterSettings().FlushPeriod).count();
        FLogThread->SetRunRecord(
            std::make_unique<logging::TRunRecordFile>(logging::RunRecordName(FLogFileName)),
            logging::RunRecordJson(*FRecord));
    }
    FLogCreated.store(true, std::memory_order_release);
}

std::chrono::seconds TDataThread::NoDataTimeout(uint32_t dmaDataSize, double wordsPerSecond) {
    constexpr double BuffersOfSilence = 4;
    constexpr double Shortest = 3;
    constexpr double Longest = 1e9; // keeps the count of wait slices in range
    double seconds = Shortest;
    if (wordsPerSecond > 0 && std::isfinite(wordsPerSecond))
        seconds = std::clamp(std::ceil(BuffersOfSilence * (dmaDataSize / 4.0) / wordsPerSecond),
                             Shortest, Longest);
    return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::unique_ptr<TDMATransfer> TDataThread::NewTransfer() {
    std::unique_ptr<TDMATransfer> transfer(new (std::nothrow) TDMATransfer);
    if (!transfer)
        return nullptr;
    FCounters->TransferRecords.fetch_add(1, std::memory_order_relaxed);
    transfer->Buffer = FPool->Take();
    if (!transfer->Buffer)
        return nullptr;
    return transfer;
}

void TDataThread::Execute() {
    // Stop waits for this: it is signalled on every way out, also when a post throws or
    // something that is no std::exception escapes (the thread then ends as any thread does).
    const TDoneOnExit done(*this);
    platform::SetCurrentThreadName("adlog-acquire");

    // Open: the device first; without it there is no run, and no log file either.
    const uint32_t deviceResult = PIO_GetDeviceHandle(FSettings.BoardIndex, &FDevice);
    SetExitCode(static_cast<int32_t>(deviceResult));
    if (deviceResult != 0) {
        PostLastStatus("Error " + platform::IntToStr(static_cast<int32_t>(deviceResult)) +
                       " getting device handle.");
        return;
    }

    TTransferList inFlight;
    TTransferList spare;
    std::unique_ptr<TDMATransfer> inHand;
    try {
        // The log thread and its file, at normal priority, before any transfer is issued.
        FLogThread = std::make_unique<logging::TLogThread>(
            FSettings.WriterSettings(), platform::GetLocalTime, FQueueCapacity, FHaltDepth);
        FLogThread->FWindow = FWindow;
        FLogThread->FCounters = FCounters;
        FLogThread->FProgress = FProgress;
        FLogThread->OpenLog(FLogTitle, FRecord != nullptr);
        StartRecord();
        FLogThread->Resume();
        const std::chrono::seconds noData =
            NoDataTimeout(FSettings.DMADataSize, FSettings.WordsPerSecond);
        FNoDataSlices = static_cast<uint64_t>(noData / WaitSlice);
        FNoDataLine =
            "No data has arrived from the board for " +
            platform::IntToStr(static_cast<int32_t>(std::min<int64_t>(noData.count(), INT32_MAX))) +
            " s.";

        // The records too: the loop takes them from the spare list.
        for (std::size_t i = 0; i < MaxTransfersInFlight; ++i)
            if (auto transfer = NewTransfer())
                spare.push_back(std::move(transfer));
        // What to say without real-time priority, read now: the group's lookup may wait for a
        // directory service.
        const std::string noRealtimeLine =
            "No real-time priority: the acquisition runs at normal priority and may lose samples "
            "under load. " +
            platform::RealtimeAdvice(platform::ReadRealtimeRights());

        // Loop: the time-critical part, from just before the first issue to the loop's end.
        platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical);
        const bool realtime = platform::CurrentThreadIsRealtime();
        FCounters->Realtime.store(realtime, std::memory_order_relaxed);
        if (!realtime)
            PostStatus(noRealtimeLine);
        // The empty queue, posted before the loop: it wakes the window, which then drains on
        // its clock, so that no depth the loop posts has to wake it.
        platform::PostQueueDepth(FWindow, 0);
        if (FLoopObserver)
            FLoopObserver->LoopStarted();
        const int32_t endCode = TransferLoop(inFlight, spare, inHand);
        if (FLoopObserver)
            FLoopObserver->LoopEnded();
        platform::SetCurrentThreadPriority(platform::TThreadPriority::Normal);

        // Drain and close: transfers back from the driver, then every queued buffer written.
        ReleaseTransfers(inFlight, spare, inHand);
        FinishLogThread();
        platform::Sleep(1);

        // Report.
        platform::PostQueueDepth(FWindow, 0);
        SetExitCode(endCode);
        if (endCode == static_cast<int32_t>(ADLOG_ERROR_OPERATION_ABORTED))
            PostLastStatus("Worker thread was stopped.");
        else
            PostLastStatus("Worker thread exiting with " + platform::IntToStr(endCode) + ".");
    } catch (const std::exception& error) {
        // A run that records nothing must not look like one that works: say why it ended, and
        // what the system said, when it said something.
        EndAfterFailure(inFlight, spare, inHand);
        const auto* logError = dynamic_cast<const logging::ELogError*>(&error);
        if (logError != nullptr && !logError->Reason.empty()) {
            PostStatus(error.what());
            PostLastStatus(logError->Reason);
            FLastLine = std::string(error.what()) + ": " + logError->Reason;
        } else {
            PostLastStatus(error.what());
        }
    } catch (...) {
        // No text to show; the transfers still must not be freed under the driver.
        EndAfterFailure(inFlight, spare, inHand);
        throw;
    }
}

void TDataThread::EndAfterFailure(TTransferList& inFlight, TTransferList& spare,
                                  std::unique_ptr<TDMATransfer>& inHand) {
    platform::SetCurrentThreadPriority(platform::TThreadPriority::Normal);
    SetExitCode(static_cast<int32_t>(ADLOG_ERROR_GEN_FAILURE));
    // A post that throws here has already seen the transfers kept or given back.
    ReleaseTransfers(inFlight, spare, inHand);
    FinishLogThread();
}

void TDataThread::FinishRun() noexcept {
    if (FPool)
        FCounters->DryPoolTakes.store(FPool->DryTakes(), std::memory_order_relaxed);
    if (FPool && FPool->Outstanding() != 0) {
        // Buffers the driver still holds come from this pool: it must outlive them.
        try {
            std::lock_guard lock(AbandonedMutex);
            AbandonedPools().push_back(std::move(FPool));
        } catch (...) {
            FPool.release();
        }
    }
    FPool.reset();
    FEnded.store(true, std::memory_order_release);
    FDoneEvent.Set();
}

void TDataThread::FinishLogThread() {
    if (!FLogThread)
        return;
    FLogThread->Finish();
    FRecordThread = FLogThread->TakeRunRecordThread();
    FLogLock = FLogThread->TakeLogLock();
    FFlusher = FLogThread->TakeFlusher();
    if (FRecord && !FLogThread->WriteFailure().empty()) {
        FRecord->State = logging::TRunState::Failed;
        FRecord->FailureReason = FLogThread->WriteFailure();
    }
    FLogThread.reset();
}

int32_t TDataThread::TransferLoop(TTransferList& inFlight, TTransferList& spare,
                                  std::unique_ptr<TDMATransfer>& inHand) {
    const uint32_t size = FSettings.DMADataSize;
    TLoopObserver::TClock::time_point woke{};
    // Records were made before the loop, one per transfer in flight; fewer means memory was
    // short then. The loop hands them round and never needs another.
    if (spare.size() < MaxTransfersInFlight)
        return static_cast<int32_t>(ADLOG_ERROR_NOT_ENOUGH_MEMORY);
    for (;;) {
        if (inFlight.size() == MaxTransfersInFlight) {
            uint32_t code = 0;
            uint32_t bytes = 0;
            // On a terminate request the oldest stays in flight: clean-up takes it back.
            if (!AwaitTransfer(*inFlight.front(), code, bytes))
                return static_cast<int32_t>(ADLOG_ERROR_OPERATION_ABORTED);
            inHand = std::move(inFlight.front());
            inFlight.pop_front();
            // The observer first: what it does to note the moment is not the loop's work.
            if (FLoopObserver) {
                FLoopObserver->Woke();
                woke = TLoopObserver::TClock::now();
            }
            if (!board::ReadFilledBuffer(code)) {
                FStreamBroken = !PushHeldWords(*inHand, code, bytes);
                return static_cast<int32_t>(code);
            }
            // The filled buffer itself goes to the writer; the record gets a fresh one.
            if (!FLogThread->PushBuffer(std::move(inHand->Buffer))) {
                FStreamBroken = true;
                return static_cast<int32_t>(ADLOG_ERROR_NOT_ENOUGH_MEMORY);
            }
            // A dry pool ends the run as a refused buffer does: allocating here could stall
            // the loop past what the board's FIFO holds.
            inHand->Buffer = FPool->TakePooled();
            if (!inHand->Buffer) {
                FStreamBroken = true;
                return static_cast<int32_t>(ADLOG_ERROR_NOT_ENOUGH_MEMORY);
            }
            spare.push_back(std::move(inHand));
            // The writer is falling behind: no read after this one, so the queue keeps room for
            // those in flight, which clean-up logs as a stop's, and the window's halt, however
            // late it comes, finds every word the board delivered on its way to the log.
            if (FLogThread->HaltReached())
                return static_cast<int32_t>(ADLOG_ERROR_OPERATION_ABORTED);
        } else {
            inHand = std::move(spare.front());
            spare.pop_front();
            const uint32_t result = PIO_DMAPiongIn(FSettings.BoardIndex, inHand->Buffer.data(),
                                                   size, &inHand->Overlapped);
            if (result != 0 && result != ADLOG_ERROR_IO_PENDING)
                return static_cast<int32_t>(result);
            if (FLoopObserver && woke != TLoopObserver::TClock::time_point{}) {
                FLoopObserver->TransferHandled(woke, TLoopObserver::TClock::now());
                woke = {};
            }
            inFlight.push_back(std::move(inHand));
            // Once: Go starts the sample clock when this is seen, so the FIFO never has to
            // cover the thread's start. A relaxed-cost store, no lock, no call.
            if (inFlight.size() == MaxTransfersInFlight &&
                !FReadsIssued.load(std::memory_order_relaxed))
                FReadsIssued.store(true, std::memory_order_release);
        }
        if (Terminated())
            return static_cast<int32_t>(ADLOG_ERROR_OPERATION_ABORTED);
    }
}

bool TDataThread::PushHeldWords(TDMATransfer& transfer, uint32_t code, uint32_t bytes) {
    if (code != ADLOG_ERROR_OPERATION_ABORTED || !transfer.Buffer)
        return false;
    const std::size_t held = std::min<std::size_t>(bytes, transfer.Buffer.size()) & ~std::size_t{3};
    if (held == 0)
        return false;
    const bool whole = held == transfer.Buffer.size();
    transfer.Buffer.Shrink(held);
    return FLogThread->PushBuffer(std::move(transfer.Buffer)) && whole;
}

bool TDataThread::AwaitTransfer(TDMATransfer& transfer, uint32_t& code, uint32_t& bytes) {
    for (;;) {
        bool timedOut = false;
        const bool succeeded =
            board::GetOverlappedResult(transfer.Overlapped, bytes, WaitSlice, &timedOut);
        if (!timedOut) {
            code = ErrorCodeOf(succeeded);
            FSilentSlices = 0;
            return true;
        }
        // Stop sends the DMA stop before it asks for the end, and a read issued in between
        // waits for the next start: only a look at the request between slices ends that wait.
        if (Terminated())
            return false;
        // The board has delivered nothing for seconds, so this is no hot path: the one post
        // (its text's allocation) costs no data. Counting slices rather than reading a clock
        // keeps the path with data free of it; a slice lasts at least its length, so the line
        // never comes early, and it comes once per silence (the count only passes it once).
        if (++FSilentSlices == FNoDataSlices) {
            FCounters->NoDataReports.fetch_add(1, std::memory_order_relaxed);
            PostStatus(FNoDataLine);
        }
    }
}

void TDataThread::ReleaseTransfers(TTransferList& inFlight, TTransferList& spare,
                                   std::unique_ptr<TDMATransfer>& inHand) {
    // The record in hand was awaited or refused: the driver no longer holds it.
    inHand.reset();
    spare.clear();
    if (inFlight.empty())
        return;

    // The rest may still be in the driver's hands. Ask for them back and wait, oldest first,
    // for a bounded time. Transfers complete in issue order, so the ones that had already
    // completed with data come first: their buffers still go to the log, so no sample the board
    // delivered is dropped.
    board::CancelIo(FDevice);
    const auto deadline = std::chrono::steady_clock::now() + CleanupTimeout;
    // After a failed completion the stream has a gap: nothing later may follow it into the log.
    bool keepData = FLogThread != nullptr && !FStreamBroken;
    while (!inFlight.empty()) {
        auto& transfer = inFlight.front();
        const auto left = deadline - std::chrono::steady_clock::now();
        uint32_t bytes = 0;
        bool timedOut = false;
        const bool succeeded = board::GetOverlappedResult(
            transfer->Overlapped, bytes,
            // Never below a short floor: a read that just completed may still owe its signal.
            std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)), &timedOut);
        // Only the wait's own verdict: a read that completes just after the wait ran out may
        // still be signalling its event, so it stays with the kept ones.
        if (timedOut)
            break;
        const uint32_t code = ErrorCodeOf(succeeded);
        if (keepData && board::ReadFilledBuffer(code)) {
            keepData = FLogThread->PushBuffer(std::move(transfer->Buffer));
        } else {
            // A read the stop ended in part still gives its words; after it, or after a
            // failure, later buffers would no longer follow on.
            keepData = keepData && PushHeldWords(*transfer, code, bytes);
        }
        inFlight.pop_front();
    }
    if (inFlight.empty())
        return;

    const std::size_t kept = inFlight.size();
    {
        std::lock_guard lock(AbandonedMutex);
        for (; !inFlight.empty(); inFlight.pop_front())
            Abandoned().push_back(std::move(inFlight.front()));
    }
    FCounters->AbandonedTransfers.store(kept, std::memory_order_relaxed);
    PostStatus("The driver did not give back " + platform::UIntToStr(kept) +
               " DMA transfers within " + platform::UIntToStr(CleanupTimeout.count()) +
               " s; their memory is kept.");
}

std::size_t AbandonedTransferCount() {
    std::lock_guard lock(AbandonedMutex);
    return Abandoned().size();
}

} // namespace acquisition
