#include "boardsim/sim_board.h"

#include "board/registers.h"
#include "boardsim/simulator.h"
#include "boardsim/stream_table.h"
#include "platform/priority_mutex.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace boardsim::detail {

namespace {

void Complete(AsyncIoBlock* block, uint32_t state, uint32_t errorCode, uint32_t bytes) {
    // The caller may free the block as soon as it sees the final state, so the event is
    // fetched first and the block is not touched after the store.
    AsyncEvent* event = block->Event;
    block->ErrorCode = errorCode;
    block->BytesTransferred = bytes;
    Switches().ReadsCompleted.fetch_add(1);
    if (state == AsyncSucceeded || errorCode == ADLOG_ERROR_OPERATION_ABORTED)
        Switches().BytesDelivered.fetch_add(bytes);
    __atomic_store_n(&block->State, state, __ATOMIC_RELEASE);
    if (event != nullptr && event->Signal != nullptr)
        event->Signal(event);
}

} // namespace

TSwitches& Switches() {
    static TSwitches switches;
    return switches;
}

void Abort(const std::vector<TReadRequest>& requests) {
    for (const TReadRequest& request : requests)
        Complete(request.Block, AsyncFailed, ADLOG_ERROR_OPERATION_ABORTED, 0);
}

TIssueRing::TIssueRing() {
    for (std::size_t i = 0; i < Capacity; ++i)
        FCells[i].Sequence.store(i, std::memory_order_relaxed);
}

bool TIssueRing::TryPush(const TIssuedRead& read) {
    uint64_t at = FPushAt.load(std::memory_order_relaxed);
    for (;;) {
        TCell& cell = FCells[at % Capacity];
        const uint64_t sequence = cell.Sequence.load(std::memory_order_acquire);
        const auto ahead = static_cast<int64_t>(sequence - at);
        if (ahead == 0) {
            if (FPushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                cell.Read = read;
                cell.Sequence.store(at + 1, std::memory_order_seq_cst);
                return true;
            }
        } else if (ahead < 0) {
            return false; // the cell still holds a read not taken: full
        } else {
            at = FPushAt.load(std::memory_order_relaxed); // another pusher took this cell
        }
    }
}

bool TIssueRing::TryTake(TIssuedRead& read) {
    TCell& cell = FCells[FTakeAt % Capacity];
    if (cell.Sequence.load(std::memory_order_seq_cst) != FTakeAt + 1)
        return false;
    read = cell.Read;
    cell.Sequence.store(FTakeAt + Capacity, std::memory_order_release);
    ++FTakeAt;
    return true;
}

void TReadQueue::push_back(const TReadRequest& request) {
    if (FCount == FItems.size()) {
        std::vector<TReadRequest> larger(2 * FItems.size());
        for (std::size_t i = 0; i < FCount; ++i)
            larger[i] = (*this)[i];
        FItems.swap(larger);
        FFirst = 0;
    }
    (*this)[FCount++] = request;
}

TBoard::TBoard() : AsyncDevice{&TBoard::CancelThunk} {
    platform::MakePriorityInheriting(FMutex);
    ResetStateLocked();
}

TBoard::~TBoard() {
    // At unload: reads still pending stay so; the program is going away with them.
    {
        std::lock_guard lock(FMutex);
        FUnloading = true;
    }
    StopCompletionThread();
}

uint32_t TBoard::CancelThunk(AsyncDevice* self) {
    return JournaledCancel(*static_cast<TBoard*>(self));
}

void TBoard::ResetStateLocked() {
    FRegisters.fill(0);
    Register(board::REG_TRANSFER_SIZE) = board::TRANSFER_SIZE_REQUEST;
    FEngineRunning = false;
    FRange = 0;
    FRate = 0;
    FClockRunning = false;
    FWordsPerSecond = 0;
    FProducedBase = 0;
    FLatched = TStreamSettings{};
    FNextIndex = 0;
    FLostWords = 0;
    FGapCount = 0;
    FIssuedSinceStart = 0;
    FChanged.notify_all();
}

