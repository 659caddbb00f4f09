#pragma once
// The one rule for the gaps in a stream of sample words, shared by the writer (which counts
// them into the run record) and every reader of a log (which must count the same).
//
// A gap is a run of invalid words, also one that crosses a buffer's end. The board may put the
// number of words it lost into a marker's low bits, once in each half of the stream (even and
// odd positions), so a marker with a count stands for half of it; a marker without one stands
// for the one word it replaces, and then the lost words are a lower bound.
//
// A plain value: no allocation, no system call; one object belongs to one thread.

#include "board/sample_word.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace board {

class TGapTally {
public:
    // `count` valid words follow. True when they closed a gap (LastGapLost is its loss).
    bool Valid(uint64_t count = 1) {
        ValidWords += count;
        if (!FInGap || count == 0)
            return false;
        CloseGap();
        return true;
    }

    // One invalid word, carrying `marked` (its low 31 bits). True when it opened a gap.
    bool Invalid(uint32_t marked) {
        ++InvalidWords;
        const bool opened = !FInGap;
        if (opened) {
            FInGap = true;
            ++Gaps;
            FGapStart = ValidWords + LostWords;
            FGapLostTwice = 0;
            if (Gaps == 1)
                FirstGapStart = FGapStart;
        }
        FGapLostTwice += marked != 0 ? marked : 2;
        LostWordsLowerBound = LostWordsLowerBound || marked == 0;
        return opened;
    }

    void Word(TSampleWord word) {
        if (word.Invalid())
            Invalid(word.MarkedCount());
        else
            Valid();
    }

    // `count` little-endian words at `data`. A stretch without an invalid word (the usual
    // case) costs one pass that the compiler vectorises.
    void Count(const uint8_t* data, std::size_t count) {
        uint32_t any = FInGap ? INVALID_WORD_FLAG : 0;
        for (std::size_t i = 0; i < count; ++i)
            any |= Load(data + 4 * i);
        if ((any & INVALID_WORD_FLAG) == 0) {
            ValidWords += count;
            return;
        }
        for (std::size_t i = 0; i < count; ++i)
            Word(TSampleWord{Load(data + 4 * i)});
    }

    // The stream has ended: a gap still open ends with it.
    void Finish() {
        if (FInGap)
            CloseGap();
    }

    bool InGap() const { return FInGap; }
    // The first gap has been closed (its loss and start are final).
    bool FirstGapClosed() const { return Gaps > 1 || (Gaps == 1 && !FInGap); }
    // Lost words with a gap still open counted as far as it goes.
    uint64_t LostWordsSoFar() const { return LostWords + (FInGap ? FGapLostTwice / 2 : 0); }
    uint64_t Words() const { return ValidWords + InvalidWords; }

    uint64_t ValidWords = 0;
    uint64_t InvalidWords = 0;
    uint64_t Gaps = 0;
    uint64_t LostWords = 0; // of the gaps closed so far
    bool LostWordsLowerBound = false;
    uint64_t FirstGapStart = 0; // sample position (valid and lost words before it) of gap 1,
                                // set when it opens
    uint64_t FirstGapLost = 0;  // words lost in the first gap, once it is closed
    uint64_t LastGapLost = 0;   // words lost in the gap closed last
    // Sample position where the stream resumed after the gap closed last: its start plus its loss.
    uint64_t LastGapResume = 0;

private:
    static uint32_t Load(const uint8_t* bytes) {
        uint32_t word;
        std::memcpy(&word, bytes, 4);
        return word;
    }

    void CloseGap() {
        FInGap = false;
        LastGapLost = FGapLostTwice / 2;
        LostWords += LastGapLost;
        LastGapResume = FGapStart + LastGapLost;
        if (Gaps == 1)
            FirstGapLost = LastGapLost;
    }

    bool FInGap = false;
    uint64_t FGapStart = 0;
    uint64_t FGapLostTwice = 0;
};

} // namespace board
