#include "board/overlapped.h"
#include "platform/event.h"
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::GetLastErrorCode;
using platform::SetLastErrorCode;
using platform::TEvent;

constexpr auto kHung = 20s;

// Completes a read the way a driver does: fields, then State with release ordering, then the
// event, and nothing after that.
void Complete(AsyncIoBlock& block, uint32_t state, uint32_t errorCode, uint32_t bytes) {
    AsyncEvent* event = block.Event; // read before State: the block may be gone right after
    block.ErrorCode = errorCode;
    block.BytesTransferred = bytes;
    __atomic_store_n(&block.State, state, __ATOMIC_RELEASE);
    if (event != nullptr)
        event->Signal(event);
}

struct TRead {
    board::TReadEvent Event;
    AsyncIoBlock Block{};
    TRead() {
        Block.Event = &Event;
        Block.State = AsyncPending;
    }
};

TEST(TReadEvent, TheDriversSignalSetsTheEvent) {
    board::TReadEvent event;
    AsyncEvent* asC = &event;
    ASSERT_NE(asC->Signal, nullptr);
    asC->Signal(asC);
    EXPECT_TRUE(event.Event().IsSignalled());
    EXPECT_EQ(board::TReadEvent::From(asC), &event);
    EXPECT_EQ(board::TReadEvent::From(nullptr), nullptr);
    AsyncEvent foreign{[](AsyncEvent*) {}};
    EXPECT_EQ(board::TReadEvent::From(&foreign), nullptr);
}

TEST(GetOverlappedResult, CompletionFromAnotherThreadThroughTheEvent) {
    TRead read;
    std::thread driver([&] { Complete(read.Block, AsyncSucceeded, 0, 4096); });
    uint32_t bytes = 0;
    SetLastErrorCode(77);
    EXPECT_TRUE(board::GetOverlappedResult(read.Block, bytes));
    driver.join();
    EXPECT_EQ(bytes, 4096u);
    EXPECT_TRUE(board::IsComplete(read.Block));
    // The completion's signal was taken: nothing stale is left for the next read.
    EXPECT_FALSE(read.Event.Event().IsSignalled());
}

TEST(GetOverlappedResult, FailureSetsTheLastErrorToItsCode) {
    TRead read;
    Complete(read.Block, AsyncFailed, 995, 0);
    uint32_t bytes = 1;
    EXPECT_FALSE(board::GetOverlappedResult(read.Block, bytes));
    EXPECT_EQ(GetLastErrorCode(), 995u);
    EXPECT_EQ(bytes, 0u);
}

TEST(GetOverlappedResult, FailureWithoutACodeLeavesLastErrorZero) {
    TRead read;
    Complete(read.Block, AsyncFailed, 0, 0);
    SetLastErrorCode(123);
    uint32_t bytes = 0;
    EXPECT_FALSE(board::GetOverlappedResult(read.Block, bytes, 1s));
    EXPECT_EQ(GetLastErrorCode(), 0u);
    EXPECT_TRUE(board::IsComplete(read.Block));
}