// ---- Sample clock ----

bool TBoard::ClockConditionsLocked() const {
    const uint32_t control = Register(board::REG_CONTROL);
    return FEngineRunning && (Register(board::REG_ENABLE) & board::ENABLE_CLOCK) != 0 &&
           (control & board::CONTROL_START) == board::CONTROL_START && std::isfinite(FRate) &&
           FRate > 0;
}

TStreamSettings TBoard::SettingsFromRegistersLocked() const {
    const board::TControlWord controlWord = board::DecodeControlWord(Register(board::REG_CONTROL));
    TStreamSettings settings;
    settings.Differential = controlWord.Differential;
    settings.Channels = controlWord.Channels;
    settings.Range = FRange;
    return settings;
}

void TBoard::UpdateClockLocked(Clock::time_point now) {
    const bool run = ClockConditionsLocked();
    if (run == FClockRunning)
        return;
    if (FClockRunning) {
        FProducedBase = ProducedLocked(now);
        FClockRunning = false;
    } else {
        FLatched = SettingsFromRegistersLocked();
        // The stream's table is built here, by the thread that starts the clock, rather than
        // at the first completion on the time-critical path.
        if (IsValid(FLatched))
            StreamTable(FLatched);
        FWordsPerSecond = FRate * FLatched.Channels;
        FSegmentStart = now;
        FClockRunning = true;
        // Reads issued before the clock ran waited for nothing: the buffering runs from here.
        FLastIssue = now;
    }
    FWake.notify_all();
    FChanged.notify_all();
}

uint64_t TBoard::ProducedLocked(Clock::time_point now) const {
    if (!FClockRunning)
        return FProducedBase;
    if (FUnthrottled)
        return std::max(FProducedBase, FNextIndex);
    const double nanoseconds = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - FSegmentStart).count());
    const double words = std::floor(nanoseconds * FWordsPerSecond / 1e9);
    if (!(words < 4e18))
        return FProducedBase + uint64_t{4000000000000000000};
    return FProducedBase + static_cast<uint64_t>(std::max(words, 0.0));
}

TBoard::Clock::time_point TBoard::DueLocked(uint64_t words) const {
    if (words <= FProducedBase)
        return FSegmentStart;
    const double nanoseconds = std::ceil((words - FProducedBase) * 1e9 / FWordsPerSecond);
    // Far-off times are capped; the waiter just looks again then.
    constexpr double LONGEST = 3600e9;
    const double capped = std::min(nanoseconds, LONGEST);
    const auto due = FSegmentStart + std::chrono::nanoseconds(static_cast<int64_t>(capped));
    if (nanoseconds > LONGEST)
        return std::max(due, Clock::now() + std::chrono::seconds(1));
    return due;
}

// ---- Board functions ----

uint32_t TBoard::GetName(uint32_t capacity, char* buffer, uint32_t* length) {
    std::lock_guard lock(FMutex);
    if (FNameFailure != 0)
        return FNameFailure;
    if (length == nullptr || (buffer == nullptr && capacity > 0))
        return ADLOG_ERROR_INVALID_PARAMETER;
    const auto copied = static_cast<uint32_t>(std::min<size_t>(capacity, FName.size()));
    if (copied > 0)
        std::memcpy(buffer, FName.data(), copied);
    if (copied < capacity)
        buffer[copied] = '\0';
    *length = FReportedNameLength.value_or(copied);
    return 0;
}

uint32_t TBoard::Reset() {
    std::vector<TReadRequest> aborted;
    {
        std::unique_lock lock = LockPlaced();
        aborted = TakePendingLocked(true);
        ResetStateLocked();
    }
    Abort(aborted);
    return 0;
}

