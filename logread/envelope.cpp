/*
 * Summarises sweeps as a pyramid of per-channel minima, maxima and flags, and fills columns from
 * it. Level 0 has buckets of 2^FShift sweeps, and each coarser level merges groups of finer
 * buckets. Gap changes level 0 and lowers FDirty; Complete rebuilds the coarser levels from there,
 * so it must run before FillColumns can show recent changes from them. When level 0 would exceed
 * FMaxBuckets, it is dropped and the next level takes its place.
 */
#include "logread/envelope.h"

#include <sys/mman.h>

#include <algorithm>

namespace logread {

// Only a hint: the result is ignored, so a refusal, as for an address off a page boundary, changes
// nothing.
void AdviseHugePages(void* memory, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    ::madvise(memory, bytes, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

// Makes `bucket` valid in level 0. Dropping a level raises FShift, so callers must work out their
// index again afterwards.
void TSummary::Grow(uint64_t bucket) {
    while (bucket >= FMaxBuckets) {
        DropFinest();
        bucket >>= LevelShift;
    }
    TLevel& finest = FLevels[0];
    if (bucket >= finest.Flags.size()) {
        // Room for a stretch of buckets at a time, emptied once; only the filled ones count.
        const std::size_t step = 4096;
        std::size_t buckets =
            std::min(FMaxBuckets, (static_cast<std::size_t>(bucket) / step + 1) * step);
        if (buckets > finest.Flags.capacity() && bucket < finest.Flags.capacity())
            buckets = finest.Flags.capacity(); // the room reserved is used up first
        if (finest.Flags.capacity() < buckets) {
            const std::size_t capacity =
                std::min(FMaxBuckets, std::max(buckets, 2 * finest.Flags.size()));
            finest.Cells.reserve(capacity * MaxChannels);
            finest.Flags.reserve(capacity);
        }
        finest.Cells.resize(buckets * MaxChannels);
        finest.Flags.resize(buckets);
    }
    FBuckets = finest.Filled = static_cast<std::size_t>(bucket) + 1;
}

void TSummary::Reserve(uint64_t sweeps) {
    if (FBuckets != 0 || FLevels.size() != 1)
        return;
    // Starting with wide enough buckets spares later drops: with FMaxBuckets 1000, FShift 0 and
    // LevelShift 2, 5000 sweeps raise FShift to 4.
    while ((sweeps >> FShift) >= FMaxBuckets)
        FShift += LevelShift;
    const std::size_t buckets =
        std::min<std::size_t>(FMaxBuckets, static_cast<std::size_t>(sweeps >> FShift) + 1);
    FLevels[0].Cells.reserve(buckets * MaxChannels);
    FLevels[0].Flags.reserve(buckets);
}

void TSummary::DropFinest() {
    // The next level must have everything merged into it before level 0 goes, as it becomes the
    // new level 0.
    Complete();
    if (FLevels.size() == 1)
        FLevels.emplace_back();
    FLevels.erase(FLevels.begin());
    FShift += LevelShift;
    FBuckets = FLevels[0].Filled;
}

void TSummary::Gap(uint64_t firstSweep, uint64_t endSweep) {
    // endSweep is exclusive and must be above firstSweep; with FShift 4, firstSweep 10 and
    // endSweep 40 flag buckets 0 to 2.
    uint64_t last = (endSweep - 1) >> FShift;
    if (last >= FBuckets)
        Grow(last);
    last = (endSweep - 1) >> FShift; // the levels may have changed
    const uint64_t first = firstSweep >> FShift;
    for (uint64_t bucket = first; bucket <= last; ++bucket)
        FLevels[0].Flags[bucket] |= FlagGap;
    FDirty = std::min(FDirty, first);
    FSweeps = std::max(FSweeps, endSweep);
}

void TSummary::Complete() {
    FCompleteSweeps = FSweeps;
    if (FDirty == std::numeric_limits<uint64_t>::max())
        return;
    uint64_t dirty = FDirty;
    for (std::size_t level = 1;; ++level) {
        const std::size_t finerBuckets = FLevels[level - 1].Filled;
        // Level 1 is built even from a single bucket, which gives DropFinest a level to promote;
        // above it, one bucket ends the pyramid.
        if (finerBuckets == 0 || (finerBuckets == 1 && level > 1))
            break;
        if (level == FLevels.size())
            FLevels.emplace_back();
        // Taken only after the append, which may move the levels and leave earlier references
        // dangling.
        const TLevel& finer = FLevels[level - 1];
        TLevel& coarse = FLevels[level];
        const std::size_t buckets = (finerBuckets + 3) >> LevelShift;
        coarse.Cells.resize(buckets * MaxChannels);
        coarse.Flags.resize(buckets);
        coarse.Filled = buckets;
        dirty >>= LevelShift;
        // Buckets from the dirty one on are rebuilt from empty: with LevelShift 2, 18 finer
        // buckets dirty from 9 make 5 coarse ones, of which 2 to 4 are redone.
        for (std::size_t bucket = dirty; bucket < buckets; ++bucket) {
            TMinMax* cells = &coarse.Cells[bucket * MaxChannels];
            uint8_t flags = 0;
            std::fill(cells, cells + MaxChannels, TMinMax{});
            const std::size_t end = std::min(finerBuckets, (bucket + 1) << LevelShift);
            for (std::size_t part = bucket << LevelShift; part < end; ++part) {
                const TMinMax* source = &finer.Cells[part * MaxChannels];
                for (unsigned channel = 0; channel < MaxChannels; ++channel)
                    cells[channel].Merge(source[channel]);
                flags |= finer.Flags[part];
            }
            coarse.Flags[bucket] = flags;
        }
    }
    FDirty = std::numeric_limits<uint64_t>::max();
}

std::size_t TSummary::MemoryBytes() const {
    std::size_t bytes = 0;
    for (const TLevel& level : FLevels)
        bytes += level.Cells.capacity() * sizeof(TMinMax) + level.Flags.capacity();
    return bytes;
}

bool TSummary::FillColumns(TEnvelope& envelope, double firstSweep, double sweepsPerColumn,
                           std::size_t first, std::size_t end) const {
    std::size_t level = 0;
    if (static_cast<double>(BucketSweeps(0)) > sweepsPerColumn)
        return false;
    while (level + 1 < FLevels.size() &&
           static_cast<double>(BucketSweeps(level + 1)) <= sweepsPerColumn)
        ++level;
    const unsigned shift = FShift + LevelShift * static_cast<unsigned>(level);
    const TLevel& source = FLevels[level];
    const uint64_t buckets = source.Filled;
    for (std::size_t column = first; column < end; ++column) {
        // Both edges round down to whole buckets, and neighbouring columns share an edge, so no
        // bucket is counted twice: with shift 4, edges 100 and 150 take buckets 6 to 8 and are
        // stored as 96 and 144.
        const uint64_t from = ColumnEdge(firstSweep, sweepsPerColumn, column) >> shift;
        const uint64_t to = ColumnEdge(firstSweep, sweepsPerColumn, column + 1) >> shift;
        envelope.Edges[column] = from << shift;
        envelope.Edges[column + 1] = to << shift;
        TColumn& out = envelope.Columns[column];
        out = TColumn{};
        for (uint64_t bucket = from; bucket < to && bucket < buckets; ++bucket) {
            const TMinMax* cells = &source.Cells[bucket * MaxChannels];
            for (unsigned channel = 0; channel < MaxChannels; ++channel)
                out.Lane[channel].Merge(cells[channel]);
            out.Flags |= source.Flags[bucket];
        }
    }
    return true;
}

} // namespace logread
