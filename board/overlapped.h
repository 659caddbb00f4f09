#pragma once
// Waiting for and cancelling reads completed through an AsyncIoBlock.

#include "board/async_io.h"
#include "platform/event.h"

#include <chrono>
#include <cstdint>

namespace board {

// The event a read's block carries: the driver signals it through the block's C table; the
// waiter waits on it. Auto-reset. Set from any thread; never blocks.
class TReadEvent : public AsyncEvent {
public:
    TReadEvent() : AsyncEvent{&TReadEvent::SignalThunk} {}
    TReadEvent(const TReadEvent&) = delete;
    TReadEvent& operator=(const TReadEvent&) = delete;

    platform::TEvent& Event() { return FEvent; }
    // The TReadEvent behind an AsyncEvent, or nullptr when `event` is some other kind of event.
    static TReadEvent* From(AsyncEvent* event);

private:
    static void SignalThunk(AsyncEvent* self);

    platform::TEvent FEvent{false, false};
};

// Waits until the read of `block` has completed, for at most `timeout` (negative: no limit).
// True when it completed with success; false when it failed (last error := its ErrorCode,
// which may be 0) or the wait timed out (last error := 996; `timedOut` tells it, whereas a
// look at IsComplete afterwards may see a completion whose signal is still on its way).
// `bytesTransferred` receives the byte count when it completed.
// The block's event must be the caller's TReadEvent. Each completion's signal is taken
// by this call (if the completion is seen before its signal arrives, the call waits for the
// signal, up to `timeout` but at least up to the lesser of the timeout and a second, or up to
// a second without a limit), so that no stale signal is left
// for the next read and the driver is done with the event and the block once this returns:
// the caller may free both at once. Call it once per completion: a second call for the same
// completion waits for a signal that does not come (up to the bound above) before it returns.
// `timedOut`, when given, tells the two kinds of false apart: true only when the wait ran out
// with the read still incomplete.
bool GetOverlappedResult(AsyncIoBlock& block, uint32_t& bytesTransferred,
                         std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1),
                         bool* timedOut = nullptr);

// True once the driver has completed the read (successfully or not). Never blocks.
bool IsComplete(const AsyncIoBlock& block);

// Asks the driver to complete every read of `device` still under way. Returns 0 or an error.
uint32_t CancelIo(AsyncDevice* device);

} // namespace board
