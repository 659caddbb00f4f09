/*
 * Checks TEvent in both reset modes, first on one thread and then with real waiters. The first
 * constructor argument selects manual reset, the second the initial state. Zero-length waits probe
 * the state without blocking, but on an auto-reset event a successful probe also takes the signal,
 * so the order of the checks matters.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::TEvent;

// Only fails a hung test; every wait that succeeds returns long before.
constexpr auto kHung = 20s;

TEST(TEvent, AutoResetLetsOneWaitThroughPerSet) {
    TEvent event(false, false);
    EXPECT_FALSE(event.WaitFor(0ns));
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ns));
    EXPECT_FALSE(event.WaitFor(0ns));
    event.Set();
    event.Set(); // signals do not count up
    // IsSignalled takes the signal just as a successful wait does, so the second call finds
    // nothing although Set ran twice.
    EXPECT_TRUE(event.IsSignalled());
    EXPECT_FALSE(event.IsSignalled());
}

TEST(TEvent, ManualResetStaysSignalledUntilReset) {
    TEvent event(true, false);
    EXPECT_FALSE(event.IsSignalled());
    event.Set();
    EXPECT_TRUE(event.WaitFor(0ns));
    EXPECT_TRUE(event.WaitFor(0ns));
    EXPECT_TRUE(event.WaitFor(10ms));
    event.Reset();
    EXPECT_FALSE(event.WaitFor(0ns));
}

TEST(TEvent, InitiallySignalled) {
    TEvent manual(true, true);
    EXPECT_TRUE(manual.IsSignalled());
    EXPECT_TRUE(manual.IsSignalled());
    TEvent automatic(false, true);
    EXPECT_TRUE(automatic.IsSignalled());
    EXPECT_FALSE(automatic.IsSignalled());
}

TEST(TEvent, ResetClearsAPendingAutoSignal) {
    TEvent event(false, false);
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.IsSignalled());
}

TEST(TEvent, TimedWaitRunsOutWhenNotSignalled) {
    TEvent event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.WaitFor(30ms));
    // Only the lower bound is checked, as a loaded machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(TEvent, SignalFromAnotherThreadWakesAWaiter) {
    TEvent event(false, false);
    TEvent waiting(true, false);
    std::atomic<bool> woken{false};
    std::thread waiter([&] {
        waiting.Set();
        woken = event.WaitFor(kHung);
    });
    // The waiter is about to wait but may not be blocked yet. A Set that comes first is kept for
    // it, so both orders pass.
    ASSERT_TRUE(waiting.WaitFor(kHung));
    event.Set();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(event.IsSignalled()); // the waiter took the signal
}

TEST(TEvent, UnlimitedWaitReturnsOnSet) {
    TEvent event(false, false);
    std::thread setter([&] { event.Set(); });
    event.Wait();
    setter.join();
    EXPECT_FALSE(event.IsSignalled());
}

TEST(TEvent, AutoResetWakesOneOfTwoWaitersPerSet) {
    TEvent event(false, false);
    // Set after the count goes up, so once passed is seen, through already includes that waiter.
    TEvent passed(false, false);
    std::atomic<int> through{0};
    auto waiterBody = [&] {
        if (event.WaitFor(kHung)) {
            ++through;
            passed.Set();
        }
    };
    std::thread first(waiterBody), second(waiterBody);
    event.Set();
    ASSERT_TRUE(passed.WaitFor(kHung));
    EXPECT_EQ(through.load(), 1);
    // The one signal has been used up by the waiter that went through.
    EXPECT_FALSE(event.WaitFor(0ns));
    // Comes only after the first signal was taken: two Sets in a row would merge into one and
    // leave the second waiter to time out.
    event.Set();
    ASSERT_TRUE(passed.WaitFor(kHung));
    first.join();
    second.join();
    EXPECT_EQ(through.load(), 2);
}

TEST(TEvent, ManualResetWakesEveryWaiter) {
    TEvent event(true, false);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (event.WaitFor(kHung))
                ++through;
        });
    // Some waiters may not have reached their wait yet; the signal stays set, so latecomers pass
    // too.
    event.Set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(through.load(), 4);
    EXPECT_TRUE(event.IsSignalled());
}

TEST(TEvent, WaiterMayDestroyTheEventAsSoonAsItIsSignalled) {
    // The signalling side must be finished with the event once the waiter sees the signal;
    // the sanitizer builds catch any touch after the waiter's delete.
    for (int round = 0; round < 500; ++round) {
        // Allocated on the heap so that it can be deleted right after the wait, while the
        // signaller may still be returning from Set. The join therefore comes after the delete,
        // and many rounds give that overlap a chance to occur.
        auto* event = new TEvent(false, false);
        std::thread signaller([event] { event->Set(); });
        ASSERT_TRUE(event->WaitFor(kHung));
        delete event;
        signaller.join();
    }
}

} // namespace