uint32_t TBoard::SetRange(int32_t which, int32_t channel, int32_t range) {
    if ((which != 0 && which != 1) || channel != -1 || range < 0 || range >= RANGE_COUNT)
        return ADLOG_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(FMutex);
    FRange = range;
    return 0;
}

uint32_t TBoard::SetRate(int32_t which, double rate) {
    if (which != 0)
        return ADLOG_ERROR_INVALID_PARAMETER;
    std::unique_lock lock = LockPlaced();
    const auto now = Clock::now();
    if (FClockRunning) {
        // The words made so far were made at the old speed.
        FProducedBase = ProducedLocked(now);
        FSegmentStart = now;
    }
    FRate = rate;
    if (FClockRunning && std::isfinite(rate) && rate > 0)
        FWordsPerSecond = rate * FLatched.Channels;
    UpdateClockLocked(now);
    FWake.notify_all();
    FChanged.notify_all();
    return 0;
}

uint32_t TBoard::WriteRegister(uint32_t offset, uint32_t value) {
    if (offset % 4 != 0 || offset / 4 >= REGISTER_COUNT)
        return ADLOG_ERROR_INVALID_PARAMETER;
    std::unique_lock lock = LockPlaced();
    Register(offset) = value;
    UpdateClockLocked(Clock::now());
    return 0;
}

uint32_t TBoard::ReadRegister(uint32_t offset) {
    if (offset % 4 != 0 || offset / 4 >= REGISTER_COUNT)
        return 0xFFFFFFFFu;
    if (offset == board::REG_TRANSFER_SIZE && Switches().HasRegister20Readback.load())
        return Switches().Register20Readback.load();
    uint32_t value = 0;
    {
        std::lock_guard lock(FMutex);
        value = Register(offset);
    }
    if (offset == board::REG_TRANSFER_SIZE) {
        TSwitches& switches = Switches();
        std::lock_guard lock(switches.Register20AnswersMutex);
        if (const auto answer = switches.Register20Answers.find(value);
            answer != switches.Register20Answers.end())
            return answer->second;
    }
    return value;
}

uint32_t TBoard::Issue(void* buffer, uint32_t size, AsyncIoBlock* block) {
    if (buffer == nullptr || block == nullptr || size == 0 || size % 8 != 0)
        return ADLOG_ERROR_INVALID_PARAMETER;
    TIssuedRead read;
    read.Block = block;
    read.Buffer = static_cast<uint32_t*>(buffer);
    read.Words = size / 4;
    read.Issued = Clock::now();
    read.FifoWords = Switches().FifoWords.load();
    const uint64_t number = Switches().ReadsIssued.fetch_add(1) + 1;
    if (number == Switches().FailReadNumber.load()) {
        read.Fails = true;
        read.FailCode = Switches().FailReadCode.load();
    }
    __atomic_store_n(&block->State, static_cast<uint32_t>(AsyncPending), __ATOMIC_RELAXED);

    if (FIssueLocked.load(std::memory_order_acquire) || !FIssued.TryPush(read))
        return IssueLocked(read);
    // The completion thread, busy or asleep until its oldest read is due, takes the read
    // from the ring when it next looks; only a thread that waits for an issue is woken (by
    // placing the read, which notifies as a queued read does), or a missing one started.
    if (FListeners.load(std::memory_order_seq_cst) != 0) {
        const std::unique_lock lock = LockPlaced();
        StartCompletionThreadLocked();
    }
    return ADLOG_ERROR_IO_PENDING;
}

uint32_t TBoard::IssueLocked(const TIssuedRead& read) {
    std::unique_lock lock = LockPlaced();
    const TReadRequest request = PlaceLocked(read);
    if (FUnthrottled && FEngineRunning && FClockRunning && FPending.empty()) {
        DeliverOutsideLock(lock, request);
        return 0;
    }
    QueueLocked(request);
    StartCompletionThreadLocked();
    FChanged.notify_all();
    return ADLOG_ERROR_IO_PENDING;
}

