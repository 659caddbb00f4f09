#pragma once
// A buffer allocator for tests: counts every allocation made through it, and can refuse them
// after a given number, so a test sees exactly what a pool or a run allocated.

#include "platform/dma_buffer.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace testsupport {

class TCountingAllocator final : public platform::TBufferAllocator {
public:
    // Any thread.
    void* Allocate(std::size_t size) override {
        const long made = FAllocations.fetch_add(1) + 1;
        const long limit = FLimit.load();
        if (limit >= 0 && made > limit)
            return nullptr;
        FLive.fetch_add(1);
        return std::calloc(size, 1);
    }
    void Free(void* block, std::size_t) noexcept override {
        FLive.fetch_sub(1);
        std::free(block);
    }

    // Allocations asked for so far, refused ones included.
    long Allocations() const { return FAllocations.load(); }
    // Blocks handed out and not yet freed.
    long Live() const { return FLive.load(); }
    // Refuse every allocation after the first `count` (negative: never refuse).
    void RefuseAfter(long count) { FLimit.store(count); }

private:
    std::atomic<long> FAllocations{0};
    std::atomic<long> FLive{0};
    std::atomic<long> FLimit{-1};
};

} // namespace testsupport
