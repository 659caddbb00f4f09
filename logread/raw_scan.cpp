#include "logread/raw_scan.h"
#include "board/sample_word.h"

#include "logging/log_format.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace logread {

std::vector<uint32_t> StreamChannels(uint32_t channels) {
    std::vector<uint32_t> numbers;
    for (uint32_t place = 0; place < channels; ++place)
        numbers.push_back(place / 2 + 8 * (place % 2));
    return numbers;
}

std::optional<uint32_t> GuessChannels(const uint8_t* data, std::size_t size) {
    std::optional<uint32_t> highestField;
    for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
        uint32_t word;
        std::memcpy(&word, data + offset, 4);
        if ((word & board::INVALID_WORD_FLAG) != 0)
            continue;
        const uint32_t field = word >> 20 & 7;
        highestField = std::max(highestField.value_or(0), field);
    }
    if (!highestField)
        return std::nullopt;
    return 2 * (*highestField + 1);
}

TRawScanner::TRawScanner(uint32_t channels) : FChannels(channels) {
    if (channels < 2 || channels > 16 || channels % 2 != 0)
        throw std::invalid_argument("channel count " + std::to_string(channels) +
                                    ": it must be even, 2 to 16");
    const std::vector<uint32_t> numbers = StreamChannels(channels);
    std::copy(numbers.begin(), numbers.end(), FExpected);
    for (uint32_t place = 0; place < channels; ++place)
        FFieldBits[place] = (numbers[place] & 7) << 20;
}

void TRawScanner::DropPartial() {
    if (FFilled > 0 || FStrays)
        ++FTotals.IncompleteSweeps;
    FFilled = 0;
    FStrays = false;
}

void TRawScanner::Word(uint32_t word, std::vector<int16_t>* sweeps, std::vector<TRawGap>& gaps) {
    const uint64_t position = FTotals.Words++;
    if ((word & board::INVALID_WORD_FLAG) != 0) {
        ++FTotals.InvalidWords;
        DropPartial();
        if (!FInGap) {
            FInGap = true;
            FGap = TRawGap{FTotals.Sweeps, position, 0, 0};
            FGapLostTwice = 0;
            ++FTotals.Gaps;
        }
        ++FGap.Invalid;
        const uint32_t marked = word & ~board::INVALID_WORD_FLAG;
        FGapLostTwice += marked != 0 ? marked : 2;
        FTotals.LostWordsLowerBound = FTotals.LostWordsLowerBound || marked == 0;
        return;
    }
    if (FInGap)
        CloseGap(gaps);
    const uint32_t channel = (word >> 20 & 7) + 8 * static_cast<uint32_t>(position & 1);
    const auto counts = static_cast<int16_t>(word & 0xFFFF);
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
        if (FFilled == 0 && !FInGap && FTotals.Words % 2 == 0 && count - index >= FChannels) {
            const uint8_t* sweepData = data + index * 4;
            uint32_t mismatch = 0;
            int16_t values[16];
            for (uint32_t place = 0; place < FChannels; ++place) {
                uint32_t word;
                std::memcpy(&word, sweepData + place * 4, 4);
                mismatch |= (word & (board::INVALID_WORD_FLAG | 7u << 20)) ^ FFieldBits[place];
                values[place] = static_cast<int16_t>(word & 0xFFFF);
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

void TRawScanner::CloseGap(std::vector<TRawGap>& gaps) {
    FInGap = false;
    FGap.Lost = FGapLostTwice / 2;
    FTotals.LostWords += FGap.Lost;
    gaps.push_back(FGap);
}

void TRawScanner::Finish(std::vector<TRawGap>& gaps) {
    DropPartial();
    if (FInGap)
        CloseGap(gaps);
    FTotals.TrailingBytes = FCarryBytes;
}

namespace {

const struct {
    uint8_t Code;
    TTextLog Format;
} TextFormats[] = {{logging::lfSingleCsv, TTextLog::SingleCsv},
                   {logging::lfAllCsv, TTextLog::AllCsv},
                   {logging::lfClearAllText, TTextLog::ClearAllText}};

} // namespace

TTextLog TextLogFromStart(std::string_view start) {
    for (const auto& format : TextFormats) {
        if (start.starts_with(logging::LogHeaderLine(format.Code)))
            return format.Format;
    }
    return TTextLog::None;
}

uint8_t LogFormatCode(TTextLog format) {
    for (const auto& text : TextFormats) {
        if (text.Format == format)
            return text.Code;
    }
    return logging::lfRaw;
}

TTextScanner::TTextScanner(TTextLog format, std::size_t gapsKept)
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
    if (!FPartial.empty()) {
        Line(FPartial);
        FPartial.clear();
    }
    if (FInGap)
        CloseGap();
}

namespace {

std::size_t CountOf(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

} // namespace

void TTextScanner::Line(std::string_view line) {
    ++FLineNumber;
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (FLineNumber == 1)
        return; // the header
    bool invalid = false;
    uint64_t words = 1;
    bool wellFormed = true;
    switch (FFormat) {
    case TTextLog::SingleCsv:
        invalid = line.ends_with(",-1") && CountOf(line, ',') == 2;
        wellFormed = invalid || CountOf(line, ',') == 5;
        break;
    case TTextLog::AllCsv: {
        invalid = line.find(",INVALID,") != std::string_view::npos;
        if (!invalid) {
            wellFormed = CountOf(line, ',') == 16;
            words = 0;
            for (std::size_t comma = line.find(','); comma != std::string_view::npos;) {
                const std::size_t next = line.find(',', comma + 1);
                const std::size_t cellEnd = next == std::string_view::npos ? line.size() : next;
                words += cellEnd > comma + 1 ? 1 : 0;
                comma = next;
            }
            ++FTotals.Rows;
        }
        break;
    }
    case TTextLog::ClearAllText: {
        const std::size_t tab = line.find('\t');
        wellFormed = tab != std::string_view::npos;
        invalid = wellFormed && tab + 1 == line.size();
        break;
    }
    case TTextLog::None:
        wellFormed = false;
        break;
    }
    if (!wellFormed) {
        ++FTotals.BadLines;
        return;
    }
    if (invalid) {
        ++FTotals.Words;
        ++FTotals.InvalidWords;
        if (!FInGap) {
            FInGap = true;
            FGapLostTwice = 0;
            ++FTotals.Gaps;
            if (FTotals.FirstGapLines.size() < FGapsKept)
                FTotals.FirstGapLines.push_back(FLineNumber);
        }
        uint32_t marked = 0;
        if (FFormat == TTextLog::AllCsv) {
            const std::string_view hex = line.substr(line.find(",INVALID,") + 9);
            std::from_chars(hex.data(), hex.data() + hex.size(), marked, 16);
        }
        FGapLostTwice += marked != 0 ? marked : 2;
        FTotals.LostWordsLowerBound = FTotals.LostWordsLowerBound || marked == 0;
        return;
    }
    FTotals.Words += words;
    if (FInGap)
        CloseGap();
}

void TTextScanner::CloseGap() {
    FInGap = false;
    FTotals.LostWords += FGapLostTwice / 2;
}

} // namespace logread
