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

// Writer: a real-time priority below TimeCritical's, so that ordinary programs cannot starve
// the run's writer while the acquisition thread still comes first; without the right to it,
// normal priority, quietly.
enum class TThreadPriority { Normal, TimeCritical, Writer };
// The writer's SCHED_FIFO priority: below the kernel's interrupt threads (50) and the
// acquisition thread's, above every program at normal priority. Under a lower limit the writer
// takes one less than the acquisition thread gets (none below 1).
constexpr int WriterRealtimePriority = 40;

// The acquisition thread's SCHED_FIFO priority: what it asks for, not the most there is. The
// package's limits file grants its group exactly up to it (packaging/adlog-limits.conf), so
// change the two together. Above the kernel's threaded interrupt handlers (50), whose work must
// not delay it, and the writer's; below 99, where the kernel's own watchdogs run.
constexpr int AcquisitionRealtimePriority = 80;

// Sets the calling thread's priority. TimeCritical asks for AcquisitionRealtimePriority, or the
// highest SCHED_FIFO priority the process may take below it (CAP_SYS_NICE, else its real-time
// limit), else the best nice value; each refusal is quiet. The priority granted is worked out
// first, never tried on the thread. Returns what was reached (TimeCritical only if a
// real-time or raised priority was granted; Writer only if its real-time priority was granted).
// Calling thread; never blocks.
TThreadPriority SetCurrentThreadPriority(TThreadPriority priority);

// True when the calling thread runs under a real-time scheduling policy. Never blocks.
bool CurrentThreadIsRealtime();

// Names the calling thread for the system's tools (ps, top, perf): at most 15 bytes are kept.
// Any thread; never blocks.
void SetCurrentThreadName(const char* name);

void Sleep(uint32_t milliseconds);

} // namespace platform
