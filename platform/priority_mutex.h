#pragma once
// Priority inheritance for a mutex that a time-critical thread shares with others: while a
// lower-priority thread holds it, that thread runs at the waiter's priority, so a thread of
// middle priority cannot keep the time-critical one waiting. Header only, so that the driver
// library can use it without linking the platform library.

#include <pthread.h>

#include <mutex>

namespace platform {

// Makes `mutex`, unused and unlocked, priority-inheriting; it stays a plain mutex where the
// system refuses. Call it before any other thread can see the mutex.
inline void MakePriorityInheriting(std::mutex& mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return;
    if (pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0) {
        pthread_mutex_t* native = mutex.native_handle();
        pthread_mutex_destroy(native);
        if (pthread_mutex_init(native, &attributes) != 0)
            *native = PTHREAD_MUTEX_INITIALIZER;
    }
    pthread_mutexattr_destroy(&attributes);
}

} // namespace platform