std::unique_lock<std::mutex> TBoard::LockPlaced() {
    std::unique_lock lock(FMutex);
    PlaceIssuedLocked();
    return lock;
}

void TBoard::PlaceIssuedLocked() {
    TIssuedRead read;
    bool placed = false;
    while (FIssued.TryTake(read)) {
        QueueLocked(PlaceLocked(read));
        placed = true;
    }
    if (placed)
        FChanged.notify_all();
}

void TBoard::QueueLocked(const TReadRequest& request) {
    FPending.push_back(request);
    ++FQueueVersion;
    // The completion thread sleeps until the oldest read is due; a read queued behind it
    // changes nothing for it, and waking it at every issue doubles its work.
    if (FPending.size() == 1)
        FWake.notify_all();
}

TReadRequest TBoard::PlaceLocked(const TIssuedRead& read) {
    TReadRequest request;
    request.Block = read.Block;
    request.Buffer = read.Buffer;
    request.Words = read.Words;
    request.StartBeforeGap = FNextIndex;
    // A read pushed just after the clock changed, but stamped before, counts as issued at the
    // change: issue times stay in order.
    const auto issued = std::max(read.Issued, FLastIssue);
    if (!FUnthrottled) {
        // Words beyond the FIFO that piled up while no read was waiting are gone; losing an
        // even count keeps every later word at a position of its own parity.
        const uint64_t produced = ProducedLocked(issued);
        const uint64_t fifo = read.FifoWords;
        if (produced > FNextIndex && produced - FNextIndex > fifo) {
            uint64_t lost = produced - FNextIndex - fifo;
            lost += lost & 1;
            request.GapWords = lost;
            FLostWords += lost;
            if (FGapCount < FGaps.size())
                FGaps[FGapCount++] = TBoardGap{lost, FLastIssue, DueLocked(FNextIndex + fifo),
                                               issued, FIssuedSinceStart == 0};
            FNextIndex += lost;
        }
    }
    FLastIssue = issued;
    ++FIssuedSinceStart;
    if (request.GapWords > 0) {
        const uint64_t pairsNeeded = (request.GapWords + LARGEST_GAP_MARK - 1) / LARGEST_GAP_MARK;
        request.MarkerPairs =
            static_cast<uint32_t>(std::min<uint64_t>(pairsNeeded, request.Words / 2));
    }
    request.FirstIndex = FNextIndex;
    request.DataWords = request.Words - 2 * uint64_t{request.MarkerPairs};
    FNextIndex += request.DataWords;
    request.Fails = read.Fails;
    request.FailCode = read.FailCode;
    return request;
}

uint32_t TBoard::Command(uint8_t command) {
    if (command == board::DMA_COMMAND_START) {
        std::unique_lock lock = LockPlaced();
        FEngineRunning = true;
        UpdateClockLocked(Clock::now());
        // Reads that waited for the engine may be full already.
        ++FQueueVersion;
        FWake.notify_all();
        return 0;
    }
    if (command != board::DMA_COMMAND_STOP)
        return ADLOG_ERROR_INVALID_FUNCTION;
    std::unique_lock lock = LockPlaced();
    const bool wasRunning = FEngineRunning;
    FEngineRunning = false;
    UpdateClockLocked(Clock::now());
    // Reads are completed even when nothing ran: a caller may wait on them. The words the
    // engine moved before the stop stay in the reads that hold them, as a driver reports a
    // partial transfer.
    std::vector<TReadRequest> aborted = TakePendingLocked(true);
    if (wasRunning)
        KeepHeldWordsLocked(aborted);
    AbortKeepingHeldWords(lock, aborted);
    return wasRunning ? 0 : ADLOG_ERROR_NOT_READY_STOP;
}

uint32_t TBoard::Cancel() {
    std::unique_lock lock = LockPlaced();
    std::vector<TReadRequest> aborted = TakePendingLocked(true);
    if (FEngineRunning)
        KeepHeldWordsLocked(aborted);
    AbortKeepingHeldWords(lock, aborted);
    return 0;
}

