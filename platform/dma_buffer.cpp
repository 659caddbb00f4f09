#include "platform/dma_buffer.h"

#include <atomic>
#include <cstdlib>

namespace platform {

namespace {
// Allocations still allowed to succeed; negative means no limit (the normal case).
std::atomic<long> gAllocationsAllowed{-1};

bool TakeAllocationAllowance() {
    long allowed = gAllocationsAllowed.load(std::memory_order_relaxed);
    while (allowed >= 0) {
        if (allowed == 0)
            return false;
        if (gAllocationsAllowed.compare_exchange_weak(allowed, allowed - 1,
                                                      std::memory_order_relaxed))
            return true;
    }
    return true;
}
} // namespace

void TDMABuffer::TFree::operator()(uint8_t* p) const noexcept {
    std::free(p);
}

TDMABuffer TDMABuffer::Allocate(std::size_t size) {
    TDMABuffer buffer;
    // A zero-sized request yields the empty buffer: there is nothing a transfer could fill.
    if (size == 0 || !TakeAllocationAllowance())
        return buffer;
    auto* block = static_cast<uint8_t*>(std::calloc(size, 1));
    if (block == nullptr)
        return buffer;
    buffer.FData.reset(block);
    buffer.FSize = size;
    return buffer;
}

namespace testing {
void FailBufferAllocationsAfter(long count) {
    gAllocationsAllowed.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}
} // namespace testing

} // namespace platform
