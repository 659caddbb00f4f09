#pragma once
// The min/max summary of a log at several resolutions, and the per-pixel-column envelope drawn
// from it. Memory stays bounded: when the finest level would pass MaxBuckets buckets, it is
// dropped and the next coarser one becomes the finest. Not thread-safe: TLogDocument guards it.

#include "logread/sample_decoder.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace logread {

// Asks for huge pages for [memory, memory + bytes) (2 MiB aligned); nothing where there are
// none.
void AdviseHugePages(void* memory, std::size_t bytes);

struct TMinMax {
    int16_t Min = std::numeric_limits<int16_t>::max();
    int16_t Max = std::numeric_limits<int16_t>::min();

    bool Empty() const { return Min > Max; }
    void Add(int16_t value) {
        Min = value < Min ? value : Min;
        Max = value > Max ? value : Max;
    }
    void Merge(TMinMax other) {
        Min = other.Min < Min ? other.Min : Min;
        Max = other.Max > Max ? other.Max : Max;
    }
    bool operator==(const TMinMax&) const = default;
};

// A column or bucket holds invalid words or a gap.
constexpr uint8_t FlagGap = 1;
// A column's values are a preview from a few words read where the summary has not reached yet.
constexpr uint8_t FlagPreview = 2;

struct TColumn {
    TMinMax Lane[MaxChannels];
    uint8_t Flags = 0;
};

// Columns of a view: column i shows sweeps [Edges[i], Edges[i + 1]).
struct TEnvelope {
    std::vector<uint64_t> Edges;
    std::vector<TColumn> Columns;
};

// Memory for the summary's large arrays in huge pages where the system gives them on request:
// the finest level of a large file is tens of MB, and taking it 4 KiB page by page costs the
// pass more time than all of its min/max work.
template <class T> struct THugePageAllocator {
    using value_type = T;
    THugePageAllocator() = default;
    template <class U> THugePageAllocator(const THugePageAllocator<U>&) {}
    T* allocate(std::size_t count);
    void deallocate(T* memory, std::size_t) { std::free(memory); }
    template <class U> bool operator==(const THugePageAllocator<U>&) const { return true; }
};

template <class T> T* THugePageAllocator<T>::allocate(std::size_t count) {
    constexpr std::size_t Huge = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(T);
    void* memory = nullptr;
    if (bytes >= Huge) {
        memory = std::aligned_alloc(Huge, (bytes + Huge - 1) / Huge * Huge);
        if (memory)
            AdviseHugePages(memory, (bytes + Huge - 1) / Huge * Huge);
    } else {
        memory = std::malloc(bytes);
    }
    if (!memory)
        throw std::bad_alloc();
    return static_cast<T*>(memory);
}

class TSummary {
public:
    static constexpr unsigned FirstShift = 6; // finest buckets hold 64 sweeps at first
    static constexpr unsigned LevelShift = 2; // each level's buckets hold 4 of the finer ones
    static constexpr std::size_t MaxBuckets = std::size_t{1} << 20;

    explicit TSummary(std::size_t maxBuckets = MaxBuckets) : FMaxBuckets(maxBuckets) {}

    // The sink of the decoders (builder thread).
    void Sample(unsigned channel, uint64_t sweep, int16_t counts) {
        uint64_t bucket = sweep >> FShift;
        if (bucket >= FBuckets) [[unlikely]] {
            Grow(bucket);
            bucket = sweep >> FShift; // the finest level may have been dropped
        }
        FLevels[0].Cells[bucket * MaxChannels + channel].Add(counts);
        if (bucket < FDirty)
            FDirty = bucket;
        if (sweep >= FSweeps)
            FSweeps = sweep + 1;
    }
    // Marks the sweeps of a gap; its words are counted by the gap rule (board::TGapTally).
    void Gap(uint64_t firstSweep, uint64_t endSweep);
    // Sweeps [firstSweep, endSweep), all in one finest bucket, with each channel's min/max.
    void AddSweeps(uint64_t firstSweep, uint64_t endSweep, const TMinMax* channels) {
        uint64_t bucket = firstSweep >> FShift;
        if (bucket >= FBuckets) [[unlikely]] {
            Grow(bucket);
            bucket = firstSweep >> FShift;
        }
        TMinMax* cells = &FLevels[0].Cells[bucket * MaxChannels];
        for (unsigned channel = 0; channel < MaxChannels; ++channel)
            cells[channel].Merge(channels[channel]);
        if (bucket < FDirty)
            FDirty = bucket;
        if (endSweep > FSweeps)
            FSweeps = endSweep;
    }
    // Room for about `sweeps` sweeps, made before the first sample: buckets as wide as the
    // finest level would become by then, and its memory in one piece.
    void Reserve(uint64_t sweeps);
    // The finest bucket's width is 1 << BucketShift() sweeps.
    unsigned BucketShift() const { return FShift; }

    // Brings the coarser levels up to date with the finest one: only the buckets filled since
    // the last call, so calling it at the rate the picture is redrawn costs next to nothing.
    void Complete();

    // Sweeps covered at the last Complete: 0 to the last seen then. The levels agree up to
    // there; samples added since are not shown until the next Complete.
    uint64_t Sweeps() const { return FCompleteSweeps; }
    uint64_t BucketSweeps(unsigned level) const {
        return uint64_t{1} << (FShift + LevelShift * level);
    }
    std::size_t MemoryBytes() const;

    // Fills columns [first, end) of `envelope` (Edges set for all columns) from the coarsest
    // level whose buckets are no wider than a column; the edges are moved down to that level's
    // bucket boundaries. False when even the finest buckets are wider than a column.
    bool FillColumns(TEnvelope& envelope, double firstSweep, double sweepsPerColumn,
                     std::size_t first, std::size_t end) const;

private:
    struct TLevel {
        std::vector<TMinMax, THugePageAllocator<TMinMax>> Cells; // MaxChannels per bucket
        std::vector<uint8_t> Flags;
        std::size_t Filled = 0; // buckets up to the last one that holds anything
    };
    void Grow(uint64_t bucket);
    void DropFinest();

    std::size_t FMaxBuckets;
    std::vector<TLevel> FLevels = std::vector<TLevel>(1);
    unsigned FShift = FirstShift;
    uint64_t FBuckets = 0; // finest buckets filled: up to the last one a sample went into
    uint64_t FDirty = std::numeric_limits<uint64_t>::max();
    uint64_t FSweeps = 0;
    uint64_t FCompleteSweeps = 0;
};

// Column i of a view starting at `firstSweep` with `sweepsPerColumn` begins at this sweep: the
// first whole sweep at or after its left edge, so that sample k lies in the column whose span
// holds k (its own place on the axis, not the next column's).
inline uint64_t ColumnEdge(double firstSweep, double sweepsPerColumn, std::size_t column) {
    const double edge = firstSweep + sweepsPerColumn * static_cast<double>(column);
    if (edge <= 0)
        return 0;
    const double whole = std::floor(edge);
    // A sweep the edge meets but for rounding belongs to the column.
    return static_cast<uint64_t>(edge - whole <= edge * 1e-15 + 1e-12 ? whole : whole + 1);
}

} // namespace logread
