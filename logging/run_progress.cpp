/*
 * Hands a run's figures, checksum pieces and markers between threads under one mutex. Pieces and
 * markers are only appended, so a reader's counts of those seen tell Read where to resume. The
 * durable marker count is an atomic outside that mutex.
 */
#include "logging/run_progress.h"

#include "platform/priority_mutex.h"

#include <algorithm>

namespace logging {

TRunProgress::TRunProgress() {
    platform::MakePriorityInheriting(FMutex);
}

void TRunProgress::PublishWritten(const TWrittenFigures& figures,
                                  const std::vector<std::string>& pieces) {
    std::lock_guard lock(FMutex);
    FWritten = figures;
    // Needs a caller's list that only grows: with 2 held and 3 passed, index 2 alone is copied.
    for (std::size_t index = FPieces.size(); index < pieces.size(); ++index)
        FPieces.push_back(pieces[index]);
}

void TRunProgress::PublishFinished(std::string sha256, uint64_t pieceBytes) {
    std::lock_guard lock(FMutex);
    FSha256 = std::move(sha256);
    FPieceBytes = pieceBytes;
}

uint64_t TRunProgress::PieceBytes() const {
    std::lock_guard lock(FMutex);
    return FPieceBytes;
}

void TRunProgress::AddMarker(const TRunMarker& marker) {
    {
        std::lock_guard lock(FMutex);
        FMarkers.push_back(marker);
    }
    // Set once the marker is listed and the lock released, so the woken thread can find it without
    // waiting here.
    FNews.Set();
}

void TRunProgress::MarkDurable(std::size_t count) {
    std::size_t durable = FMarkersDurable.load(std::memory_order_relaxed);
    // A failed exchange reloads durable, so the count never falls: after 5, a late 3 changes
    // nothing.
    while (count > durable &&
           !FMarkersDurable.compare_exchange_weak(durable, count, std::memory_order_release))
        ;
}

TRunProgress::TView TRunProgress::Read(std::size_t markersSeen, std::size_t piecesSeen) const {
    TView view;
    std::lock_guard lock(FMutex);
    view.Written = FWritten;
    // 3 seen of 5 gives indexes 3 and 4; the clamp turns a count past the end into an empty list.
    view.NewMarkers.assign(FMarkers.begin() + std::min(markersSeen, FMarkers.size()),
                           FMarkers.end());
    view.NewPieces.assign(FPieces.begin() + std::min(piecesSeen, FPieces.size()), FPieces.end());
    view.Sha256 = FSha256;
    return view;
}

TWrittenFigures TRunProgress::Written() const {
    std::lock_guard lock(FMutex);
    return FWritten;
}

std::vector<std::string> TRunProgress::Pieces() const {
    std::lock_guard lock(FMutex);
    return FPieces;
}

std::optional<std::string> TRunProgress::Sha256() const {
    std::lock_guard lock(FMutex);
    return FSha256;
}

std::vector<TRunMarker> TRunProgress::Markers() const {
    std::lock_guard lock(FMutex);
    return FMarkers;
}

} // namespace logging
