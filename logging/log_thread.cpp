#include "logging/log_thread.h"
#include "board/gap_tally.h"

#include "logging/log_format.h"
#include "platform/convert.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include <unistd.h>

namespace logging {

namespace {

using board::TGapTally;

// Seconds with three decimals, whatever the user's locale.
std::string SecondsText(double seconds) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
    return std::string(text, result.ptr);
}

std::string Counted(uint64_t count, const char* one, const char* many) {
    return platform::UIntToStr(count) + " " + (count == 1 ? one : many);
}

std::string FirstGapLine(const TGapTally& tally, double wordsPerSecond) {
    std::string line =
        "Samples lost: " + Counted(tally.FirstGapLost, "word", "words") + " in a gap";
    if (wordsPerSecond > 0)
        line += " at " + SecondsText(static_cast<double>(tally.FirstGapStart) / wordsPerSecond) +
                " s into the run";
    return line + ".";
}

void PublishGaps(const TGapTally& tally, TRunCounters& counters) {
    counters.InvalidWords.store(tally.InvalidWords, std::memory_order_relaxed);
    counters.Gaps.store(tally.Gaps, std::memory_order_relaxed);
    counters.LostWords.store(tally.LostWords, std::memory_order_relaxed);
    counters.LostWordsLowerBound.store(tally.LostWordsLowerBound, std::memory_order_relaxed);
    if (tally.Gaps != 0)
        counters.FirstGapWord.store(static_cast<int64_t>(tally.FirstGapStart),
                                    std::memory_order_relaxed);
}

std::string TotalsLine(const TGapTally& tally) {
    return "Samples lost in this run: " + Counted(tally.LostWords, "word", "words") + " in " +
           Counted(tally.Gaps, "gap.", "gaps.");
}

} // namespace

