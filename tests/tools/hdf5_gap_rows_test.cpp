// The HDF5 export's gap rows from the gaps of a raw log: where each gap's row goes and how many
// of the board's sweeps it cost, also past 2^32 words.

#include "tools/adlog-convert/gap_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using logread::TRawGap;

TEST(Hdf5GapRows, EachGapCostsTheSweepsItCutAndThoseItLost) {
    struct TCase {
        const char* Name;
        uint32_t Channels;
        std::vector<TRawGap> Gaps; // first row after it, first invalid word, invalid words, lost,
                                   // sample position it resumes at
        std::vector<int64_t> Rows;
    };
    const TCase cases[] = {
        {"at the start, 2 words lost: sweep 0 cut", 16, {{0, 0, 2, 2, 2}}, {0, 1}},
        {"place 6 of sweep 100, 50 words lost: resumes at place 8 of sweep 103",
         16,
         {{100, 1600 + 6, 2, 50, 1656}},
         {100, 4}},
        // The log as the board sends it: each gap's two marker words in place of what it lost.
        {"at the start, mid-sweep, then two whole sweeps",
         16,
         {{0, 0, 2, 20, 20}, {98, 1588, 2, 50, 1656}, {294, 4734, 2, 32, 4832}},
         {0, 2, 98, 4, 294, 2}},
        {"2 channels, two sweeps lost whole", 2, {{5, 10, 2, 4, 14}}, {5, 2}},
        {"past 2^32 words", 16, {{312500000, 5000000006, 2, 50, 5000000056}}, {312500000, 4}},
        {"past 2^32 words, after a gap that also was",
         16,
         {{312500000, 5000000006, 2, 50, 5000000056},
          {312500200, 5000003226, 2, 4294967296, 9294970570}},
         {312500000, 4, 312500200, 268435457}},
        {"words out of step with the channel order give no negative count",
         16,
         {{10, 16, 2, 0, 16}},
         {10, 0}},
        {"no gaps", 16, {}, {}},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        EXPECT_EQ(Hdf5GapRows(test.Gaps, test.Channels), test.Rows);
    }
}

} // namespace
