#pragma once
// Figures of one run, published by its threads as they go and read by any thread (the window's
// timer, the run record). Each field has one writer; readers take relaxed loads and may see
// figures a moment apart from each other. Owned by whoever starts the run and outlives its
// threads, which get a pointer.

#include <atomic>
#include <cstdint>

namespace logging {

struct TRunCounters {
    // Written by the writer thread as it writes.
    std::atomic<uint64_t> Buffers{0};      // buffers taken from the queue and written
    std::atomic<uint64_t> Words{0};        // 32-bit words of those buffers
    std::atomic<uint64_t> InvalidWords{0}; // words with bit 31 set: samples the board dropped
    std::atomic<uint64_t> Gaps{0};         // runs of invalid words, one across buffer ends
    // Samples the board lost in the gaps closed so far, from the counts its markers carry.
    std::atomic<uint64_t> LostWords{0};
    // A marker carried no count: LostWords then counts such a marker's word as one lost word,
    // a lower bound.
    std::atomic<bool> LostWordsLowerBound{false};
    // Words logged before the first gap (its position in the stream, lost words included), once
    // there is one; -1 before.
    std::atomic<int64_t> FirstGapWord{-1};
    std::atomic<uint64_t> BytesWritten{0}; // the log file's size so far, header included
    std::atomic<bool> WriteFailed{false};  // the writer stopped on a failed write

    // Written by the acquisition thread.
    std::atomic<bool> Realtime{false};           // the time-critical priority was had
    std::atomic<uint64_t> NoDataReports{0};      // "no data from the board" lines posted
    std::atomic<uint64_t> TransferRecords{0};    // transfer records made (each with its event)
    std::atomic<uint64_t> DryPoolTakes{0};       // buffers allocated because the pool was dry
    std::atomic<uint64_t> AbandonedTransfers{0}; // transfers the driver never gave back
};

} // namespace logging
