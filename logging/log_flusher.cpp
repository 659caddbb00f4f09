#include "logging/log_flusher.h"

#include "logging/file_calls.h"
#include "logging/log_file.h"

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logging {

namespace {

bool SameFigures(const TWrittenFigures& a, const TWrittenFigures& b) {
    return a.Bytes == b.Bytes && a.Words == b.Words && a.Buffers == b.Buffers &&
           a.InvalidWords == b.InvalidWords && a.Gaps == b.Gaps && a.LostWords == b.LostWords &&
           a.LostWordsLowerBound == b.LostWordsLowerBound && a.FirstGapWord == b.FirstGapWord;
}

uint64_t PageBytes() {
    const long bytes = sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 4096;
}

} // namespace

TLogFlusher::TLogFlusher(int logDescriptor, std::string logName, std::chrono::nanoseconds period,
                         TRunProgress& progress, TRunCounters& counters)
    : FDescriptor(logDescriptor), FLogName(std::move(logName)),
      FPeriod(period.count() == 0 ? period
                                  : std::clamp<std::chrono::nanoseconds>(
                                        period, ShortestFlushPeriod, LongestFlushPeriod)),
      FPageBytes(PageBytes()), FProgress(progress), FCounters(counters) {}

TLogFlusher::~TLogFlusher() {
    Finish();
    TerminateAndWait();
    if (FDescriptor >= 0)
        close(FDescriptor);
}

void TLogFlusher::SetJournal(std::unique_ptr<TRunJournalFile> journal) {
    std::lock_guard lock(FJournalMutex);
    FJournal = std::move(journal);
}

void TLogFlusher::Finish() {
    if (FFinished)
        return;
    FFinished = true;
    FClosing.store(true, std::memory_order_release);
    FProgress.Wake();
    WaitFor();
}

void TLogFlusher::RemoveJournal() {
    std::lock_guard lock(FJournalMutex);
    if (FJournal)
        FJournal->Remove();
    FJournal.reset();
}

void TLogFlusher::Execute() {
    // Open: at normal priority; the flush waits for the device, which no run thread may do.
    platform::SetCurrentThreadName("adlog-flush");
    // Writeback is started several times a period, so that the durable flush finds little left
    // to write and the device sees a steady stream rather than a burst once a period.
    const auto slice = std::clamp<std::chrono::nanoseconds>(
        FPeriod / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    using TClock = std::chrono::steady_clock;
    if (FPeriod.count() == 0) {
        while (!FClosing.load(std::memory_order_acquire))
            FProgress.WaitForNews(std::chrono::seconds(1));
        Look(true);
        return;
    }
    auto nextDurable = TClock::now() + FPeriod;
    // Loop: a look each slice, a durable flush each period; the last one once the writer ended.
    for (;;) {
        const auto untilDurable = std::max<TClock::duration>(nextDurable - TClock::now(), {});
        // Woken for a marker or for the end; a marker is flushed at once.
        const bool woken =
            FProgress.WaitForNews(std::min<std::chrono::nanoseconds>(slice, untilDurable));
        const bool closing = FClosing.load(std::memory_order_acquire);
        const auto lookStart = TClock::now();
        const bool durable = woken || closing || lookStart >= nextDurable;
        Look(durable);
        if (closing)
            break;
        // Counted from the figures this flush read, so no block waits longer than a period.
        if (durable)
            nextDurable = lookStart + FPeriod;
    }
}

std::string TLogFlusher::WhatBefellTheLog(uint64_t written) const {
    struct stat mine {};
    struct stat named {};
    if (fstat(FDescriptor, &mine) != 0)
        return {};
    const char* what = nullptr;
    if (mine.st_nlink == 0 || lstat(FLogName.c_str(), &named) != 0)
        what = "removed";
    else if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
        what = "replaced";
    else if (static_cast<uint64_t>(mine.st_size) < written)
        what = "cut short";
    // Cut and written on at the writer's offset, the file grows back over a hole where the
    // log's start was: what the last flush made durable must have no hole in it.
    else if (FDurable && FDurable->Bytes > 0 &&
             static_cast<uint64_t>(lseek(FDescriptor, 0, SEEK_HOLE)) < FDurable->Bytes)
        what = "cut short";
    if (!what)
        return {};
    return "The log " + FLogName + " was " + what + " by another program. Logging stopped.";
}

void TLogFlusher::Look(bool durable) {
    const TRunProgress::TView view = FProgress.Read(FMarkersJournaled, FPiecesJournaled);
    const uint64_t written = view.Written.Bytes;
    // Another program may remove, replace or cut the log under the run; the run must not go
    // on writing into a file nobody will find as if all were well.
    if (FFailure.empty()) {
        if (std::string befell = WhatBefellTheLog(written); !befell.empty()) {
            FFailure = std::move(befell);
            FCounters.WriteFailed.store(true, std::memory_order_relaxed);
            platform::PostStatusText(FWindow, FFailure);
            return;
        }
    }
    // Whole pages only: the writer appends to the last, part-filled page, and would wait for
    // its write to the device if it were under writeback (the durable flush takes it).
    const uint64_t bytes = written / FPageBytes * FPageBytes;
    // A failure here shows in the durable flush, which waits for the same pages.
    if (bytes > FWritebackStarted) {
        StartWriteback(FDescriptor, FWritebackStarted, bytes - FWritebackStarted, FLogName);
        FWritebackStarted = bytes;
    }
    if (!durable || !FFailure.empty())
        return;
    if (const int error = DataSync(FDescriptor, FLogName); error != 0) {
        // The kernel may have dropped the pages it could not write: nothing after this is
        // known to be on the disk, and the run must not go on as if it were.
        FFailure =
            "Cannot make file " + FLogName + " durable: " + ErrorText(error) + ". Logging stopped.";
        FCounters.WriteFailed.store(true, std::memory_order_relaxed);
        platform::PostStatusText(FWindow, FFailure);
        return;
    }
    const bool firstFlush = !FDurable;
    const bool changed = firstFlush || !SameFigures(*FDurable, view.Written);
    FDurable = view.Written;
    FDurableTime = platform::GetLocalTime();
    if (firstFlush) {
        // The log's name must survive a power cut as well as its bytes.
        SyncFolderOf(FLogName);
    }
    std::lock_guard lock(FJournalMutex);
    const bool shaNew = view.Sha256 && !FShaJournaled;
    if (!FJournal || FJournalFailed ||
        !(changed || !view.NewMarkers.empty() || !view.NewPieces.empty() || shaNew))
        return;
    const int error = FJournal->Append(
        RunJournalEntryLine(view.Written, FDurableTime, view.NewMarkers, view.NewPieces,
                            shaNew ? view.Sha256 : std::optional<std::string>()));
    if (error != 0) {
        // The log itself is still written and flushed; only what the journal adds is at risk.
        FJournalFailed = true;
        platform::PostStatusText(FWindow, "Cannot write run journal " + FJournal->Path() + ": " +
                                              ErrorText(error) + ".");
        return;
    }
    FMarkersJournaled += view.NewMarkers.size();
    FPiecesJournaled += view.NewPieces.size();
    FProgress.MarkDurable(FMarkersJournaled);
    FShaJournaled = FShaJournaled || shaNew;
}

} // namespace logging
