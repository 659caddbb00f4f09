#pragma once
// A streaming pass over a raw log's words: sweeps (one value of every channel, in stream
// order), invalid words and the gaps they form, and the stretches that break the board's
// channel order. Sweeps run on across the logger's buffer boundaries; only invalid words, or a
// word of the wrong channel, break them. Qt-free; one scanner belongs to one thread.

#include "board/gap_tally.h"
#include "logread/marker_place.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logread {

// The channel numbers of a sweep's values in stream order for `channels` (2 to 16, even):
// even positions carry the first half (0, 1, ...), odd ones the second (8, 9, ...), so
// 2 channels give {0, 8} and 14 give {0, 8, 1, 9, ..., 6, 14}.
std::vector<uint32_t> StreamChannels(uint32_t channels);
// The channel numbers of a log of `channels` in ascending order, as a table of its sweeps holds
// them (board::ChannelAtColumn): 2 channels give {0, 8}, 6 give {0, 1, 2, 8, 9, 10}.
std::vector<uint32_t> ColumnChannels(uint32_t channels);

// One run of invalid words (a run that spans buffers is one gap).
struct TRawGap {
    uint64_t Sweep = 0;   // index of the first complete sweep after it
    uint64_t Word = 0;    // position of its first invalid word in the log, in words
    uint64_t Invalid = 0; // invalid words in the run
    // Samples lost there: the board marks a gap in each half of the stream with the count it
    // lost, so a counted marker stands for half its count; one without a count for one word.
    uint64_t Lost = 0;
    // The board's sample position where the stream resumes after it: the valid words before it
    // and the words lost up to and in it (board::TGapTally::LastGapResume).
    uint64_t Resume = 0;
};

// A stretch of words that breaks the board's channel order, as words a file system zeroed or
// another program wrote leave it. The board's stream follows the channel order from the log's
// first word (channel 0) on, a gap aside: after its invalid words the stream may resume at any
// place of a sweep. A stretch is the words between two whole sweeps where, without a gap to
// explain it, a word is not the channel that follows the one before it.
struct TRawDamage {
    uint64_t Sweep = 0;     // index of the first complete sweep after it
    uint64_t Word = 0;      // its first word's position in the log, in words
    uint64_t Words = 0;     // its length in words
    uint64_t ZeroWords = 0; // words of it that are 0 (all of them in a zeroed stretch)
};

struct TRawTotals {
    uint64_t Words = 0;               // whole 32-bit words
    uint64_t InvalidWords = 0;        // words with bit 31 set
    uint64_t Gaps = 0;                // runs of invalid words
    uint64_t LostWords = 0;           // samples lost in those gaps (TRawGap::Lost)
    bool LostWordsLowerBound = false; // a marker without a count: LostWords is a lower bound
    uint64_t Sweeps = 0;              // complete sweeps
    uint64_t IncompleteSweeps = 0;    // runs of valid words that did not make a whole sweep
    uint64_t TrailingBytes = 0;       // bytes after the last whole word (0 to 3)
    uint64_t DamagedStretches = 0;    // stretches out of the channel order (TRawDamage)
    uint64_t DamagedWords = 0;        // the words in them
};

// The order of a sweep's values in what the scanner writes.
enum class TSweepOrder : uint8_t {
    Stream,        // as the board sends them (StreamChannels)
    ChannelNumber, // ascending channel number, as a table's columns
};

class TRawScanner {
public:
    // `channels` must be even, 2 to 16 (std::invalid_argument otherwise).
    explicit TRawScanner(uint32_t channels, TSweepOrder order = TSweepOrder::Stream);

    // Scans the next `size` bytes of the log (any size: a word split between calls is joined).
    // Appends the counts of each completed sweep to `sweeps` (`channels` values each; none
    // when `sweeps` is null) and each gap that has ended to `gaps`.
    void Feed(const uint8_t* data, std::size_t size, std::vector<int16_t>* sweeps,
              std::vector<TRawGap>& gaps);
    // The same into the caller's buffer, which has room for MaxSweeps(size) sweeps (null for
    // none): returns the sweeps written. No allocation but `gaps`'s growth.
    std::size_t FeedInto(const uint8_t* data, std::size_t size, int16_t* sweeps,
                         std::vector<TRawGap>& gaps);
    // The most sweeps that one feed of `size` bytes can complete.
    std::size_t MaxSweeps(std::size_t size) const { return size / 4 / FChannels + 1; }
    // The log has ended: closes a gap or an incomplete sweep still open.
    void Finish(std::vector<TRawGap>& gaps);

    const TRawTotals& Totals() const { return FTotals; }
    uint32_t Channels() const { return FChannels; }
    // Places the run's markers as the words go by (not owned; null for none). Before Feed.
    void PlaceMarkers(TMarkerPlacer* placer) { FPlacer = placer; }
    // Keeps the first `count` damaged stretches (Damage); the totals count them all. Before
    // Feed: the room is made here, so the feeds allocate nothing for them.
    void KeepDamage(std::size_t count);
    // The damaged stretches kept, in the log's order; one still open is added by Finish.
    const std::vector<TRawDamage>& Damage() const { return FDamage; }

private:
    // Takes whole sweeps of valid words in order from `data` while they last, at most
    // `sweeps`; writes their values to `out` unless null. Returns the sweeps taken.
    using TTakeSweeps = std::size_t (*)(const uint8_t* data, std::size_t sweeps, int16_t* out);

