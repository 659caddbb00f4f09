#include "platform/thread.h"

#include <algorithm>
#include <cstring>

#include <cxxabi.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Whether the calling thread's effective capabilities hold CAP_SYS_NICE, which lifts the
// real-time limit. Asked of the kernel directly: the program needs nothing else of libcap.
bool HasSysNice() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// The highest SCHED_FIFO priority the calling thread may take, 0 when none: every priority
// with CAP_SYS_NICE, else up to the process's real-time limit (which a group's limits file
// sets). Asked, never tried: trying would run the thread at a priority it must not keep.
int HighestGrantableFifoPriority() {
    const int highest = sched_get_priority_max(SCHED_FIFO);
    if (highest < 1)
        return 0;
    if (HasSysNice())
        return highest;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(highest))
        return highest;
    return static_cast<int>(limit.rlim_cur);
}

// SCHED_FIFO at `priority` (1 to 99) for the calling thread, or the highest grantable below it;
// without any, the best nice value. Each refusal is quiet. TimeCritical when any was granted.
TThreadPriority SetCurrentThreadRealtimePriority(int priority) {
    const pthread_t self = pthread_self();
    const id_t threadId = static_cast<id_t>(gettid());
    sched_param parameters{};
    parameters.sched_priority = std::min(priority, HighestGrantableFifoPriority());
    if (parameters.sched_priority >= 1 && pthread_setschedparam(self, SCHED_FIFO, &parameters) == 0)
        return TThreadPriority::TimeCritical;
    for (int nice = -20; nice < 0; ++nice) {
        if (setpriority(PRIO_PROCESS, threadId, nice) == 0)
            return TThreadPriority::TimeCritical;
    }
    setpriority(PRIO_PROCESS, threadId, 0);
    return TThreadPriority::Normal;
}

} // namespace

TThread::TThread() = default;

TThread::~TThread() {
    TerminateAndWait();
}

void TThread::Resume() {
    std::lock_guard lock(FJoinMutex);
    if (FStarted.load(std::memory_order_acquire))
        return;
    FStarted.store(true, std::memory_order_release);
    try {
        FThread = std::thread([this] { Run(); });
    } catch (...) {
        FStarted.store(false, std::memory_order_release);
        throw;
    }
}

void TThread::Run() {
    try {
        Execute();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must unwind all the way; swallowing it would abort.
        FFinished.store(true, std::memory_order_release);
        throw;
    } catch (...) {
        // An error that escapes the body ends this thread quietly; the process goes on.
    }
    FFinished.store(true, std::memory_order_release);
}

void TThread::WaitFor() {
    std::lock_guard lock(FJoinMutex);
    // A body that waits for its own thread would wait forever; there is nothing to wait for.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
}

void TThread::TerminateAndWait() {
    if (Started() && !Finished())
        Terminate();
    WaitFor();
}

TThreadPriority SetCurrentThreadPriority(TThreadPriority priority) {
    if (priority == TThreadPriority::TimeCritical)
        return SetCurrentThreadRealtimePriority(AcquisitionRealtimePriority);
    if (priority == TThreadPriority::Writer) {
        // Below what the acquisition thread gets: its own priority, or the lower one the
        // process may take.
        const int ceiling = std::min(AcquisitionRealtimePriority, HighestGrantableFifoPriority());
        sched_param parameters{};
        parameters.sched_priority = std::min(WriterRealtimePriority, ceiling - 1);
        if (parameters.sched_priority >= 1 &&
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0)
            return TThreadPriority::Writer;
    }
    sched_param parameters{};
    parameters.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
    return TThreadPriority::Normal;
}

void SetCurrentThreadName(const char* name) {
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

bool CurrentThreadIsRealtime() {
    int policy = SCHED_OTHER;
    sched_param parameters{};
    return pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 &&
           (policy == SCHED_FIFO || policy == SCHED_RR);
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace platform
