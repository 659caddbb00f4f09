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
