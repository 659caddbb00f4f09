#include "board/overlapped.h"

#include "board/status_codes.h"
#include "platform/last_error.h"

#include <algorithm>
#include <thread>

namespace board {

namespace {

uint32_t LoadState(const AsyncIoBlock& block) {
    // Pairs with the driver's release store of State: once a final state is seen, the
    // ErrorCode and BytesTransferred written before it are visible too.
    return __atomic_load_n(&block.State, __ATOMIC_ACQUIRE);
}
} // namespace

void TReadEvent::SignalThunk(AsyncEvent* self) {
    static_cast<TReadEvent*>(self)->FEvent.Set();
}

TReadEvent* TReadEvent::From(AsyncEvent* event) {
    if (event == nullptr || event->Signal != &TReadEvent::SignalThunk)
        return nullptr;
    return static_cast<TReadEvent*>(event);
}

bool GetOverlappedResult(AsyncIoBlock& block, uint32_t& bytesTransferred,
                         std::chrono::nanoseconds timeout, bool* timedOut) {
    if (timedOut != nullptr)
        *timedOut = false;
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout < std::chrono::nanoseconds::zero();
    const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
    const auto remainingTime = [&] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    };
    TReadEvent* readEvent = TReadEvent::From(block.Event);
    platform::TEvent* event = readEvent != nullptr ? &readEvent->Event() : nullptr;

    // The block's state, not the event, decides: the event may carry a stale signal from an
    // earlier read of the same block, so a wake-up only means "look again".
    bool lastWaitTookSignal = false;
    uint32_t state;
    for (;;) {
        state = LoadState(block);
        if (state != AsyncPending)
            break;
        std::chrono::nanoseconds remaining = std::chrono::nanoseconds(-1);
        if (!unlimited) {
            remaining = remainingTime();
            if (remaining <= std::chrono::nanoseconds::zero()) {
                if (timedOut != nullptr)
                    *timedOut = true;
                platform::SetLastErrorCode(ADLOG_ERROR_IO_INCOMPLETE);
                return false;
            }
        }
        if (event != nullptr) {
            lastWaitTookSignal = event->WaitFor(remaining);
        } else {
            // No event of ours to wait on (none set, or a foreign kind): look again shortly.
            auto pause = std::chrono::nanoseconds(std::chrono::microseconds(200));
            if (!unlimited && remaining < pause)
                pause = remaining;
            std::this_thread::sleep_for(pause);
        }
    }

    // The driver stores State before it signals. When the completion was seen without taking a
    // signal, that signal is still on its way: take it now, so that it is not left behind as a
    // stale one, and so that the driver's Signal call has finished with the event (and the
    // block) before the caller may free them. The protocol promises the signal; the bound only
    // keeps a second call for the same completion, or a driver that never signals, from hanging.
    if (event != nullptr && !lastWaitTookSignal) {
        const auto second = std::chrono::nanoseconds(std::chrono::seconds(1));
        auto grace = second;
        // A short timed wait that saw the completion at its very end must still take the
        // signal: its caller may free the block at once.
        if (!unlimited)
            grace = std::max(remainingTime(), std::min(timeout, second));
        event->WaitFor(grace);
    }

    bytesTransferred = block.BytesTransferred;
    if (state == AsyncSucceeded)
        return true;
    platform::SetLastErrorCode(block.ErrorCode);
    return false;
}

bool IsComplete(const AsyncIoBlock& block) {
    return LoadState(block) != AsyncPending;
}

uint32_t CancelIo(AsyncDevice* device) {
    if (device == nullptr || device->CancelIo == nullptr)
        return ADLOG_ERROR_INVALID_HANDLE;
    return device->CancelIo(device);
}

} // namespace board
