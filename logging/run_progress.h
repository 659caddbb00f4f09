#pragma once
// What a run's flusher makes durable beside the log: the writer's figures as each block reaches
// the file, the log's checksums as pieces close, and the markers the user sets. Owned by whoever
// starts the run and outlives its threads, which get a pointer (as with TRunCounters).

#include "logging/run_record.h"
#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace logging {

// The log's figures at one moment, all from the same block's end.
struct TWrittenFigures {
    uint64_t Bytes = 0; // the log's size, header included
    uint64_t Words = 0;
    uint64_t Buffers = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
    uint64_t LostWords = 0;
    bool LostWordsLowerBound = false;
    std::optional<uint64_t> FirstGapWord;
};

// Every member may be called from any thread; each takes a priority-inheriting lock for a copy
// (the writer runs at a real-time priority, the flusher and the main thread do not).
class TRunProgress {
public:
    TRunProgress();

    // Writer thread, after each block is in the file: the figures, and the pieces closed so far
    // (only those not yet published are copied). Allocates when a piece closes.
    void PublishWritten(const TWrittenFigures& figures, const std::vector<std::string>& pieces);
    // Writer thread, once it has written its last block: the whole log's SHA-256 and the size
    // of the pieces.
    void PublishFinished(std::string sha256, uint64_t pieceBytes);

    // Main thread: a marker to be made durable at once; wakes the flusher.
    void AddMarker(const TRunMarker& marker);
    // Any thread; never blocks. How many of the markers, in the order added, are on the disk
    // (in the journal, or in the final record).
    std::size_t MarkersDurable() const { return FMarkersDurable.load(std::memory_order_acquire); }
    // The flusher (or the final record's writer): the first `count` markers are on the disk.
    void MarkDurable(std::size_t count);

    // The flusher: waits up to `timeout` for a marker or a Wake; true when woken.
    bool WaitForNews(std::chrono::nanoseconds timeout) { return FNews.WaitFor(timeout); }
    // Any thread; never blocks.
    void Wake() { FNews.Set(); }

    // What has been published since a reader saw `markersSeen` markers and `piecesSeen` pieces.
    struct TView {
        TWrittenFigures Written;
        std::vector<TRunMarker> NewMarkers;
        std::vector<std::string> NewPieces;
        std::optional<std::string> Sha256; // once the writer has finished
    };
    TView Read(std::size_t markersSeen, std::size_t piecesSeen) const;

    // Everything, for the final record: the figures, every piece, the whole SHA-256 (none when
    // the writer never finished) and every marker.
    TWrittenFigures Written() const;
    std::vector<std::string> Pieces() const;
    std::optional<std::string> Sha256() const;
    uint64_t PieceBytes() const; // 0 until the writer has finished
    std::vector<TRunMarker> Markers() const;

private:
    mutable std::mutex FMutex;
    TWrittenFigures FWritten;
    std::vector<std::string> FPieces;
    std::optional<std::string> FSha256;
    uint64_t FPieceBytes = 0;
    std::vector<TRunMarker> FMarkers;
    std::atomic<std::size_t> FMarkersDurable{0};
    platform::TEvent FNews{false, false}; // auto-reset
};

} // namespace logging
