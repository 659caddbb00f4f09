#include "platform/dma_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
class THeapAllocator final : public TBufferAllocator {
public:
    void* Allocate(std::size_t size) override { return std::calloc(size, 1); }
    void Free(void* block, std::size_t) noexcept override { std::free(block); }
};

constexpr uint64_t IndexMask = 0xFFFFFFFFu;

uint64_t NextHead(uint64_t head, uint32_t index) {
    return ((head >> 32) + 1) << 32 | index;
}
} // namespace

TBufferAllocator& HeapAllocator() {
    static auto* allocator = new THeapAllocator; // never destroyed: buffers may outlive statics
    return *allocator;
}

void TDMABuffer::reset() noexcept {
    if (FData != nullptr) {
        if (FPool != nullptr)
            FPool->GiveBack(FData);
        else if (FAllocator != nullptr)
            FAllocator->Free(FData, FCapacity);
    }
    FData = nullptr;
    FSize = 0;
    FCapacity = 0;
    FPool = nullptr;
    FAllocator = nullptr;
}

TDMABuffer TDMABuffer::Allocate(std::size_t size, TBufferAllocator& allocator) {
    TDMABuffer buffer;
    // A zero-sized request yields the empty buffer: there is nothing a transfer could fill.
    if (size == 0)
        return buffer;
    auto* block = static_cast<uint8_t*>(allocator.Allocate(size));
    if (block == nullptr)
        return buffer;
    buffer.FData = block;
    buffer.FSize = size;
    buffer.FCapacity = size;
    buffer.FAllocator = &allocator;
    return buffer;
}

TBufferPool::TBufferPool(std::size_t bufferSize, std::size_t count, TBufferAllocator& allocator)
    : FBufferSize(bufferSize), FAllocator(allocator) {
    if (bufferSize == 0 || count == 0 || count >= IndexMask || bufferSize > SIZE_MAX / count)
        return;
    const std::size_t bytes = bufferSize * count;
    FBlock = static_cast<uint8_t*>(allocator.Allocate(bytes));
    if (FBlock == nullptr)
        return;
    FNext.reset(new (std::nothrow) std::atomic<uint32_t>[count]);
    if (!FNext) {
        allocator.Free(FBlock, bytes);
        FBlock = nullptr;
        return;
    }
    FCount = count;
    // Every page written now, so that no transfer is the first to touch one; locked where the
    // process may, so that none is paged out either. Refused quietly: the run works without.
    std::memset(FBlock, 0, bytes);
    FLocked = mlock(FBlock, bytes) == 0;
    for (std::size_t i = 0; i < count; ++i)
        FNext[i].store(i + 1 < count ? static_cast<uint32_t>(i + 2) : 0, std::memory_order_relaxed);
    FHead.store(1, std::memory_order_release);
}

TBufferPool::~TBufferPool() {
    if (FBlock == nullptr)
        return;
    if (FLocked)
        munlock(FBlock, FBufferSize * FCount);
    FAllocator.Free(FBlock, FBufferSize * FCount);
}

TDMABuffer TBufferPool::Take() {
    if (TDMABuffer buffer = TakePooled())
        return buffer;
    // Dry: a user of the pool that may allocate loses no data, it only costs time.
    return TDMABuffer::Allocate(FBufferSize, FAllocator);
}

TDMABuffer TBufferPool::TakePooled() {
    uint64_t head = FHead.load(std::memory_order_acquire);
    for (;;) {
        const auto index = static_cast<uint32_t>(head & IndexMask);
        if (index == 0) {
            FDryTakes.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        const uint32_t next = FNext[index - 1].load(std::memory_order_relaxed);
        if (FHead.compare_exchange_weak(head, NextHead(head, next), std::memory_order_acquire,
                                        std::memory_order_acquire)) {
            FOutstanding.fetch_add(1, std::memory_order_relaxed);
            TDMABuffer buffer;
            buffer.FData = FBlock + (index - 1) * FBufferSize;
            buffer.FSize = FBufferSize;
            buffer.FCapacity = FBufferSize;
            buffer.FPool = this;
            return buffer;
        }
    }
}

void TBufferPool::GiveBack(uint8_t* data) noexcept {
    // Zero-filled here, by the thread that lets go (the writer), not by the time-critical taker.
    std::memset(data, 0, FBufferSize);
    const auto index = static_cast<uint32_t>((data - FBlock) / FBufferSize + 1);
    uint64_t head = FHead.load(std::memory_order_relaxed);
    do {
        FNext[index - 1].store(static_cast<uint32_t>(head & IndexMask), std::memory_order_relaxed);
    } while (!FHead.compare_exchange_weak(head, NextHead(head, index), std::memory_order_release,
                                          std::memory_order_relaxed));
    FOutstanding.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace platform
