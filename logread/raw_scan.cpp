/*
 * Two streaming scanners turn a log into totals, gap records and marker placements while holding
 * little more than the current sweep or line. The raw scanner joins bytes into 32-bit words, takes
 * whole in-order sweeps in bulk through FTake, and hands the rest to Word, which tracks partial
 * sweeps, gaps and breaks in the channel order one word at a time. The text scanner cuts its input
 * into lines and counts the words each line stands for. Both feed a gap tally whose figures
 * Publish copies into the totals, and both place due markers before counting the word or line at
 * hand. Finish must follow the last feed, because an open gap is settled there.
 */
#include "logread/raw_scan.h"

#include "logging/log_format.h"
#include "logread/log_probe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace logread {

std::vector<uint32_t> StreamChannels(uint32_t channels) {
    std::vector<uint32_t> numbers;
    for (uint32_t place = 0; place < channels; ++place)
        numbers.push_back(board::ChannelAtPlace(place));
    return numbers;
}

std::vector<uint32_t> ColumnChannels(uint32_t channels) {
    std::vector<uint32_t> numbers;
    for (uint32_t column = 0; column < channels; ++column)
        numbers.push_back(board::ChannelAtColumn(column, channels));
    return numbers;
}

namespace {

// Maps a place in the stream to its index in a written sweep. For 6 channels the stream is {0, 8,
// 1, 9, 2, 10} and the columns are {0, 1, 2, 8, 9, 10}, so ChannelNumber order gives {0, 3, 1, 4,
// 2, 5}; Stream order is the identity.
template <uint32_t Channels, TSweepOrder Order> struct TSlots {
    static constexpr std::array<uint32_t, Channels> Make() {
        std::array<uint32_t, Channels> slots{};
        for (uint32_t place = 0; place < Channels; ++place)
            slots[place] =
                Order == TSweepOrder::Stream ? place : board::ColumnOfPlace(place, Channels);
        return slots;
    }
    static constexpr std::array<uint32_t, Channels> Value = Make();
};

// With the count and the order fixed, every place's check bits and slot are constants: the
// compiler checks and moves a sweep with a few vector instructions and one branch.
template <uint32_t Channels, TSweepOrder Order>
std::size_t TakeSweeps(const uint8_t* data, std::size_t sweeps, int16_t* out) {
    constexpr std::array<uint32_t, Channels> slots = TSlots<Channels, Order>::Value;
    for (std::size_t sweep = 0; sweep < sweeps; ++sweep, data += 4 * Channels) {
        uint32_t words[Channels];
        std::memcpy(words, data, sizeof words);
        // Gathers the differing check bits of all the words, so it stays 0 only when every place
        // matches. A single wrong word rejects its whole sweep.
        uint32_t mismatch = 0;
#pragma GCC unroll 16
        for (uint32_t place = 0; place < Channels; ++place)
            mismatch |= (words[place] & board::CHANNEL_CHECK_BITS) ^ board::PlaceCheckBits(place);
        // The test comes before the write, so a rejected sweep leaves nothing in `out`, and the
        // result counts just the sweeps before it.
        if (mismatch != 0)
            return sweep;
        if (out) {
#pragma GCC unroll 16
            for (uint32_t place = 0; place < Channels; ++place)
                out[slots[place]] = board::TSampleWord{words[place]}.Counts();
            out += Channels;
        }
    }
    return sweeps;
}

using TTake = std::size_t (*)(const uint8_t* data, std::size_t sweeps, int16_t* out);

template <TSweepOrder Order> TTake TakeFor(uint32_t channels) {
    switch (channels) {
    case 2:
        return TakeSweeps<2, Order>;
    case 4:
        return TakeSweeps<4, Order>;
    case 6:
        return TakeSweeps<6, Order>;
    case 8:
        return TakeSweeps<8, Order>;
    case 10:
        return TakeSweeps<10, Order>;
    case 12:
        return TakeSweeps<12, Order>;
    case 14:
        return TakeSweeps<14, Order>;
    // Stands for 16: the constructor rejects invalid counts before it gets here.
    default:
        return TakeSweeps<16, Order>;
    }
}

} // namespace

