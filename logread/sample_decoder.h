#pragma once
// Turning a log's bytes into samples on a shared time axis: each sample is placed at its
// sweep (its channel's sample number, so time = sweep / rate per channel). Raw words and the
// words of a Single-sample CSV follow the board's stream: the word at stream position s is in
// sweep s / channels, and a gap marker pair (two equal invalid words 0x80000000 | lost at an even
// position) moves s on by the words lost. All-channels CSV rows carry no word positions, so each
// channel counts its own values and a gap brings every channel to the sweep after it.
// Header only so the summary pass inlines its sink; no state outside the objects passed in.

#include "board/sample_word.h"

#include <algorithm>
#include <cstdint>

namespace logread {

constexpr unsigned MaxChannels = board::MAX_CHANNELS;

// What a sink receives:
//   void Sample(unsigned channel, uint64_t sweep, int16_t counts);
//   void Gap(uint64_t firstSweep, uint64_t endSweep, uint32_t invalidWords, uint64_t lostWords);
// Samples arrive in stream order; a gap's sweeps [firstSweep, endSweep) hold no data of it.

// Decoding state of a word stream (raw or Single-sample CSV), carried across pieces.
struct TWordState {
    uint64_t Position = 0;      // words taken so far (markers included)
    uint64_t Stream = 0;        // the board's stream index of the next word
    uint32_t PendingMarker = 0; // the first word of a possible marker pair, or 0
};

template <class Sink> inline void LoneInvalid(TWordState& state, uint32_t channels, Sink& sink) {
    const uint64_t sweep = state.Stream / channels;
    sink.Gap(sweep, sweep + 1, 1, 0);
    ++state.Stream;
}

template <class Sink>
inline void DecodeWord(uint32_t word, uint32_t channels, TWordState& state, Sink& sink) {
    const board::TSampleWord sample{word};
    if (!sample.Invalid()) {
        if (state.PendingMarker != 0) {
            state.PendingMarker = 0;
            LoneInvalid(state, channels, sink);
        }
        sink.Sample(sample.Channel(state.Position), state.Stream / channels, sample.Counts());
        ++state.Stream;
        ++state.Position;
        return;
    }
    const uint32_t lost = sample.MarkedCount();
    if (state.PendingMarker != 0) {
        const uint32_t first = state.PendingMarker;
        state.PendingMarker = 0;
        if (word == first) {
            const uint64_t begin = state.Stream / channels;
            const uint64_t end =
                std::max(begin + 1, (state.Stream + lost + channels - 1) / channels);
            sink.Gap(begin, end, 2, lost);
            state.Stream += lost;
            ++state.Position;
            return;
        }
        LoneInvalid(state, channels, sink);
    }
    if (sample.CanOpenMarker(state.Position))
        state.PendingMarker = word;
    else
        LoneInvalid(state, channels, sink);
    ++state.Position;
}

// Decoding state of All-channels CSV rows, carried across pieces.
struct TRowState {
    uint64_t Counter[MaxChannels] = {}; // next sweep of each channel
    uint64_t Words = 0;                 // words behind the rows so far, lost ones included
    uint32_t PendingInvalid = 0;        // the first of a possible marker pair, or 0
    uint64_t Line = 0;                  // lines taken, the header included
};

template <class Sink> inline void RowLoneInvalid(TRowState& state, uint32_t channels, Sink& sink) {
    const uint64_t sweep = state.Words / channels;
    sink.Gap(sweep, sweep + 1, 1, 0);
    ++state.Words;
}

template <class Sink>
inline void RowsFlushPending(TRowState& state, uint32_t channels, Sink& sink) {
    if (state.PendingInvalid != 0) {
        state.PendingInvalid = 0;
        RowLoneInvalid(state, channels, sink);
    }
}

// One INVALID row's value (the word without bit 31).
template <class Sink>
inline void RowInvalid(uint32_t value, uint32_t channels, TRowState& state, Sink& sink) {
    const uint32_t word = board::TSampleWord::Marker(value).Bits;
    if (state.PendingInvalid != 0) {
        const uint32_t first = state.PendingInvalid;
        state.PendingInvalid = 0;
        if (first == word) {
            uint64_t begin = 0;
            for (uint64_t counter : state.Counter)
                begin = std::max(begin, counter);
            state.Words += value;
            const uint64_t end = std::max(begin + 1, (state.Words + channels - 1) / channels);
            sink.Gap(begin, end, 2, value);
            for (uint64_t& counter : state.Counter)
                counter = std::max(counter, end);
            return;
        }
        RowLoneInvalid(state, channels, sink);
    }
    if (value != 0 && value % 2 == 0)
        state.PendingInvalid = word;
    else
        RowLoneInvalid(state, channels, sink);
}

} // namespace logread
