#include "platform/thread.h"

#include <algorithm>
#include <cstring>

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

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

TThreadPriority SetCurrentThreadRealtimePriority(int priority) {
    const pthread_t self = pthread_self();
    const id_t threadId = static_cast<id_t>(gettid());
    // The priority asked for, else the highest the process's limit allows (a group's limits file
    // may grant less), then the best nice value; each refusal is expected without the right.
    sched_param parameters{};
    parameters.sched_priority = priority;
    if (pthread_setschedparam(self, SCHED_FIFO, &parameters) == 0)
        return TThreadPriority::TimeCritical;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
        parameters.sched_priority = static_cast<int>(limit.rlim_cur);
        if (pthread_setschedparam(self, SCHED_FIFO, &parameters) == 0)
            return TThreadPriority::TimeCritical;
    }
    for (int nice = -20; nice < 0; ++nice) {
        if (setpriority(PRIO_PROCESS, threadId, nice) == 0)
            return TThreadPriority::TimeCritical;
    }
    setpriority(PRIO_PROCESS, threadId, 0);
    return TThreadPriority::Normal;
}

TThreadPriority SetCurrentThreadPriority(TThreadPriority priority) {
    if (priority == TThreadPriority::TimeCritical)
        return SetCurrentThreadRealtimePriority(AcquisitionRealtimePriority);
    if (priority == TThreadPriority::Writer) {
        // Below what the acquisition thread gets: its own priority where the process may set
        // that (tried here, then left), else the process's limit, which it then takes.
        sched_param parameters{};
        parameters.sched_priority = AcquisitionRealtimePriority;
        int ceiling = AcquisitionRealtimePriority;
        rlimit limit{};
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) != 0 &&
            getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(ceiling))
            ceiling = static_cast<int>(limit.rlim_cur);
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