void TBoard::KeepHeldWordsLocked(std::vector<TReadRequest>& taken) {
    const uint64_t produced = ProducedLocked(Clock::now());
    for (TReadRequest& request : taken) {
        if (produced <= request.FirstIndex)
            break;
        const uint64_t markers = 2 * uint64_t{request.MarkerPairs};
        // The engine moves 8-byte units: an odd word waits in the FIFO.
        const uint64_t held =
            (markers + std::min(produced - request.FirstIndex, request.DataWords)) & ~uint64_t{1};
        if (held <= markers)
            break;
        request.HeldWords = static_cast<uint32_t>(held);
        request.HeldDataWords = held - markers;
        // Taking the queue gave these words back to the FIFO; the read keeps them, and its gap.
        FLostWords += request.GapWords;
        FNextIndex = request.FirstIndex + request.HeldDataWords;
        if (request.HeldDataWords < request.DataWords)
            break;
    }
}

void TBoard::AbortKeepingHeldWords(std::unique_lock<std::mutex>& lock,
                                   const std::vector<TReadRequest>& taken) {
    const TStreamSettings settings = FLatched;
    ++FDelivering;
    lock.unlock();
    for (const TReadRequest& request : taken) {
        if (request.HeldWords != 0)
            Fill(request, settings, request.HeldDataWords);
        Complete(request.Block, AsyncFailed, ADLOG_ERROR_OPERATION_ABORTED, request.HeldWords * 4);
    }
    lock.lock();
    FinishDeliveryLocked();
}

std::vector<TReadRequest> TBoard::TakePendingLocked(bool honourIgnoreSwitch) {
    std::vector<TReadRequest> taken;
    taken.reserve(FPending.size());
    for (std::size_t i = 0; i < FPending.size(); ++i)
        taken.push_back(FPending[i]);
    if (!FPending.empty()) {
        FNextIndex = FPending.front().StartBeforeGap;
        for (const TReadRequest& request : taken)
            FLostWords -= request.GapWords;
        FPending.clear();
        FChanged.notify_all();
    }
    if (honourIgnoreSwitch && Switches().IgnoreStopAndCancel.load()) {
        FIgnored.insert(FIgnored.end(), taken.begin(), taken.end());
        return {};
    }
    return taken;
}

// ---- Completion ----

