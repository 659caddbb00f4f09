#include "logread/text_words.h"

#include "board/sample_word.h"
#include "logging/log_format_codes.h"
#include "logread/log_probe.h"

#include <optional>
#include <stdexcept>

namespace logread {

bool TTextWords::Reads(uint8_t format) {
    return format == logging::lfSingleCsv || format == logging::lfAllCsv;
}

TTextWords::TTextWords(uint8_t format, uint32_t channels) : FFormat(format), FChannels(channels) {
    if (!Reads(format))
        throw std::invalid_argument("not a text log whose words can be read");
    if (!board::ValidChannelCount(channels))
        throw std::invalid_argument("channel count must be even, 2 to 16");
    for (uint32_t first = 0; first < channels; ++first)
        for (uint32_t length = 1; length <= channels; ++length)
            FStretch[first][length] = static_cast<uint16_t>(FStretch[first][length - 1] |
                                                            1u << (first + length - 1) % channels);
}

void TTextWords::Feed(std::string_view bytes, std::vector<uint8_t>& words) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            FPartial.append(bytes);
            return;
        }
        if (FPartial.empty()) {
            Line(bytes.substr(0, end), words);
        } else {
            FPartial.append(bytes.substr(0, end));
            Line(FPartial, words);
            FPartial.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

void TTextWords::Finish() {
    // The logger ends every line; a last line without its end is a cut-off file.
    FTotals.TrailingBytes = FPartial.size();
    FPartial.clear();
}

void TTextWords::Put(uint32_t word, std::vector<uint8_t>& words) {
    for (int shift = 0; shift < 32; shift += 8)
        words.push_back(static_cast<uint8_t>(word >> shift));
}

void TTextWords::Line(std::string_view line, std::vector<uint8_t>& words) {
    ++FLineNumber;
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (FLineNumber == 1)
        return; // the header
    const TTextLine parsed = ParseTextLine(FFormat, line.data(), line.data() + line.size());
    if (!parsed.WellFormed) {
        if (FTotals.BadLines++ == 0)
            FTotals.FirstBadLine = FLineNumber;
        return;
    }
    ++FTotals.Lines;
    if (FFormat == logging::lfSingleCsv) {
        FTally.Word(board::TSampleWord{parsed.Word});
        Put(parsed.Word, words);
        return;
    }
    if (parsed.InvalidMarked) {
        FTally.Invalid(*parsed.InvalidMarked);
        Put(board::TSampleWord::Marker(*parsed.InvalidMarked).Bits, words);
        return;
    }
    // The logger writes a row's values in the order the board sent them, from the place after
    // the word before (or where the stream resumed after a gap), until a channel repeats, a
    // word is invalid or the buffer ends: a stretch of whole places, at most one sweep long.
    uint32_t places = 0;
    uint32_t length = 0;
    bool inRun = true;
    for (uint32_t channel = 0; channel < board::MAX_CHANNELS; ++channel) {
        if (!parsed.Cells[channel])
            continue;
        const uint32_t place = board::PlaceOfChannel(channel);
        inRun = inRun && place < FChannels;
        places |= 1u << place;
        ++length;
    }
    const uint32_t parity = static_cast<uint32_t>(FTally.Words() % 2);
    const auto fits = [&](uint32_t first) {
        return first % 2 == parity && FStretch[first][length] == places;
    };
    std::optional<uint32_t> first;
    if (inRun && length <= FChannels) {
        const uint32_t next =
            static_cast<uint32_t>((FTally.ValidWords + FTally.LostWordsSoFar()) % FChannels);
        if (fits(next)) {
            first = next;
        } else {
            // Where the stream's position is not known (a gap without a count): the one start
            // whose stretch these places are; for a whole sweep, its first place.
            for (uint32_t place = 0; place < FChannels && !first; ++place)
                if (fits(place))
                    first = place;
        }
    }
    if (first) {
        for (uint32_t step = 0; step < length; ++step) {
            const uint32_t channel = board::ChannelAtPlace((*first + step) % FChannels);
            Put(board::TSampleWord::Sample(channel, 0, *parsed.Cells[channel]).Bits, words);
        }
    } else {
        // No stretch of the board's stream of this channel count (a wrong count, a file the
        // logger did not write): in place order, which the sweeps then do not take.
        for (uint32_t place = 0; place < board::MAX_CHANNELS; ++place) {
            const uint32_t channel = board::ChannelAtPlace(place);
            if (parsed.Cells[channel])
                Put(board::TSampleWord::Sample(channel, 0, *parsed.Cells[channel]).Bits, words);
        }
    }
    FTally.Valid(length);
}

} // namespace logread
