#pragma once
// Where a marker made while the run recorded lies for a reader of its log.
//
// The writer records a marker as the words it had written when the marker was made (valid
// words and the invalid words of gaps alike): the marker lies before the log's word with that
// index. A reader's position is another one. On the run's time axis a marker lies after the
// valid words before it and after the samples the gaps before it lost (counted by the gap rule,
// board::TGapTally, as the run record counts them), so neither the gap's marker words nor the
// lost samples can be taken from the word index alone. Qt-free; one placer belongs to one
// thread.

#include "board/gap_tally.h"
#include "logread/log_settings.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace logread {

struct TMarkerPlace {
    uint64_t Word = 0;   // as recorded: the log's words before it
    uint64_t Sample = 0; // the board's samples before it: valid words and the samples lost in
                         // the gaps before it
    uint64_t Sweep = 0;  // Sample / channels: its place on the time axis, in sweeps
    uint64_t Row = 0;    // the log's complete sweeps before it: the row of an export of whole
                         // sweeps that it lies before
    bool InLog = false;  // the log reaches it (false: it lies past the log's end)
};

// Where a marker recorded at `word` lies when `tally` has counted the log's first `word` words
// (the tally of a reader that took just that many), of which `rows` complete sweeps.
TMarkerPlace PlaceMarker(uint64_t word, const board::TGapTally& tally, uint64_t rows,
                         uint32_t channels);

// Places markers while a reader takes a log's words in order. The reader asks NextWord before
// each word (or run of words that it takes at once, up to that word) and calls Place when it
// has taken exactly that many.
class TMarkerPlacer {
public:
    // `words`: the markers' recorded positions, in any order; `channels` 2 to 16.
    TMarkerPlacer(std::span<const uint64_t> words, uint32_t channels);
    // A run's markers (TLogSettings::Markers), placed in its order.
    TMarkerPlacer(const std::vector<TLogMarker>& markers, uint32_t channels);

    // The recorded position of the next marker to place; the largest value when none is left.
    uint64_t NextWord() const {
        return FNext < FOrder.size() ? FPlaces[FOrder[FNext]].Word
                                     : std::numeric_limits<uint64_t>::max();
    }
    // The reader has taken `words` words, counted by `tally`, of which `rows` complete sweeps:
    // places every marker recorded at or before `words`.
    void Place(uint64_t words, const board::TGapTally& tally, uint64_t rows);
    // The log has ended after `words` words: places the rest (past its end at its end).
    void Finish(uint64_t words, const board::TGapTally& tally, uint64_t rows);

    // In the order the markers were given.
    const std::vector<TMarkerPlace>& Places() const { return FPlaces; }

private:
    std::vector<TMarkerPlace> FPlaces;
    std::vector<std::size_t> FOrder; // indices into FPlaces by recorded position
    std::size_t FNext = 0;
    uint32_t FChannels;
};

} // namespace logread
