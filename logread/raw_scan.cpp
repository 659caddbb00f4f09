#include "logread/raw_scan.h"

#include "logging/log_format.h"
#include "logread/log_probe.h"

#include <algorithm>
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

TRawScanner::TRawScanner(uint32_t channels) : FChannels(channels) {
    if (!board::ValidChannelCount(channels))
        throw std::invalid_argument("channel count " + std::to_string(channels) +
                                    ": it must be even, 2 to 16");
    const std::vector<uint32_t> numbers = StreamChannels(channels);
    std::copy(numbers.begin(), numbers.end(), FExpected);
    for (uint32_t place = 0; place < channels; ++place)
        FFieldBits[place] = board::PlaceCheckBits(place);
}

void TRawScanner::DropPartial() {
    if (FFilled > 0 || FStrays)
        ++FTotals.IncompleteSweeps;
    FFilled = 0;
    FStrays = false;
}

void TRawScanner::Word(uint32_t bits, std::vector<int16_t>* sweeps, std::vector<TRawGap>& gaps) {
    PlaceDue();
    const board::TSampleWord word{bits};
    const uint64_t position = FTotals.Words++;
    if (word.Invalid()) {
        DropPartial();
        if (FTally.Invalid(word.MarkedCount()))
            FGap = TRawGap{FTotals.Sweeps, position, 0, 0};
        ++FGap.Invalid;
        Publish();
        return;
    }
    if (FTally.Valid())
        CloseGap(gaps);
    const uint32_t channel = word.Channel(position);
    const int16_t counts = word.Counts();
    if (FFilled > 0 && channel == FExpected[FFilled]) {
        FSweep[FFilled++] = counts;
    } else if (channel == FExpected[0]) {
        DropPartial();
        FSweep[0] = counts;
        FFilled = 1;
    } else {
        // Out of step (after a gap, or not the stream of this channel count): the words up to
        // the next sweep's first channel belong to no sweep.
        FFilled = 0;
        FStrays = true;
        return;
    }
    if (FFilled == FChannels) {
        if (sweeps)
            sweeps->insert(sweeps->end(), FSweep, FSweep + FChannels);
        ++FTotals.Sweeps;
        FFilled = 0;
    }
}

void TRawScanner::Feed(const uint8_t* data, std::size_t size, std::vector<int16_t>* sweeps,
                       std::vector<TRawGap>& gaps) {
    while (FCarryBytes > 0 && FCarryBytes < 4 && size > 0) {
        FCarry[FCarryBytes++] = *data++;
        --size;
        if (FCarryBytes == 4) {
            uint32_t word;
            std::memcpy(&word, FCarry, 4);
            FCarryBytes = 0;
            Word(word, sweeps, gaps);
        }
    }
    if (FCarryBytes > 0)
        return; // the piece ended before the word it continues did: its bytes wait in the carry
    const std::size_t whole = size / 4 * 4;
    if (sweeps)
        sweeps->reserve(sweeps->size() + whole / 4 + FChannels);
    const std::size_t count = whole / 4;
    std::size_t index = 0;
    while (index < count) {
        // The common case: a whole sweep of valid words in order, starting at an even position
        // (where the first channel is), checked without a branch per word.
        PlaceDue();
        if (FFilled == 0 && !FTally.InGap() && FTotals.Words % 2 == 0 &&
            count - index >= FChannels &&
            (!FPlacer || FPlacer->NextWord() >= FTotals.Words + FChannels)) {
            const uint8_t* sweepData = data + index * 4;
            uint32_t mismatch = 0;
            int16_t values[16];
            for (uint32_t place = 0; place < FChannels; ++place) {
                board::TSampleWord word;
                std::memcpy(&word.Bits, sweepData + place * 4, 4);
                mismatch |= (word.Bits & board::CHANNEL_CHECK_BITS) ^ FFieldBits[place];
                values[place] = word.Counts();
            }
            if (mismatch == 0) {
                if (FStrays) {
                    ++FTotals.IncompleteSweeps;
                    FStrays = false;
                }
                if (sweeps)
                    sweeps->insert(sweeps->end(), values, values + FChannels);
                ++FTotals.Sweeps;
                FTotals.Words += FChannels;
                FTally.Valid(FChannels);
                index += FChannels;
                continue;
            }
        }
        uint32_t word;
        std::memcpy(&word, data + index * 4, 4);
        Word(word, sweeps, gaps);
        ++index;
    }
    FCarryBytes = size - whole;
    std::memcpy(FCarry, data + whole, FCarryBytes);
}

void TRawScanner::Publish() {
    FTotals.InvalidWords = FTally.InvalidWords;
    FTotals.Gaps = FTally.Gaps;
    FTotals.LostWords = FTally.LostWords;
    FTotals.LostWordsLowerBound = FTally.LostWordsLowerBound;
}

void TRawScanner::CloseGap(std::vector<TRawGap>& gaps) {
    FGap.Lost = FTally.LastGapLost;
    FGap.Resume = FTally.LastGapResume;
    Publish();
    gaps.push_back(FGap);
}

void TRawScanner::Finish(std::vector<TRawGap>& gaps) {
    DropPartial();
    if (FTally.InGap()) {
        FTally.Finish();
        CloseGap(gaps);
    }
    if (FPlacer)
        FPlacer->Finish(FTotals.Words, FTally, FTotals.Sweeps);
    FTotals.TrailingBytes = FCarryBytes;
}

TTextScanner::TTextScanner(uint8_t format, std::size_t gapsKept)
    : FFormat(format), FGapsKept(gapsKept) {}

void TTextScanner::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            FPartial.append(bytes);
            return;
        }
        if (FPartial.empty()) {
            Line(bytes.substr(0, end));
        } else {
            FPartial.append(bytes.substr(0, end));
            Line(FPartial);
            FPartial.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

void TTextScanner::Finish() {
    // The logger ends every line; a last line without its end is a cut-off file.
    FTotals.TrailingBytes = FPartial.size();
    FPartial.clear();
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
    if (FPlacer && FPlacer->NextWord() <= FTotals.Words)
        FPlacer->Place(FTotals.Words, FTally, FTotals.Rows);
    const TTextLine parsed = ParseTextLine(FFormat, line.data(), line.data() + line.size());
    if (!parsed.WellFormed) {
        if (FTotals.BadLines++ == 0)
            FTotals.FirstBadLine = FLineNumber;
        return;
    }
    if (parsed.InvalidMarked) {
        ++FTotals.Words;
        if (FTally.Invalid(*parsed.InvalidMarked) && FTotals.FirstGapLines.size() < FGapsKept)
            FTotals.FirstGapLines.push_back(FLineNumber);
        Publish();
        return;
    }
    if (FFormat == logging::lfAllCsv)
        ++FTotals.Rows;
    FTotals.Words += parsed.ValidWords;
    if (parsed.ValidWords > 0 && FTally.Valid(parsed.ValidWords))
        Publish();
}

void TTextScanner::Publish() {
    FTotals.InvalidWords = FTally.InvalidWords;
    FTotals.Gaps = FTally.Gaps;
    FTotals.LostWords = FTally.LostWords;
    FTotals.LostWordsLowerBound = FTally.LostWordsLowerBound;
}

} // namespace logread