// FPlaceBefore starts at the last place so that the log's first word is due at place 0: with 6
// channels, (5 + 1) % 6 = 0.
TRawScanner::TRawScanner(uint32_t channels, TSweepOrder order)
    : FChannels(channels), FPlaceBefore(static_cast<int32_t>(channels) - 1) {
    // Must come before the loops below, which fill arrays of 16 entries.
    if (!board::ValidChannelCount(channels))
        throw std::invalid_argument("channel count " + std::to_string(channels) +
                                    ": it must be even, 2 to 16");
    const std::vector<uint32_t> numbers = StreamChannels(channels);
    std::copy(numbers.begin(), numbers.end(), FExpected);
    for (uint32_t place = 0; place < channels; ++place)
        FSlot[place] = order == TSweepOrder::Stream ? place : board::ColumnOfPlace(place, channels);
    FTake = order == TSweepOrder::Stream ? TakeFor<TSweepOrder::Stream>(channels)
                                         : TakeFor<TSweepOrder::ChannelNumber>(channels);
}

// Counts a broken-off sweep and the stray words after it as one incomplete sweep, however many
// words they are. FZeros stays, since those words still belong to the stretch since the last whole
// sweep.
void TRawScanner::DropPartial() {
    if (FFilled > 0 || FStrays)
        ++FTotals.IncompleteSweeps;
    FFilled = 0;
    FPartialZeros = 0;
    FStrays = false;
}

void TRawScanner::KeepDamage(std::size_t count) {
    FDamageKept = count;
    FDamage.reserve(count);
}

// Callers run this before they add the new sweep to FTotals.Sweeps, so the recorded index is that
// of the first sweep after the stretch. The length is measured by position and so includes invalid
// words in between. The flags are reset even when there was no damage.
void TRawScanner::EndStretch(uint64_t end, uint64_t zeros) {
    if (FOutOfOrder && end > FSweepEnd) {
        const uint64_t words = end - FSweepEnd;
        ++FTotals.DamagedStretches;
        FTotals.DamagedWords += words;
        if (FDamage.size() < FDamageKept)
            FDamage.push_back(TRawDamage{FTotals.Sweeps, FSweepEnd, words, zeros});
    }
    FOutOfOrder = false;
    FZeros = 0;
}

void TRawScanner::Word(uint32_t bits, std::vector<TRawGap>& gaps) {
    PlaceDue();
    const board::TSampleWord word{bits};
    const uint64_t position = FTotals.Words++;
    if (word.Invalid()) {
        DropPartial();
        FPlaceBefore = AnyPlace;
        // A true result means a new run of invalid words: a fresh record starts at this word.
        // Further words of the run only raise Invalid.
        if (FTally.Invalid(word.MarkedCount()))
            FGap = TRawGap{FTotals.Sweeps, position, 0, 0};
        ++FGap.Invalid;
        Publish();
        return;
    }
    // The first valid word after a run ends the gap, which is reported before the word itself is
    // judged.
    if (FTally.Valid())
        CloseGap(gaps);
    const uint32_t channel = word.Channel(position);
    const int16_t counts = word.Counts();
    const bool zero = bits == 0;
    FZeros += zero;
    if (const uint32_t place = board::PlaceOfChannel(channel); place >= FChannels) {
        FOutOfOrder = true;
        FPlaceBefore = AnyPlace;
    } else {
        // Places wrap at the sweep's end: with 6 channels, place 3 must follow 2 and place 0 must
        // follow 5. After AnyPlace there is nothing to compare with, so a resume in mid-sweep is
        // no damage.
        if (FPlaceBefore != AnyPlace &&
            place != (static_cast<uint32_t>(FPlaceBefore) + 1) % FChannels)
            FOutOfOrder = true;
        FPlaceBefore = static_cast<int32_t>(place);
    }
    // FFilled is below FChannels here because a full sweep resets it, so the index stays in range.
    // A first channel arriving early falls to the next branch, which drops the partial sweep and
    // starts another with this word.
    if (FFilled > 0 && channel == FExpected[FFilled]) {
        FSweep[FSlot[FFilled++]] = counts;
        FPartialZeros += zero;
    } else if (channel == FExpected[0]) {
        DropPartial();
        FSweep[FSlot[0]] = counts;
        FFilled = 1;
        FPartialZeros = zero;
    } else {
        // Out of step (after a gap, or not the stream of this channel count): the words up to
        // the next sweep's first channel belong to no sweep.
        FFilled = 0;
        FPartialZeros = 0;
        FStrays = true;
        return;
    }
    if (FFilled == FChannels) {
        // The stretch ends where this sweep began, so the sweep's own zeros are taken off. With 6
        // channels, a sweep completed at position 20 began at 15; if the last whole sweep ended
        // before word 12, the stretch is words 12 to 14.
        EndStretch(position + 1 - FChannels, FZeros - FPartialZeros);
        FSweepEnd = position + 1;
        FPartialZeros = 0;
        if (FOut) {
            std::memcpy(FOut, FSweep, FChannels * sizeof(int16_t));
            FOut += FChannels;
        }
        ++FTotals.Sweeps;
        FFilled = 0;
    }
}