TEST(GetOverlappedResult, BoundedWaitOnAPendingReadTimesOutWith996) {
    TRead read;
    uint32_t bytes = 5;
    SetLastErrorCode(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(board::GetOverlappedResult(read.Block, bytes, 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(GetLastErrorCode(), 996u);
    EXPECT_EQ(GetLastErrorCode(), 996u);
    EXPECT_FALSE(board::IsComplete(read.Block));
    EXPECT_EQ(bytes, 5u);

    // A zero time-out only looks.
    SetLastErrorCode(0);
    EXPECT_FALSE(board::GetOverlappedResult(read.Block, bytes, 0ns));
    EXPECT_EQ(GetLastErrorCode(), 996u);

    // The read completes later; the next wait sees it.
    Complete(read.Block, AsyncSucceeded, 0, 64);
    EXPECT_TRUE(board::GetOverlappedResult(read.Block, bytes, 0ns));
    EXPECT_EQ(bytes, 64u);
}

TEST(GetOverlappedResult, StaleSignalIsNoCompletion) {
    TRead read;
    read.Event.Event().Set(); // left over from an earlier read of the same block
    uint32_t bytes = 0;
    SetLastErrorCode(0);
    EXPECT_FALSE(board::GetOverlappedResult(read.Block, bytes, 30ms));
    EXPECT_EQ(GetLastErrorCode(), 996u);
    EXPECT_FALSE(board::IsComplete(read.Block));

    read.Event.Event().Set();
    std::thread driver([&] { Complete(read.Block, AsyncSucceeded, 0, 8); });
    EXPECT_TRUE(board::GetOverlappedResult(read.Block, bytes));
    driver.join();
    EXPECT_EQ(bytes, 8u);
}

TEST(GetOverlappedResult, StaleSignalDuringAnUnlimitedWaitIsNoCompletion) {
    TRead read;
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    uint32_t bytes = 0;
    read.Event.Event().Set(); // left over from an earlier read of the same block
    std::thread waiter([&] {
        result = board::GetOverlappedResult(read.Block, bytes);
        returned = true;
    });
    // Nothing but the waiter takes the signal, and the read is still pending: once the signal
    // is gone, the waiter has woken on it and must look and wait again. Looking takes the
    // signal too, so it is put back each time it was still there.
    const auto giveUp = std::chrono::steady_clock::now() + kHung;
    while (read.Event.Event().IsSignalled() && std::chrono::steady_clock::now() < giveUp) {
        read.Event.Event().Set();
        std::this_thread::yield();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the waiter never took the signal";
    Complete(read.Block, AsyncSucceeded, 0, 16);
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(result);
    EXPECT_EQ(bytes, 16u);
}

TEST(GetOverlappedResult, ReadsAcrossReusesOfOneBlock) {
    // The acquisition thread reuses each block for the next read without clearing it.
    TRead read;
    for (uint32_t round = 1; round <= 200; ++round) {
        __atomic_store_n(&read.Block.State, static_cast<uint32_t>(AsyncPending), __ATOMIC_RELEASE);
        std::thread driver([&] { Complete(read.Block, AsyncSucceeded, 0, round); });
        uint32_t bytes = 0;
        ASSERT_TRUE(board::GetOverlappedResult(read.Block, bytes));
        EXPECT_EQ(bytes, round);
        driver.join();
    }
    EXPECT_FALSE(read.Event.Event().IsSignalled());
}

TEST(GetOverlappedResult, WaiterMayFreeBlockAndEventAtOnce) {
    // Under the sanitizers this catches a driver-side Signal that still touches the event
    // after the waiter has returned.
    for (int round = 0; round < 300; ++round) {
        auto read = std::make_unique<TRead>();
        AsyncIoBlock* block = &read->Block;
        std::thread driver([block] { Complete(*block, AsyncSucceeded, 0, 1); });
        uint32_t bytes = 0;
        ASSERT_TRUE(board::GetOverlappedResult(*block, bytes));
        read.reset();
        driver.join();
    }
}

TEST(GetOverlappedResult, WithoutAnEventItStillSeesTheCompletion) {
    AsyncIoBlock block{};
    block.State = AsyncPending;
    std::thread driver([&] { Complete(block, AsyncSucceeded, 0, 32); });
    uint32_t bytes = 0;
    EXPECT_TRUE(board::GetOverlappedResult(block, bytes, kHung));
    driver.join();
    EXPECT_EQ(bytes, 32u);
}

TEST(IsComplete, FollowsTheState) {
    AsyncIoBlock block{};
    EXPECT_FALSE(board::IsComplete(block));
    block.State = AsyncSucceeded;
    EXPECT_TRUE(board::IsComplete(block));
    block.State = AsyncFailed;
    EXPECT_TRUE(board::IsComplete(block));
}

struct TFakeDevice : AsyncDevice {
    int Calls = 0;
    uint32_t Result = 0;
    TFakeDevice() {
        CancelIo = [](AsyncDevice* self) {
            auto* device = static_cast<TFakeDevice*>(self);
            ++device->Calls;
            return device->Result;
        };
    }
};

TEST(CancelIo, CallsTheDriver) {
    TFakeDevice device;
    EXPECT_EQ(board::CancelIo(&device), 0u);
    device.Result = 1168;
    EXPECT_EQ(board::CancelIo(&device), 1168u);
    EXPECT_EQ(device.Calls, 2);
}

TEST(CancelIo, NullDeviceIsAnInvalidHandle) {
    EXPECT_EQ(board::CancelIo(nullptr), 6u);
}

} // namespace
