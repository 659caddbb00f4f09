#pragma once
// A thread object in the style the worker classes are written against: made suspended, started
// once by Resume, asked to end by Terminate, and waited for before it is destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform {

class TThread {
public:
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Owner's thread. Starts the body; a second call does nothing.
    void Resume();
    // Any thread; never blocks. Sets the flag the body looks at.
    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    // Owner's thread; blocks until the body has returned. Returns at once for a thread that
    // was never started.
    void WaitFor();
    // Any thread.
    bool Started() const { return FStarted.load(std::memory_order_acquire); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    int32_t ExitCode() const { return FExitCode.load(std::memory_order_acquire); }

protected:
    TThread(); // created suspended
    // Derived destructors must call this first, so the body never runs on a half-destroyed
    // object: a started, unfinished thread is asked to terminate and waited for.
    void TerminateAndWait();
    virtual ~TThread();

    virtual void Execute() = 0;
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    void SetExitCode(int32_t code) { FExitCode.store(code, std::memory_order_release); }

private:
    void Run();

    std::mutex FJoinMutex;
    std::thread FThread;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FTerminated{false};
    std::atomic<int32_t> FExitCode{0};
};

enum class TThreadPriority { Normal, TimeCritical };

// The real-time priorities (SCHED_FIFO, 1 to 99) the logger's threads ask for; the package's
// limits file grants its group exactly up to kAcquisitionPriority, so keep the two together.
// The acquisition thread sits above the kernel's threaded interrupt handlers (50), so that their
// work does not delay it, and below 99, where the kernel's own watchdogs run. The writer, when
// it runs at real-time priority, stays below the acquisition thread, which must never wait for
// it.
inline constexpr int kAcquisitionPriority = 80;
inline constexpr int kWriterPriority = 70;

// Sets the calling thread's priority. TimeCritical asks for kAcquisitionPriority, not the most
// there is, and quietly falls back to the best it can get. Returns what was reached
// (TimeCritical only if a real-time or raised priority was granted).
TThreadPriority SetCurrentThreadPriority(TThreadPriority priority);

// Asks for SCHED_FIFO at `priority` (1 to 99) for the calling thread. Refused (no CAP_SYS_NICE
// and a real-time limit below it), it takes the highest priority the limit allows, then the
// best nice value; each refusal is quiet. Returns TimeCritical when any of them was granted.
TThreadPriority SetCurrentThreadRealtimePriority(int priority);

// True when the calling thread runs under a real-time scheduling policy. Never blocks.
bool CurrentThreadIsRealtime();

void Sleep(uint32_t milliseconds);

} // namespace platform
