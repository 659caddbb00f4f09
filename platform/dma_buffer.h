#pragma once
// A zero-filled DMA buffer with exactly one owner at a time: the transfer record, then the log
// queue, then the writer, which frees it. Move-only so the compiler checks each hand-over.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class TDMABuffer {
public:
    TDMABuffer() = default;
    // A new zero-filled buffer of `size` bytes; an empty one (data() == nullptr) when memory
    // could not be had, and also for size 0. Any thread.
    static TDMABuffer Allocate(std::size_t size);

    TDMABuffer(TDMABuffer&&) noexcept = default;
    TDMABuffer& operator=(TDMABuffer&&) noexcept = default;

    uint8_t* data() { return FData.get(); }
    const uint8_t* data() const { return FData.get(); }
    std::size_t size() const { return FSize; }
    explicit operator bool() const { return FData != nullptr; }
    void reset() {
        FData.reset();
        FSize = 0;
    }

private:
    struct TFree {
        void operator()(uint8_t* p) const noexcept;
    };
    std::unique_ptr<uint8_t[], TFree> FData;
    std::size_t FSize = 0;
};

namespace testing {
// Lets the next `count` allocations succeed and fails every one after that, until called with
// a negative count (the default: never fail). For tests of allocation failures.
void FailBufferAllocationsAfter(long count);
} // namespace testing

} // namespace platform