    void Word(uint32_t word, std::vector<TRawGap>& gaps);
    void DropPartial();
    // The words since the last whole sweep end before word `end`, `zeros` of them 0: a
    // damaged stretch when one of them broke the channel order.
    void EndStretch(uint64_t end, uint64_t zeros);

    uint32_t FChannels;
    uint32_t FExpected[16]; // channel number at each place of a sweep
    uint32_t FSlot[16];     // where the value of each place goes in a written sweep
    int16_t FSweep[16];     // the sweep being gathered, in written order
    TTakeSweeps FTake;
    int16_t* FOut = nullptr; // where the next completed sweep goes during FeedInto
    uint32_t FFilled = 0;    // values gathered for it
    bool FStrays = false;    // valid words since the last break that belong to no sweep
    void CloseGap(std::vector<TRawGap>& gaps);
    void Publish();

    void PlaceDue() {
        if (FPlacer && FPlacer->NextWord() <= FTotals.Words)
            FPlacer->Place(FTotals.Words, FTally, FTotals.Sweeps);
    }

    board::TGapTally FTally; // the writer's rule
    TMarkerPlacer* FPlacer = nullptr;
    TRawGap FGap;
    // The place in a sweep of the valid word before, whose next place the next word must be;
    // AnyPlace after an invalid word or a word of none of the log's channels. The log starts
    // as if a sweep had just ended.
    static constexpr int32_t AnyPlace = -1;
    int32_t FPlaceBefore;
    uint64_t FSweepEnd = 0;     // the word after the last whole sweep
    bool FOutOfOrder = false;   // a word since then broke the channel order
    uint64_t FZeros = 0;        // 0 words since then
    uint32_t FPartialZeros = 0; // 0 words among the FFilled of the sweep being gathered
    std::size_t FDamageKept = 0;
    std::vector<TRawDamage> FDamage;
    uint8_t FCarry[4];
    std::size_t FCarryBytes = 0;
    TRawTotals FTotals;
};

// Lines `First` to `Last` of a text log (1 = the header).
struct TLineRange {
    uint64_t First = 0;
    uint64_t Last = 0;
};

// What a text log tells about the words of its run, counted line by line.
struct TTextTotals {
    uint64_t Words = 0;        // sample lines, or for the All-channels CSV filled cells
    uint64_t InvalidWords = 0; // INVALID rows / lines of invalid words
    uint64_t Gaps = 0;
    // Samples lost in the gaps (TRawGap::Lost): the CSVs keep a marker's count; the clear
    // text counts each invalid word as one, a lower bound.
    uint64_t LostWords = 0;
    bool LostWordsLowerBound = false;
    uint64_t Rows = 0;                    // data rows of an All-channels CSV
    uint64_t BadLines = 0;                // lines that do not have the format's shape
    uint64_t FirstBadLine = 0;            // the first of them (1 = header)
    uint64_t BadLineRuns = 0;             // runs of consecutive bad lines
    std::vector<TLineRange> FirstBadRuns; // the first few of those runs
    uint64_t TrailingBytes = 0;           // a last line cut off before its end (not counted)
    std::vector<uint64_t> FirstGapLines;  // line numbers (1 = header) of the first few gaps
};

// Counts a text log fed in pieces of any size; one object per file. A line longer than
// MaxLineBytes is a bad line, and no more of it is held than that.
class TTextScanner {
public:
    static constexpr std::size_t MaxLineBytes = 64 * 1024;

    // `format`: lfSingleCsv, lfAllCsv or lfClearAllText (logging::TLogFormat). Keeps the lines
    // of the first `gapsKept` gaps and the first `badRunsKept` runs of bad lines.
    TTextScanner(uint8_t format, std::size_t gapsKept, std::size_t badRunsKept = 0);
    void Feed(std::string_view bytes);
    void Finish();
    const TTextTotals& Totals() const { return FTotals; }
    // Places the run's markers as the lines go by (not owned; null for none), their rows
    // counted in All-channels CSV rows. Before Feed.
    void PlaceMarkers(TMarkerPlacer* placer) { FPlacer = placer; }

private:
    void Line(std::string_view line);
    void BadLine();
    void HoldPartial(std::string_view bytes);

    uint8_t FFormat;
    std::size_t FGapsKept;
    std::size_t FBadRunsKept;
    std::string FPartial;       // the line so far, up to one byte past MaxLineBytes
    uint64_t FPartialBytes = 0; // its length
    uint64_t FLineNumber = 0;
    uint64_t FLastBadLine = 0;
    void Publish();

    board::TGapTally FTally; // the writer's rule
    TMarkerPlacer* FPlacer = nullptr;
    TTextTotals FTotals;
};

} // namespace logread