void TRawScanner::Feed(const uint8_t* data, std::size_t size, std::vector<int16_t>* sweeps,
                       std::vector<TRawGap>& gaps) {
    if (!sweeps) {
        FeedInto(data, size, nullptr, gaps);
        return;
    }
    const std::size_t before = sweeps->size();
    // Makes room for the most sweeps possible, then trims to those written. The extra one in
    // MaxSweeps covers a sweep already begun: with 5 of 6 values gathered, 7 more words complete
    // two sweeps, and 28 / 4 / 6 + 1 = 2.
    sweeps->resize(before + MaxSweeps(size) * FChannels);
    const std::size_t written = FeedInto(data, size, sweeps->data() + before, gaps);
    sweeps->resize(before + written * FChannels);
}

std::size_t TRawScanner::FeedInto(const uint8_t* data, std::size_t size, int16_t* sweeps,
                                  std::vector<TRawGap>& gaps) {
    FOut = sweeps;
    while (FCarryBytes > 0 && FCarryBytes < 4 && size > 0) {
        FCarry[FCarryBytes++] = *data++;
        --size;
        if (FCarryBytes == 4) {
            uint32_t word;
            std::memcpy(&word, FCarry, 4);
            FCarryBytes = 0;
            Word(word, gaps);
        }
    }
    // Carried bytes left at this point mean the input ran out before the word was whole, so they
    // must stay for the next feed.
    if (FCarryBytes == 0) {
        const std::size_t count = size / 4;
        std::size_t index = 0;
        while (index < count) {
            // The common case: a run of whole sweeps of valid words in order, starting at an
            // even position (where the first channel is), up to the next marker's word.
            PlaceDue();
            // The bulk path skips Word's bookkeeping, so it needs a clean start: no sweep half
            // gathered and no gap that still has to be closed and reported.
            if (FFilled == 0 && !FTally.InGap() && FTotals.Words % 2 == 0) {
                uint64_t room = count - index;
                if (FPlacer)
                    room = std::min(room, FPlacer->NextWord() - FTotals.Words);
                // Rounding down stops short of the marker. With 15 words to go and 6 channels, two
                // sweeps are taken here and the other 3 words go through Word, so the marker is
                // placed at its exact word.
                const std::size_t taken = FTake(data + index * 4, room / FChannels, FOut);
                if (taken > 0) {
                    if (FStrays) {
                        ++FTotals.IncompleteSweeps;
                        FStrays = false;
                    }
                    // The sweeps taken start at place 0, so a valid word before them must have
                    // been at the last place.
                    if (FPlaceBefore != AnyPlace &&
                        FPlaceBefore != static_cast<int32_t>(FChannels) - 1)
                        FOutOfOrder = true;
                    // FZeros holds no words of the sweeps just taken, so nothing is subtracted,
                    // unlike in Word.
                    EndStretch(FTotals.Words, FZeros);
                    const uint64_t words = taken * FChannels;
                    if (FOut)
                        FOut += words;
                    FTotals.Sweeps += taken;
                    FTotals.Words += words;
                    FSweepEnd = FTotals.Words;
                    FPlaceBefore = static_cast<int32_t>(FChannels) - 1;
                    FTally.Valid(words);
                    index += words;
                    continue;
                }
            }
            uint32_t word;
            std::memcpy(&word, data + index * 4, 4);
            Word(word, gaps);
            ++index;
        }
        // Keeps the 0 to 3 bytes after the last whole word for the next feed.
        FCarryBytes = size - count * 4;
        std::memcpy(FCarry, data + count * 4, FCarryBytes);
    }
    const std::size_t written = sweeps ? static_cast<std::size_t>(FOut - sweeps) / FChannels : 0;
    FOut = nullptr;
    return written;
}

void TRawScanner::Publish() {
    FTotals.InvalidWords = FTally.InvalidWords;
    FTotals.Gaps = FTally.Gaps;
    FTotals.LostWords = FTally.LostWords;
    FTotals.LostWordsLowerBound = FTally.LostWordsLowerBound;
}

// Reads the tally's figures for the gap that ended last, so the tally must have been told of the
// end first, by Valid or Finish.
void TRawScanner::CloseGap(std::vector<TRawGap>& gaps) {
    FGap.Lost = FTally.LastGapLost;
    FGap.Resume = FTally.LastGapResume;
    Publish();
    gaps.push_back(FGap);
}

