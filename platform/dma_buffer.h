#pragma once
// A zero-filled DMA buffer with exactly one owner at a time: the transfer record, then the log
// queue, then the writer, which gives it back. Move-only so the compiler checks each hand-over.
// A buffer taken from a run's pool goes back to that pool when its owner lets go of it; any
// other buffer goes back to the allocator it came from.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Where buffer memory comes from. The default is the C heap; tests inject their own to count.
class TBufferAllocator {
public:
    virtual ~TBufferAllocator() = default;
    // Any thread. A zero-filled block of `size` bytes (size > 0), or nullptr when memory could
    // not be had. May lock and fault pages in: never on the time-critical path unless counted.
    virtual void* Allocate(std::size_t size) = 0;
    // Any thread. Gives back a block Allocate returned, with the size it was asked for.
    virtual void Free(void* block, std::size_t size) noexcept = 0;
};

// The C heap (calloc/free). Lives for the process.
TBufferAllocator& HeapAllocator();

class TBufferPool;

class TDMABuffer {
public:
    TDMABuffer() = default;
    // A new zero-filled buffer of `size` bytes from `allocator`; an empty one (data() ==
    // nullptr) when memory could not be had, and also for size 0. Any thread.
    static TDMABuffer Allocate(std::size_t size, TBufferAllocator& allocator = HeapAllocator());

    TDMABuffer(TDMABuffer&& other) noexcept { TakeFrom(other); }
    TDMABuffer& operator=(TDMABuffer&& other) noexcept {
        if (this != &other) {
            reset();
            TakeFrom(other);
        }
        return *this;
    }
    TDMABuffer(const TDMABuffer&) = delete;
    TDMABuffer& operator=(const TDMABuffer&) = delete;
    ~TDMABuffer() { reset(); }

    uint8_t* data() { return FData; }
    const uint8_t* data() const { return FData; }
    // The bytes that count: all of them, unless Shrink kept only a first part.
    std::size_t size() const { return FSize; }
    // Keeps only the first `size` bytes (a read the driver completed in part); the memory
    // behind them stays the buffer's until reset. Any owner; never allocates.
    void Shrink(std::size_t size) noexcept {
        if (size < FSize)
            FSize = size;
    }
    explicit operator bool() const { return FData != nullptr; }
    // Gives the memory back: to the pool it came from (zero-filled again there, on the calling
    // thread), else to its allocator. Leaves the buffer empty.
    void reset() noexcept;

private:
    friend class TBufferPool;
    void TakeFrom(TDMABuffer& other) noexcept {
        FData = other.FData;
        FSize = other.FSize;
        FCapacity = other.FCapacity;
        FPool = other.FPool;
        FAllocator = other.FAllocator;
        other.FData = nullptr;
        other.FSize = 0;
        other.FCapacity = 0;
        other.FPool = nullptr;
        other.FAllocator = nullptr;
    }

    uint8_t* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;              // what was allocated, for giving it back
    TBufferPool* FPool = nullptr;           // set: a pool buffer
    TBufferAllocator* FAllocator = nullptr; // otherwise: where it goes back
};

// A run's buffers, made before the run and handed out again and again, so that the
// time-critical path neither allocates nor touches new memory.
//
// Made by one thread before the run (allocates, touches and where the process may, locks every
// page in memory; quietly unlocked where it may not). Take: one taking thread at a time.
// Buffers come back from any thread when their owner lets go. Every buffer must be back before
// the pool is destroyed.
class TBufferPool {
public:
    // Creating thread; blocks for memory. `count` buffers of `bufferSize` bytes in one block from
    // `allocator`. When that block cannot be had the pool is empty, and every Take allocates.
    TBufferPool(std::size_t bufferSize, std::size_t count,
                TBufferAllocator& allocator = HeapAllocator());
    ~TBufferPool();
    TBufferPool(const TBufferPool&) = delete;
    TBufferPool& operator=(const TBufferPool&) = delete;

    // The taking thread. Time-critical safe while the pool has buffers: no allocation, no lock,
    // no system call, no first touch. A zero-filled buffer of bufferSize bytes; when the pool is
    // dry, one from the allocator instead (counted by DryTakes); an empty buffer when that
    // fails too.
    TDMABuffer Take();
    // The taking thread. Time-critical safe always: no allocation, no lock, no system call, no
    // first touch. A pool buffer, or an empty one when the pool is dry (counted by DryTakes).
    TDMABuffer TakePooled();

    // Any thread.
    std::size_t BufferSize() const { return FBufferSize; }
    std::size_t Capacity() const { return FCount; }
    bool LockedInMemory() const { return FLocked; }
    std::size_t DryTakes() const { return FDryTakes.load(std::memory_order_relaxed); }
    // Pool buffers handed out and not yet back.
    std::size_t Outstanding() const { return FOutstanding.load(std::memory_order_relaxed); }

private:
    friend class TDMABuffer;
    // Any thread that owned the buffer; zero-fills it, then makes it available again.
    void GiveBack(uint8_t* data) noexcept;

    const std::size_t FBufferSize;
    std::size_t FCount = 0; // 0 when the block could not be had
    TBufferAllocator& FAllocator;
    uint8_t* FBlock = nullptr;
    bool FLocked = false;
    // Free list of buffer numbers + 1 (0 ends it). The head also carries a change count in its
    // upper half so that a stale compare-exchange cannot succeed.
    std::unique_ptr<std::atomic<uint32_t>[]> FNext;
    std::atomic<uint64_t> FHead{0};
    std::atomic<std::size_t> FDryTakes{0};
    std::atomic<std::size_t> FOutstanding{0};
};

} // namespace platform