void TBoard::StartCompletionThreadLocked() {
    // While a stop of the thread is under way, the stopper starts the next one.
    if (!FCompletionThread.joinable() && !FStopCompletionThread && !FUnloading) {
        FCompletionThread = std::thread(&TBoard::CompletionThreadBody, this);
        FListeners.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void TBoard::StopCompletionThread() {
    std::thread thread;
    {
        std::lock_guard lock(FMutex);
        FStopCompletionThread = true;
        FWake.notify_all();
        thread = std::move(FCompletionThread);
        // From here issues take the lock, so that a read pushed after the thread's last look
        // at the ring starts the next thread (or waits for the stopper to).
        if (thread.joinable())
            FListeners.fetch_add(1, std::memory_order_seq_cst);
    }
    if (thread.joinable())
        thread.join();
    std::unique_lock lock(FMutex);
    FStopCompletionThread = false;
    PlaceIssuedLocked();
    if (!FPending.empty())
        StartCompletionThreadLocked();
}

void TBoard::CompletionThreadBody() {
    // Started by whichever thread issued the first read; named so that it is not taken for
    // that thread in the system's tools.
    pthread_setname_np(pthread_self(), "boardsim-dma");
    // A board's DMA engine is hardware: no scheduler delays it. Real-time priority keeps the
    // simulated one from losing samples just because the machine is busy: the highest there is,
    // else the highest the process's limit allows (a group's limits file); refused quietly.
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) != 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
            limit.rlim_cur < static_cast<rlim_t>(parameters.sched_priority)) {
            parameters.sched_priority = static_cast<int>(limit.rlim_cur);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
        }
    }

    std::unique_lock lock(FMutex);
    // Settled only when it is about to wait: every read issued so far has then been delivered
    // or is waiting behind a head that is not full yet.
    const auto settle = [&] {
        if (FSettledVersion != FQueueVersion) {
            FSettledVersion = FQueueVersion;
            FChanged.notify_all();
        }
    };
    while (!FStopCompletionThread) {
        PlaceIssuedLocked();
        if (FPending.empty()) {
            // Counted first, then a last look: an issue either is seen here or sees the count
            // and wakes this thread under the lock, which it holds until it waits.
            FListeners.fetch_add(1, std::memory_order_seq_cst);
            PlaceIssuedLocked();
            if (FPending.empty() && !FStopCompletionThread) {
                settle();
                FWake.wait(lock);
            }
            FListeners.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        const TReadRequest& head = FPending.front();
        // A read full before the clock stopped still completes; the count decides, so a
        // late wake-up costs no data. A stopped DMA engine moves nothing: a read issued after
        // the stop command waits for the next start, even when the FIFO could fill it.
        const uint64_t lastWord = head.FirstIndex + head.DataWords;
        const auto now = Clock::now();
        bool full = false;
        if (FEngineRunning) {
            full = ProducedLocked(now) >= lastWord;
            if (FClockRunning)
                full = full || FUnthrottled || now >= DueLocked(lastWord);
        }
        if (!full) {
            settle();
            // Sleep until the clock has made the head's last word, as the hardware's DMA
            // would finish it; with the engine stopped, until the next start.
            if (FEngineRunning && FClockRunning)
                FWake.wait_until(lock, DueLocked(lastWord));
            else
                FWake.wait(lock);
            continue;
        }
        const TReadRequest request = head;
        FPending.pop_front();
        DeliverOutsideLock(lock, request);
    }
}

void TBoard::DeliverOutsideLock(std::unique_lock<std::mutex>& lock, const TReadRequest& request) {
    // The copy runs outside the lock, so the other thread's register writes never wait for it.
    ++FDelivering;
    const TStreamSettings settings = FLatched;
    lock.unlock();
    Deliver(request, settings);
    lock.lock();
    FinishDeliveryLocked();
}

void TBoard::Deliver(const TReadRequest& request, const TStreamSettings& settings) {
    Fill(request, settings, request.DataWords);
    Complete(request.Block, request.Fails ? AsyncFailed : AsyncSucceeded,
             request.Fails ? request.FailCode : 0, request.Words * 4);
}

void TBoard::Fill(const TReadRequest& request, const TStreamSettings& settings,
                  uint64_t dataWords) {
    uint32_t* out = request.Buffer;
    uint64_t gapLeft = request.GapWords;
    for (uint32_t pair = 0; pair < request.MarkerPairs; ++pair) {
        const bool last = pair + 1 == request.MarkerPairs;
        const uint64_t count = last ? std::min<uint64_t>(gapLeft, 0x7FFFFFFFu) : LARGEST_GAP_MARK;
        gapLeft -= count;
        out[0] = out[1] = board::TSampleWord::Marker(static_cast<uint32_t>(count)).Bits;
        out += 2;
    }
    CopyStream(StreamTable(settings), PeriodWords(settings), request.FirstIndex, out,
               static_cast<size_t>(dataWords));
}

void TBoard::FinishDeliveryLocked() {
    --FDelivering;
    FChanged.notify_all();
}

// ---- Control ----

void TBoard::PowerOn(const std::string& name) {
    std::vector<TReadRequest> aborted;
    {
        std::unique_lock lock = LockPlaced();
        aborted = TakePendingLocked(false);
        aborted.insert(aborted.end(), FIgnored.begin(), FIgnored.end());
        FIgnored.clear();
        ResetStateLocked();
        FName = name;
        FNameFailure = 0;
        FReportedNameLength.reset();
        FUnthrottled = false;
        FIssueLocked.store(false, std::memory_order_release);
    }
    Abort(aborted);
    StopCompletionThread();
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return FDelivering == 0; });
}