void TRawScanner::Finish(std::vector<TRawGap>& gaps) {
    DropPartial();
    // A sweep cut off by the log's end counts as part of the stretch, so its zeros are included.
    EndStretch(FTotals.Words, FZeros);
    if (FTally.InGap()) {
        FTally.Finish();
        CloseGap(gaps);
    }
    if (FPlacer)
        FPlacer->Finish(FTotals.Words, FTally, FTotals.Sweeps);
    FTotals.TrailingBytes = FCarryBytes;
}

TTextScanner::TTextScanner(uint8_t format, std::size_t gapsKept, std::size_t badRunsKept)
    : FFormat(format), FGapsKept(gapsKept), FBadRunsKept(badRunsKept) {
    FTotals.FirstBadRuns.reserve(badRunsKept);
}

void TTextScanner::HoldPartial(std::string_view bytes) {
    // One byte past the limit tells an overlong line; a stretch without line ends (zeroed by a
    // file system, say) must not take the reader's memory.
    const std::size_t room = MaxLineBytes + 1 - std::min(FPartial.size(), MaxLineBytes + 1);
    FPartial.append(bytes.substr(0, room));
    FPartialBytes += bytes.size();
}

void TTextScanner::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            HoldPartial(bytes);
            return;
        }
        // A line that lies whole in one piece is parsed in place; only a line split between feeds
        // is copied.
        if (FPartial.empty()) {
            Line(bytes.substr(0, end));
        } else {
            HoldPartial(bytes.substr(0, end));
            Line(FPartial);
            FPartial.clear();
            FPartialBytes = 0;
        }
        bytes.remove_prefix(end + 1);
    }
}

void TTextScanner::Finish() {
    // The logger ends every line; a last line without its end is a cut-off file.
    FTotals.TrailingBytes = FPartialBytes;
    FPartial.clear();
    FPartialBytes = 0;
    // Closes a gap that runs to the end of the log, so that Publish and the placer see its final
    // figures.
    FTally.Finish();
    Publish();
    if (FPlacer)
        FPlacer->Finish(FTotals.Words, FTally, FTotals.Rows);
}

void TTextScanner::Line(std::string_view line) {
    ++FLineNumber;
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (FLineNumber == 1)
        return; // the header
    // Done before this line's words are counted, so the placer gets the totals as they stood
    // before the line.
    if (FPlacer && FPlacer->NextWord() <= FTotals.Words)
        FPlacer->Place(FTotals.Words, FTally, FTotals.Rows);
    if (line.size() > MaxLineBytes) {
        BadLine();
        return;
    }
    const TTextLine parsed = ParseTextLine(FFormat, line.data(), line.data() + line.size());
    if (!parsed.WellFormed) {
        BadLine();
        return;
    }
    if (parsed.InvalidMarked) {
        ++FTotals.Words;
        // The tally must come first in this condition: it has to see every invalid line, even once
        // enough gap lines are kept.
        if (FTally.Invalid(*parsed.InvalidMarked) && FTotals.FirstGapLines.size() < FGapsKept)
            FTotals.FirstGapLines.push_back(FLineNumber);
        Publish();
        return;
    }
    if (FFormat == logging::lfAllCsv)
        ++FTotals.Rows;
    FTotals.Words += parsed.ValidWords;
    // A row without valid words must not reach the tally, where it could end a gap that still goes
    // on.
    if (parsed.ValidWords > 0 && FTally.Valid(parsed.ValidWords))
        Publish();
}

// Groups consecutive bad lines: 5, 6, 7 and 9 make four bad lines in two runs, {5, 7} and {9, 9}.
void TTextScanner::BadLine() {
    std::vector<TLineRange>& runs = FTotals.FirstBadRuns;
    const bool goesOn = FTotals.BadLines > 0 && FLastBadLine + 1 == FLineNumber;
    if (FTotals.BadLines++ == 0)
        FTotals.FirstBadLine = FLineNumber;
    FLastBadLine = FLineNumber;
    if (goesOn) {
        // The sizes agree only while the current run is itself in the list. With one run kept, a
        // second run leaves 1 against 2, so its lines do not stretch the first; with none kept,
        // back() is not reached.
        if (runs.size() == FTotals.BadLineRuns)
            runs.back().Last = FLineNumber;
        return;
    }
    ++FTotals.BadLineRuns;
    if (runs.size() < FBadRunsKept)
        runs.push_back(TLineRange{FLineNumber, FLineNumber});
}

void TTextScanner::Publish() {
    FTotals.InvalidWords = FTally.InvalidWords;
    FTotals.Gaps = FTally.Gaps;
    FTotals.LostWords = FTally.LostWords;
    FTotals.LostWordsLowerBound = FTally.LostWordsLowerBound;
}

} // namespace logread
