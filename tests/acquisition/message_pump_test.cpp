// The headless window's pump while a run holds its mailbox's clock: the acquisition thread's
// posts wake nobody then, so the pump must look on the clock by itself.

#include "fake_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

// The scheduler state letter of thread `tid` of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(MessagePump, ADepthPostedWhileThePumpWaitsIsHandledOnTheClock) {
    TFakeWindow window;
    window.Messages.HoldClock(true);
    const pid_t pumpThread = gettid();
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
        while (!waiting.load())
            std::this_thread::yield();
        // Post once the pump sleeps in its wait, so that only its clock can find the depth.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ThreadState(pumpThread) != 'S' && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        window.Messages.PostQueueDepth(7);
    });
    waiting.store(true);
    // A pump that waits for a wake-up only would sleep the whole hour (the test's time-out).
    window.Messages.ProcessMessages(std::chrono::hours(1));
    poster.join();
    EXPECT_EQ(window.Depths, std::vector<int32_t>{7});
}

} // namespace
