#pragma once
// The run's flusher: puts the log on the disk on a bound, so that a power cut loses at most
// about one flush period of samples. It starts writeback of what the writer appended several
// times a period and makes the log durable (fdatasync) once a period, then appends what that
// flush made true (the figures, new markers and checksum pieces) to the run's journal and makes
// that durable too. A new marker is flushed at once, so that the user is told it is kept within
// milliseconds. Neither the writer nor the acquisition thread ever waits for it.

#include "logging/run_journal.h"
#include "logging/run_progress.h"
#include "platform/event.h"
#include "platform/message_target.h"
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace logging {

// The longest and shortest flush period a run takes; the default is one second.
inline constexpr std::chrono::milliseconds ShortestFlushPeriod{10};
inline constexpr std::chrono::seconds LongestFlushPeriod{3600};
inline constexpr std::chrono::seconds DefaultFlushPeriod{1};

// Made by the writer's creator when the log is made, started at once; then handed with the run's
// record to whoever makes the last record write, who calls Finish (on the main thread, never the
// writer's or the acquisition thread). It also looks, several times a second, whether the log is
// still the file the run made at its name. FWindow gets a status line when a flush or a journal
// write fails or the log was removed, replaced or cut short; all but the journal's failure also
// set the counters' WriteFailed, which ends the run as a failed write does.
class TLogFlusher : public platform::TThread {
public:
    // `logDescriptor` is the flusher's own descriptor of the log (closed with it); `progress`
    // and `counters` must outlive it. `period` is held to ShortestFlushPeriod and
    // LongestFlushPeriod, except 0: no flush and no writeback until Finish. Never blocks.
    TLogFlusher(int logDescriptor, std::string logName, std::chrono::nanoseconds period,
                TRunProgress& progress, TRunCounters& counters);
    ~TLogFlusher() override; // Finish, then closes the log's descriptor

    // Before the first durable flush, from the creator's thread: the journal the flushes append
    // to (none: the log is still flushed). Takes the lock the flusher reads it under.
    void SetJournal(std::unique_ptr<TRunJournalFile> journal);

    // After the writer has ended: one last writeback and durable flush of the whole log, its last
    // journal line, and the end of the thread. Blocks for the disk. Owner's thread; more calls
    // do nothing.
    void Finish();
    // After Finish: the figures of the last durable flush (none when none succeeded), its time,
    // and the line of the first failed flush (empty when every one succeeded).
    const std::optional<TWrittenFigures>& Durable() const { return FDurable; }
    const platform::TLocalTime& DurableTime() const { return FDurableTime; }
    const std::string& FlushFailure() const { return FFailure; }
    // After Finish: removes the journal (the final record now says all it said).
    void RemoveJournal();

    std::chrono::nanoseconds Period() const { return FPeriod; }

    // Set before the log's first block; nullptr posts nothing.
    platform::HWND FWindow = nullptr;

protected:
    void Execute() override;

private:
    // One look: whether the log is still the file at its name, writeback for what was appended;
    // with `durable` also the flush and the journal.
    void Look(bool durable);
    // The line for the user when the log is no longer linked, no longer the file at its name,
    // or shorter than `written` (or holed where it was durable); empty while it is whole.
    std::string WhatBefellTheLog(uint64_t written) const;

    const int FDescriptor;
    const std::string FLogName;
    const std::chrono::nanoseconds FPeriod;
    const uint64_t FPageBytes; // the system's page size
    TRunProgress& FProgress;   // also where the flusher is woken
    TRunCounters& FCounters;
    std::atomic<bool> FClosing{false};
    std::mutex FJournalMutex;
    std::unique_ptr<TRunJournalFile> FJournal; // guarded by FJournalMutex until the thread ends
    bool FFinished = false;

    // The thread's own, read by the owner only after Finish.
    uint64_t FWritebackStarted = 0;
    std::size_t FMarkersJournaled = 0;
    std::size_t FPiecesJournaled = 0;
    bool FShaJournaled = false;
    bool FJournalFailed = false;
    std::optional<TWrittenFigures> FDurable;
    platform::TLocalTime FDurableTime{};
    std::string FFailure;
};

} // namespace logging
