#pragma once
// The rows of an HDF5 export's "gaps": for each gap, the row of "data" after it and the
// board's sweeps that have no row there. A row's sweep of the run is its index plus the lost
// sweeps of every gap at or before it. Counts are 64-bit throughout: a log passes 2^32 words
// in under twenty minutes at the board's top rate.

#include "logread/raw_scan.h"

#include <cstdint>
#include <vector>

// Pairs (row, lost sweeps), one per gap of `gaps` (in the order of the log) of a log of
// `channels` channels. A gap that resumes mid-sweep costs the sweeps it cut on both sides as
// well as those it lost whole: the first sweep after it starts at the first multiple of the
// channel count at or after the board's sample position where the stream resumes (the gap
// rule's, TRawGap::Resume).
inline std::vector<int64_t> Hdf5GapRows(const std::vector<logread::TRawGap>& gaps,
                                        uint32_t channels) {
    std::vector<int64_t> rows;
    uint64_t lostSweeps = 0;
    for (const logread::TRawGap& gap : gaps) {
        const uint64_t nextSweep = (gap.Resume + channels - 1) / channels;
        // Only words out of step with the channel order (not a board's log) can put the
        // sweeps already counted past it.
        const uint64_t counted = gap.Sweep + lostSweeps;
        const uint64_t lost = nextSweep > counted ? nextSweep - counted : 0;
        lostSweeps += lost;
        rows.push_back(static_cast<int64_t>(gap.Sweep));
        rows.push_back(static_cast<int64_t>(lost));
    }
    return rows;
}
