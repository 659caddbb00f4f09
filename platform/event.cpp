#include "platform/event.h"

#include "platform/priority_mutex.h"

namespace platform {

TEvent::TEvent(bool manualReset, bool initiallySignalled)
    : FManualReset(manualReset), FSignalled(initiallySignalled) {
    // The acquisition thread waits on events that other threads set.
    MakePriorityInheriting(FMutex);
}

void TEvent::Set() {
    // Notify while still holding the lock: a waiter that sees the signal may destroy this
    // event at once (a completion's waiter frees the block and its event), so nothing here
    // may touch the object after the unlock.
    std::lock_guard lock(FMutex);
    FSignalled = true;
    if (FManualReset)
        FCondition.notify_all();
    else
        FCondition.notify_one();
}

void TEvent::Reset() {
    std::lock_guard lock(FMutex);
    FSignalled = false;
}

bool TEvent::WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(FMutex);
    const auto signalled = [this] { return FSignalled; };
    bool result;
    if (timeout < std::chrono::nanoseconds::zero()) {
        FCondition.wait(lock, signalled);
        result = true;
    } else if (timeout == std::chrono::nanoseconds::zero()) {
        result = FSignalled;
    } else {
        // Beyond about a century the deadline could overflow the clock; that is "forever".
        constexpr auto longest = std::chrono::hours(24 * 365 * 100);
        if (timeout > longest) {
            FCondition.wait(lock, signalled);
            result = true;
        } else {
            result = FCondition.wait_for(lock, timeout, signalled);
        }
    }
    if (result && !FManualReset)
        FSignalled = false;
    return result;
}

void TEvent::Wait() {
    WaitFor(std::chrono::nanoseconds(-1));
}

} // namespace platform
