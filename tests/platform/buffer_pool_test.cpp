// The per-run buffer pool: what it hands out, what it takes back, and what it allocates.

#include "platform/dma_buffer.h"
#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using platform::TBufferPool;
using platform::TDMABuffer;
using testsupport::TCountingAllocator;

bool AllZero(const TDMABuffer& buffer) {
    return std::all_of(buffer.data(), buffer.data() + buffer.size(),
                       [](uint8_t byte) { return byte == 0; });
}

TEST(BufferPool, HandsOutDistinctZeroFilledBuffersFromOneBlockMadeUpFront) {
    TCountingAllocator allocator;
    TBufferPool pool(4096, 3, allocator);
    EXPECT_EQ(allocator.Allocations(), 1);
    EXPECT_EQ(pool.Capacity(), 3u);

    std::vector<TDMABuffer> taken;
    std::set<const uint8_t*> blocks;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(pool.Take());
        ASSERT_TRUE(taken.back());
        EXPECT_EQ(taken.back().size(), 4096u);
        EXPECT_TRUE(AllZero(taken.back()));
        blocks.insert(taken.back().data());
    }
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_EQ(pool.Outstanding(), 3u);
    EXPECT_EQ(allocator.Allocations(), 1);
    EXPECT_EQ(pool.DryTakes(), 0u);
    taken.clear();
    EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST(BufferPool, BufferGivenBackDirtyComesOutAgainZeroFilled) {
    TCountingAllocator allocator;
    TBufferPool pool(2048, 1, allocator);
    TDMABuffer buffer = pool.Take();
    uint8_t* block = buffer.data();
    std::memset(block, 0xA5, buffer.size());
    // Moved on twice, then let go of by its last owner: it goes back, not to the allocator.
    TDMABuffer queued = std::move(buffer);
    TDMABuffer writer = std::move(queued);
    writer.reset();
    EXPECT_EQ(allocator.Live(), 1);

    TDMABuffer again = pool.Take();
    EXPECT_EQ(again.data(), block);
    EXPECT_TRUE(AllZero(again));
    EXPECT_EQ(allocator.Allocations(), 1);
}

TEST(BufferPool, DryPoolAllocatesCountsAndFreesToTheAllocator) {
    TCountingAllocator allocator;
    TBufferPool pool(1024, 2, allocator);
    TDMABuffer first = pool.Take();
    TDMABuffer second = pool.Take();
    TDMABuffer extra = pool.Take();
    ASSERT_TRUE(extra);
    EXPECT_TRUE(AllZero(extra));
    EXPECT_EQ(extra.size(), 1024u);
    EXPECT_EQ(pool.DryTakes(), 1u);
    EXPECT_EQ(allocator.Allocations(), 2);
    EXPECT_EQ(pool.Outstanding(), 2u); // the extra one is not the pool's

    extra.reset();
    EXPECT_EQ(allocator.Live(), 1); // freed, not kept in the pool
    allocator.RefuseAfter(2);
    EXPECT_FALSE(pool.Take()); // dry, and the allocator refuses: an empty buffer
    EXPECT_EQ(pool.DryTakes(), 2u);
}

TEST(BufferPool, WithoutItsBlockEveryTakeAllocates) {
    TCountingAllocator allocator;
    allocator.RefuseAfter(0);
    TBufferPool pool(1024, 8, allocator);
    EXPECT_EQ(pool.Capacity(), 0u);
    EXPECT_FALSE(pool.Take());
    allocator.RefuseAfter(-1);
    TDMABuffer buffer = pool.Take();
    EXPECT_TRUE(buffer);
    EXPECT_EQ(pool.DryTakes(), 2u);
}

// One thread takes, as the acquisition thread does; another writes and lets go, as the writer
// does. Under the thread sanitizer this also checks the free list's ordering.
TEST(BufferPool, TakerAndGiverOnTwoThreadsLoseNoBuffer) {
    constexpr int Rounds = 20000;
    constexpr std::size_t Size = 256;
    TCountingAllocator allocator;
    TBufferPool pool(Size, 8, allocator);
    std::vector<TDMABuffer> handed(Rounds);
    std::atomic<int> ready{0};
    std::atomic<bool> dirty{false};
    std::thread giver([&] {
        for (int i = 0; i < Rounds; ++i) {
            while (ready.load(std::memory_order_acquire) <= i)
                std::this_thread::yield();
            std::memset(handed[i].data(), 0xFF, Size);
            handed[i].reset();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        TDMABuffer buffer = pool.Take();
        if (!AllZero(buffer))
            dirty = true;
        handed[i] = std::move(buffer);
        ready.store(i + 1, std::memory_order_release);
    }
    giver.join();
    EXPECT_FALSE(dirty.load());
    EXPECT_EQ(pool.Outstanding(), 0u);
    // Whatever ran dry was allocated and freed again; nothing is left behind.
    EXPECT_EQ(allocator.Live(), 1);
    EXPECT_EQ(static_cast<std::size_t>(allocator.Allocations()), 1 + pool.DryTakes());
}

} // namespace
