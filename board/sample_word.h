#pragma once
// The board's 32-bit sample words as the driver delivers them in DMA buffers, little-endian:
//   bits 0-15  counts, signed;      bits 16-19 gain code;       bits 20-22 channel field;
//   bit 31     invalid flag: the word carries no sample (the board dropped some).
// A valid word's channel is its channel field, plus 8 at an odd stream position. Every buffer
// holds an even number of words, so a word's parity is the same in its buffer and in the run.
// Everything here is constexpr and branch-free: the converters' vectorised loops use it.

#include <cstdint>

namespace board {

// Bit 31: the word carries no sample (the board dropped one). Two equal such words at an even
// stream position are a gap marker pair: their low 31 bits count the words lost.
constexpr uint32_t INVALID_WORD_FLAG = 0x80000000u;

constexpr uint32_t COUNTS_MASK = 0xFFFFu;
constexpr uint32_t GAIN_SHIFT = 16;
constexpr uint32_t GAIN_MASK = 0xFu;
constexpr uint32_t CHANNEL_FIELD_SHIFT = 20;
constexpr uint32_t CHANNEL_FIELD_MASK = 7u;
// The bits that decide whether a word is a valid word of a given channel field.
constexpr uint32_t CHANNEL_CHECK_BITS = INVALID_WORD_FLAG | CHANNEL_FIELD_MASK
                                                                << CHANNEL_FIELD_SHIFT;

constexpr uint32_t MAX_CHANNELS = 16;

// A channel count the board can deliver: even, 2 to 16.
constexpr bool ValidChannelCount(uint64_t channels) {
    return channels >= 2 && channels <= MAX_CHANNELS && channels % 2 == 0;
}

// The channel number at place `place` of a sweep, for any even channel count: even places
// carry the first half (0, 1, ...), odd ones the second (8, 9, ...), so 4 channels run
// 0, 8, 1, 9.
constexpr uint32_t ChannelAtPlace(uint32_t place) {
    return place / 2 + 8 * (place % 2);
}

// The channel field that carries channel `channel` (0 to 15): the stream position's parity
// tells the halves apart, so 0 and 8 share field 0.
constexpr uint32_t ChannelFieldOf(uint32_t channel) {
    return channel & CHANNEL_FIELD_MASK;
}

// Where channel `channel` (0 to 7 and 8 to 15) sits in a sweep of the stream.
constexpr uint32_t PlaceOfChannel(uint32_t channel) {
    return channel < 8 ? 2 * channel : 2 * (channel - 8) + 1;
}

// A table of a run's sweeps (an export's columns, a reader's lanes) holds its channels in
// ascending number: the first half's (0, 1, ...), then the second's (8, 9, ...). The channel of
// column `column` for `channels` (2 to 16, even).
constexpr uint32_t ChannelAtColumn(uint32_t column, uint32_t channels) {
    return column < channels / 2 ? column : 8 + column - channels / 2;
}

// The column of that table that the value at place `place` of a sweep of `channels` goes to.
constexpr uint32_t ColumnOfPlace(uint32_t place, uint32_t channels) {
    return place / 2 + place % 2 * (channels / 2);
}

struct TSampleWord {
    uint32_t Bits = 0;

    // A valid word of `channel` (0 to 15; only its field is stored), `gain` and `counts`.
    static constexpr TSampleWord Sample(uint32_t channel, uint32_t gain, int16_t counts) {
        return {static_cast<uint16_t>(counts) | (gain & GAIN_MASK) << GAIN_SHIFT |
                ChannelFieldOf(channel) << CHANNEL_FIELD_SHIFT};
    }
    // One word of a gap marker pair: the words lost, carried by both words of the pair.
    static constexpr TSampleWord Marker(uint32_t lost) {
        return {INVALID_WORD_FLAG | (lost & ~INVALID_WORD_FLAG)};
    }

    constexpr bool Invalid() const { return (Bits & INVALID_WORD_FLAG) != 0; }
    // 1 for an invalid word, 0 for a valid one: for branch-free arithmetic.
    constexpr uint32_t InvalidBit() const { return Bits >> 31; }
    constexpr int16_t Counts() const { return static_cast<int16_t>(Bits & COUNTS_MASK); }
    constexpr uint32_t CountsBits() const { return Bits & COUNTS_MASK; }
    constexpr uint32_t Gain() const { return Bits >> GAIN_SHIFT & GAIN_MASK; }
    constexpr uint32_t ChannelField() const {
        return Bits >> CHANNEL_FIELD_SHIFT & CHANNEL_FIELD_MASK;
    }
    constexpr uint32_t TopByte() const { return Bits >> 24; }
    // Channel number 0 to 15 of a valid word at stream (or buffer) position `position`.
    constexpr uint32_t Channel(uint64_t position) const {
        return ChannelField() | static_cast<uint32_t>(position & 1) << 3;
    }
    // An invalid word's low 31 bits: the words a marker says were lost, 0 for none given.
    constexpr uint32_t MarkedCount() const { return Bits & ~INVALID_WORD_FLAG; }
    // Whether the word can open a marker pair at `position`: invalid, at an even position,
    // with an even count above 0.
    constexpr bool CanOpenMarker(uint64_t position) const {
        return Invalid() && position % 2 == 0 && MarkedCount() != 0 && MarkedCount() % 2 == 0;
    }

    friend constexpr bool operator==(TSampleWord, TSampleWord) = default;
};

// The bits of CHANNEL_CHECK_BITS that a valid word at place `place` of a sweep has: what a
// whole-sweep check compares each word's checked bits with.
constexpr uint32_t PlaceCheckBits(uint32_t place) {
    return TSampleWord::Sample(ChannelAtPlace(place), 0, 0).Bits;
}

// The channel count the words of a stream imply, from the highest channel field seen:
// twice (field + 1).
constexpr uint32_t ChannelsForHighestField(uint32_t field) {
    return 2 * ((field & CHANNEL_FIELD_MASK) + 1);
}

} // namespace board
