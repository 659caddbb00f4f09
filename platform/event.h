#pragma once
// Manual- and auto-reset events with the semantics the worker threads rely on.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class TEvent {
public:
    // Any thread. An auto-reset event lets one waiter through per Set.
    TEvent(bool manualReset, bool initiallySignalled);
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void Set();   // any thread; never blocks
    void Reset(); // any thread; never blocks

    // Any thread; blocks up to `timeout`. True when signalled (an auto-reset event is then
    // reset again). A zero timeout only tests; a negative one waits without a limit.
    bool WaitFor(std::chrono::nanoseconds timeout);
    void Wait(); // blocks without a time-out
    bool IsSignalled() { return WaitFor(std::chrono::nanoseconds::zero()); }

private:
    std::mutex FMutex;
    std::condition_variable FCondition;
    const bool FManualReset;
    bool FSignalled;
};

} // namespace platform