void TBoard::SetName(const std::string& name) {
    std::lock_guard lock(FMutex);
    FName = name;
}

void TBoard::FailName(uint32_t code) {
    std::lock_guard lock(FMutex);
    FNameFailure = code;
}

void TBoard::ReportNameLength(std::optional<uint32_t> length) {
    std::lock_guard lock(FMutex);
    FReportedNameLength = length;
}

void TBoard::SetUnthrottled(bool unthrottled) {
    std::unique_lock lock = LockPlaced();
    if (unthrottled == FUnthrottled)
        return;
    const auto now = Clock::now();
    FProducedBase = ProducedLocked(now);
    FSegmentStart = now;
    FUnthrottled = unthrottled;
    // An unthrottled read completes inside its issue, so the issue must see the queue.
    FIssueLocked.store(unthrottled, std::memory_order_release);
    FWake.notify_all();
    FChanged.notify_all();
}

void TBoard::ReleaseIgnoredReads() {
    std::vector<TReadRequest> released;
    {
        std::lock_guard lock(FMutex);
        released.swap(FIgnored);
        FChanged.notify_all();
    }
    Abort(released);
}

size_t TBoard::PendingReads() {
    std::unique_lock lock = LockPlaced();
    return FPending.size() + FIgnored.size();
}

std::vector<TBoardGap> TBoard::Gaps() {
    std::unique_lock lock = LockPlaced();
    return std::vector<TBoardGap>(FGaps.begin(), FGaps.begin() + FGapCount);
}

TBoardState TBoard::State() {
    std::unique_lock lock = LockPlaced();
    TBoardState state;
    state.Valid = true;
    state.EngineRunning = FEngineRunning;
    state.ClockRunning = FClockRunning;
    state.Settings = FLatched;
    state.Range = FRange;
    state.Rate = FRate;
    state.ProducedWords = ProducedLocked(Clock::now());
    state.NextIndex = FNextIndex;
    state.LostWords = FLostWords;
    state.Backlog = state.ProducedWords > FNextIndex ? state.ProducedWords - FNextIndex : 0;
    state.PendingReads = FPending.size() + FIgnored.size();
    state.IgnoredReads = FIgnored.size();
    state.Register20 = Register(board::REG_TRANSFER_SIZE);
    state.Register38 = Register(board::REG_CONTROL);
    state.Register3C = Register(board::REG_CONTROL_START);
    state.Register40 = Register(board::REG_ENABLE);
    return state;
}

bool TBoard::WaitUntilProduced(uint64_t words, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(FMutex);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto now = Clock::now();
        if (ProducedLocked(now) >= words)
            return true;
        if (now >= deadline)
            return false;
        auto until = deadline;
        if (FClockRunning && !FUnthrottled)
            until = std::min(until, DueLocked(words));
        FChanged.wait_until(lock, until);
    }
}

bool TBoard::WaitUntilSettled(std::chrono::nanoseconds timeout) {
    std::unique_lock lock = LockPlaced();
    const uint64_t version = FQueueVersion;
    return FChanged.wait_for(lock, timeout, [&] { return FSettledVersion >= version; });
}

bool TBoard::WaitUntilPending(size_t count, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(FMutex);
    // Counted while waiting, so that every issue wakes this waiter (see the completion
    // thread's idle wait).
    FListeners.fetch_add(1, std::memory_order_seq_cst);
    const bool reached = FChanged.wait_for(lock, timeout, [&] {
        PlaceIssuedLocked();
        return FPending.size() + FIgnored.size() >= count;
    });
    FListeners.fetch_sub(1, std::memory_order_seq_cst);
    return reached;
}

} // namespace boardsim::detail
