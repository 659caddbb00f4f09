/*
 * Turns recorded word positions into places on the time axis while a reader advances through the
 * log. Positions are visited through a sorted index list, and one cursor moves only forward, so
 * word counts passed in must not decrease. Finish comes last and settles what remains.
 */
#include "logread/marker_place.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace logread {

TMarkerPlacer::TMarkerPlacer(std::span<const uint64_t> words, uint32_t channels)
    : FChannels(channels) {
    if (!board::ValidChannelCount(channels))
        throw std::invalid_argument("channel count " + std::to_string(channels) +
                                    ": it must be even, 2 to 16");
    for (const uint64_t word : words)
        FPlaces.push_back(TMarkerPlace{word});
    FOrder.resize(FPlaces.size());
    std::iota(FOrder.begin(), FOrder.end(), std::size_t{0});
    // Sorting indices leaves FPlaces in the caller's order.
    std::stable_sort(FOrder.begin(), FOrder.end(), [this](std::size_t a, std::size_t b) {
        return FPlaces[a].Word < FPlaces[b].Word;
    });
}

namespace {

std::vector<uint64_t> RecordedWords(const std::vector<TLogMarker>& markers) {
    std::vector<uint64_t> words;
    for (const TLogMarker& marker : markers)
        words.push_back(marker.Position);
    return words;
}

} // namespace

// The temporary vector lives until the delegated constructor has copied its words; no span is
// kept.
TMarkerPlacer::TMarkerPlacer(const std::vector<TLogMarker>& markers, uint32_t channels)
    : TMarkerPlacer(RecordedWords(markers), channels) {}

TMarkerPlace PlaceMarker(uint64_t word, const board::TGapTally& tally, uint64_t rows,
                         uint32_t channels) {
    // Inside a gap, the marker comes after the samples lost in the invalid words before it.
    const uint64_t sample = tally.ValidWords + tally.LostWordsSoFar();
    // With 10 valid words, 7 lost and 4 channels, sample 17 lies in sweep 4, as the division
    // rounds down.
    return TMarkerPlace{word, sample, sample / channels, rows, true};
}

void TMarkerPlacer::Place(uint64_t words, const board::TGapTally& tally, uint64_t rows) {
    for (; FNext < FOrder.size() && FPlaces[FOrder[FNext]].Word <= words; ++FNext) {
        TMarkerPlace& place = FPlaces[FOrder[FNext]];
        place = PlaceMarker(place.Word, tally, rows, FChannels);
    }
}

void TMarkerPlacer::Finish(uint64_t words, const board::TGapTally& tally, uint64_t rows) {
    Place(words, tally, rows);
    // Place sets InLog on all it handles, so the cursor is saved first to clear the flag for
    // markers beyond the end; one exactly at `words` keeps it.
    const std::size_t past = FNext;
    Place(std::numeric_limits<uint64_t>::max(), tally, rows);
    for (std::size_t index = past; index < FOrder.size(); ++index)
        FPlaces[FOrder[index]].InLog = false;
}

} // namespace logread