std::chrono::nanoseconds WriterPollPeriod(uint32_t bufferBytes, double wordsPerSecond) {
    constexpr std::chrono::nanoseconds Shortest = std::chrono::milliseconds(1);
    constexpr std::chrono::nanoseconds Longest = std::chrono::seconds(1);
    if (!(wordsPerSecond > 0) || !std::isfinite(wordsPerSecond))
        return std::chrono::milliseconds(10);
    const double seconds = bufferBytes / (sizeof(uint32_t) * wordsPerSecond);
    const double nanoseconds = std::clamp(seconds * 1e9, static_cast<double>(Shortest.count()),
                                          static_cast<double>(Longest.count()));
    return std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

TLogThread::TLogThread(const TWriterSettings& settings, TLocalTimeSource localTime,
                       std::size_t queueCapacity, int32_t haltDepth)
    : FChecksum(settings.PieceBytes),
      FCapacity(std::clamp<std::size_t>(queueCapacity, 1, QueueCapacity)),
      FHaltDepth(std::max<int32_t>(haltDepth, 1)), FSlots(new platform::TDMABuffer[FCapacity]),
      FSettings(settings), FLocalTime(std::move(localTime)) {}

TLogThread::~TLogThread() {
    Finish();
    if (FJournalDescriptor >= 0)
        close(FJournalDescriptor);
    if (FRecordDescriptor >= 0)
        close(FRecordDescriptor);
}

void TLogThread::Finish() {
    if (FFinished)
        return;
    FFinished = true;
    // Wakes the writer once more after the last queued buffer; the pop that finds the queue
    // empty after this ends the writer.
    FClosing.store(true, std::memory_order_release);
    FClosingEvent.Set();
    TerminateAndWait();
    // Buffers an early end of the writer left queued go back where they came from.
    platform::TDMABuffer left;
    while (TryPop(left))
        left.reset();
    FStream.reset();
}

namespace {

std::vector<std::string> RecordAndJournalNames(const std::string& logName) {
    return {RunRecordName(logName), RunJournalName(logName)};
}

} // namespace

void TLogThread::OpenLog(const std::string& title, bool withRecord) {
    IgnoreFileSizeSignal();
    FOpenTime = FLocalTime();
    if (FSettings.LogFormat == lfNone) {
        FStream.reset();
        return;
    }
    std::vector<int> companions;
    FStream = TLogFile::Create(LogTimeStamp(FOpenTime) + title, LogFileSuffix(FSettings.LogFormat),
                               withRecord ? RecordAndJournalNames : nullptr, &companions);
    if (companions.size() == 2) {
        FRecordDescriptor = companions[0];
        FJournalDescriptor = companions[1];
    }
    FFileName = FStream->Name();
    FLogLock = FStream->KeepLock();
    const std::string_view header = LogHeaderLine(FSettings.LogFormat);
    if (!header.empty() && FStream->Write(header.data(), header.size()) != 0)
        throw ELogError("Stream write error");
    FCounters->BytesWritten.store(header.size(), std::memory_order_relaxed);
    Published(header.data(), header.size(), board::TGapTally());
    FFlusher = std::make_unique<TLogFlusher>(FStream->DuplicateDescriptor(), FFileName,
                                             FSettings.FlushPeriod, *FProgress, *FCounters);
    FFlusher->FWindow = FWindow;
    FFlusher->Resume();
}

void TLogThread::Published(const void* data, std::size_t size, const board::TGapTally& tally) {
    FChecksum.Add(data, size);
    const TRunCounters& counters = *FCounters;
    TWrittenFigures figures;
    figures.Bytes = counters.BytesWritten.load(std::memory_order_relaxed);
    figures.Words = counters.Words.load(std::memory_order_relaxed);
    figures.Buffers = counters.Buffers.load(std::memory_order_relaxed);
    figures.InvalidWords = tally.InvalidWords;
    figures.Gaps = tally.Gaps;
    figures.LostWords = tally.LostWords;
    figures.LostWordsLowerBound = tally.LostWordsLowerBound;
    if (tally.Gaps != 0)
        figures.FirstGapWord = tally.FirstGapStart;
    FProgress->PublishWritten(figures, FChecksum.Pieces());
}

void TLogThread::SetRunRecord(std::unique_ptr<TRunRecordFile> file, std::string text) {
    if (FRecordDescriptor >= 0) {
        // Readers see the first text at once; the record's thread makes it durable, through a
        // temporary renamed over this file. A reader that came in the moment between the two
        // creations found an empty record, as after a crash there.
        std::size_t written = 0;
        int error = 0;
        while (written < text.size() && error == 0) {
            const ssize_t result =
                write(FRecordDescriptor, text.data() + written, text.size() - written);
            if (result > 0)
                written += static_cast<std::size_t>(result);
            else if (result == 0)
                error = ENOSPC;
            else if (errno != EINTR)
                error = errno;
        }
        close(std::exchange(FRecordDescriptor, -1));
        // A run that cannot say what it is must not start: its log would be nobody's.
        if (error != 0)
            throw ELogError("Cannot write run record " + RunRecordName(FFileName),
                            FileErrorReason(error));
    }
    if (FFlusher) {
        const std::string journalName = RunJournalName(FFileName);
        const std::string header = RunJournalHeaderLine(
            FFileName, std::chrono::duration<double>(FFlusher->Period()).count(),
            FChecksum.PieceBytes());
        int error = 0;
        // Its first line is made durable by the flusher's first flush, not here.
        std::unique_ptr<TRunJournalFile> journal =
            FJournalDescriptor >= 0 ? TRunJournalFile::Adopt(std::exchange(FJournalDescriptor, -1),
                                                             journalName, header, error)
                                    : TRunJournalFile::Create(journalName, header, error);
        if (!journal)
            throw ELogError("Cannot create file " + journalName, FileErrorReason(error));
        FFlusher->SetJournal(std::move(journal));
    }
    FRecordThread = std::make_unique<TRunRecordThread>(std::move(file), std::move(text));
    FRecordThread->FWindow = FWindow;
    FRecordThread->Resume();
}

bool TLogThread::PushBuffer(platform::TDMABuffer buffer) {
    if (!buffer)
        return true;
    const std::size_t tail = FTail.load(std::memory_order_relaxed);
    if (tail - FHead.load(std::memory_order_acquire) >= FCapacity)
        return false;
    FSlots[tail % FCapacity] = std::move(buffer);
    const int32_t depth = FDepth.fetch_add(1, std::memory_order_relaxed) + 1;
    // Posted before the buffer is published, so the writer's depth for it always comes after.
    // A pop of an earlier buffer racing this push may post its n - 1 before this n: the window
    // then shows one too many until the writer takes this buffer, never a lasting wrong depth.
    platform::PostQueueDepth(FWindow, depth);
    FTail.store(tail + 1, std::memory_order_release);
    FHaltReached = FHaltReached || depth >= FHaltDepth;
    return true;
}

bool TLogThread::TryPop(platform::TDMABuffer& buffer) {
    const std::size_t head = FHead.load(std::memory_order_relaxed);
    if (head == FTail.load(std::memory_order_acquire))
        return false;
    buffer = std::move(FSlots[head % FCapacity]);
    FHead.store(head + 1, std::memory_order_release);
    return true;
}

platform::TDMABuffer TLogThread::PopBuffer() {
    platform::TDMABuffer buffer;
    while (!TryPop(buffer)) {
        // Read before the look: once closing, every push is already visible to it.
        const bool closing = FClosing.load(std::memory_order_acquire);
        if (TryPop(buffer))
            break;
        if (closing)
            return buffer; // empty: the destructor's release after the last push
        // Nobody wakes the writer for a push: it looks again after a buffer's time, or at once
        // when Finish sets the event.
        FClosingEvent.WaitFor(FSettings.PollPeriod);
    }
    const int32_t depth = FDepth.fetch_sub(1, std::memory_order_relaxed) - 1;
    platform::PostQueueDepth(FWindow, depth);
    return buffer;
}

void TLogThread::Execute() {
    // Open: a writer that ordinary programs starve for half a second ends the run at the
    // halt, so it asks for a real-time priority below the acquisition thread's. The conversion
    // state carries across all buffers of the run and lives exactly as long as the writer, out
    // of reach of any other thread.
    platform::SetCurrentThreadName("adlog-writer");
    platform::SetCurrentThreadPriority(platform::TThreadPriority::Writer);
    const uint8_t logFormat = FSettings.LogFormat;
    TLogConverter converter(logFormat);
    TOutputBlock block;
    TGapTally tally;
    bool firstGapReported = false;
    TRunCounters& counters = *FCounters;

    // Loop: one buffer at a time, in push order, each written as one block.
    while (platform::TDMABuffer buffer = PopBuffer()) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        const std::size_t words = buffer.size() / sizeof(uint32_t);
        if (logFormat <= lfClearAllText)
            tally.Count(static_cast<const uint8_t*>(buffer.data()), words);
        const bool firstGapClosed = !firstGapReported && tally.FirstGapClosed();
        firstGapReported = firstGapReported || firstGapClosed;
        switch (logFormat) {
        case lfNone:
            break;
        case lfRaw:
            // Buffers are DMADataSize bytes; write them as they stand, without a copy.
            bytes = buffer.data();
            size = buffer.size();
            break;
        case lfSingleCsv:
        case lfAllCsv:
        case lfClearAllText:
            converter.ConvertBuffer(buffer.data(), buffer.size(), block);
            buffer.reset();
            bytes = block.data();
            size = block.size();
            break;
        default:
            // Later pushes stay queued; the destructor frees them.
            FWriteFailure = "Invalid log format #" + platform::UIntToStr(logFormat) + ".";
            platform::PostStatusText(FWindow, FWriteFailure);
            FinishChecksum();
            return;
        }
        if (size != 0 && !WriteBlock(bytes, size)) {
            // The file ends with the last whole block, which is what the checksums cover.
            FinishChecksum();
            return;
        }
        // Published once the block is in the file, so the figures always describe the log.
        PublishGaps(tally, counters);
        counters.Buffers.fetch_add(1, std::memory_order_relaxed);
        counters.Words.fetch_add(words, std::memory_order_relaxed);
        counters.BytesWritten.fetch_add(size, std::memory_order_relaxed);
        if (logFormat != lfNone)
            Published(bytes, size, tally);
        if (firstGapClosed)
            platform::PostStatusText(FWindow, FirstGapLine(tally, FSettings.WordsPerSecond));
    }
    // Drain and close: the pop that found the queue empty came from the destructor's extra
    // release after every queued buffer was written; the destructor closes the file.
    // Report: a gap at the very end closes with the stream; a run without gaps says nothing.
    tally.Finish();
    const bool firstGapClosed = !firstGapReported && tally.FirstGapClosed();
    PublishGaps(tally, counters);
    if (logFormat != lfNone)
        Published(nullptr, 0, tally);
    FinishChecksum();
    if (firstGapClosed)
        platform::PostStatusText(FWindow, FirstGapLine(tally, FSettings.WordsPerSecond));
    if (tally.Gaps != 0)
        platform::PostStatusText(FWindow, TotalsLine(tally));
}

void TLogThread::FinishChecksum() {
    if (!FStream)
        return;
    std::string sha256 = FChecksum.Finish();
    FProgress->PublishWritten(FProgress->Written(), FChecksum.Pieces());
    FProgress->PublishFinished(std::move(sha256), FChecksum.PieceBytes());
}

bool TLogThread::WriteBlock(const void* data, std::size_t size) {
    const int error = FStream->Write(data, size);
    if (error == 0)
        return true;
    FCounters->WriteFailed.store(true, std::memory_order_relaxed);
    // Without this line the user would only see the queue grow until the run is halted, as if
    // the disk were merely slow.
    FWriteFailure =
        "Cannot write file " + FStream->Name() + ": " + ErrorText(error) + ". Logging stopped.";
    platform::PostStatusText(FWindow, FWriteFailure);
    return false;
}

} // namespace logging
