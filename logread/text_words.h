#pragma once
// The words behind a text log, for a reader that takes a raw log's words (the HDF5 export). A
// Single-sample CSV keeps every word whole. An All-channels CSV keeps each valid word's channel
// and counts and each invalid word's low 31 bits; the order of a row's values in the stream
// follows from the board's channel order, continued from the words before the row (the gap
// rule's resume position after a gap), and its gain bits are lost (0 here). The words come in
// the order of the log, so that word positions (the record's markers), sweeps and gaps count as
// in the raw log of the same run. Qt-free; one object belongs to one thread.

#include "board/gap_tally.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logread {

struct TTextWordTotals {
    uint64_t Lines = 0;         // data lines taken (the header not counted)
    uint64_t BadLines = 0;      // lines without the format's shape, left out
    uint64_t FirstBadLine = 0;  // the first of them (1 = the header)
    uint64_t TrailingBytes = 0; // a last line cut off before its end, left out
};

class TTextWords {
public:
    // Whether a log of `format` (logging::TLogFormat) can be read so: the Single-sample and the
    // All-channels CSV. (The clear text keeps no gap's count of lost samples.)
    static bool Reads(uint8_t format);

    // `format` one that Reads; `channels` the run's, even, 2 to 16 (std::invalid_argument
    // otherwise).
    TTextWords(uint8_t format, uint32_t channels);

    // Takes the next `bytes` of the log from its start, the header line first, in pieces of any
    // size; appends the words of each line ended in it to `words`, 4 little-endian bytes each.
    void Feed(std::string_view bytes, std::vector<uint8_t>& words);
    // The log has ended: a last line without its end is left out (TrailingBytes).
    void Finish();

    const TTextWordTotals& Totals() const { return FTotals; }

private:
    void Line(std::string_view line, std::vector<uint8_t>& words);
    void Put(uint32_t word, std::vector<uint8_t>& words);

    uint8_t FFormat;
    uint32_t FChannels;
    // The places of a sweep that a stretch of `length` words from place `first` covers, one
    // bit each: FStretch[first][length].
    std::array<std::array<uint16_t, 17>, 16> FStretch{};
    board::TGapTally FTally; // where in the board's stream the next word lies
    std::string FPartial;
    uint64_t FLineNumber = 0;
    TTextWordTotals FTotals;
};

} // namespace logread
