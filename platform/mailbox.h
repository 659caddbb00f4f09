#pragma once
// A lock-free mailbox for the two window notifications: any number of posting threads, one
// draining thread (the window's). Posting is time-critical safe: no lock, no allocation while
// the mailbox has free slots, never a wait for the drainer. Messages of one poster are drained
// in the order posted, and none is lost.
//
// Waking the drainer is a system call, and on a virtual machine one that costs tens of
// microseconds, so a busy mailbox wakes nobody: once a drain has handed something over, the
// drainer drains on its clock (every DrainPeriod) until it has found nothing for
// QuietBeforeRest, or, while the drainer holds the clock (for the whole of a run, however slow
// its transfers), until it lets go. Only a post that finds the mailbox empty while the clock
// rests wakes it.

#include "platform/message_target.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What a drain hands each message to. Called on the draining thread; may drain again from
// inside (a handler that runs a nested message loop).
class TMailboxReceiver {
public:
    virtual ~TMailboxReceiver() = default;
    virtual void StatusText(std::unique_ptr<std::string> text) = 0;
    virtual void QueueDepth(int32_t depth) = 0;
};

class TMailbox final : public TMessageTarget {
public:
    // Slots made (and touched) up front; a post beyond them allocates one, counted.
    static constexpr std::size_t DefaultSlots = 4096;
    // How often a drainer whose clock runs drains: about a display frame, which is also how
    // late the window may see a depth (and the automatic halt act on it).
    static constexpr std::chrono::milliseconds DrainPeriod{16};
    // How long the clock runs on without a message when it is not held.
    static constexpr std::chrono::milliseconds QuietBeforeRest{5000};

    // Any thread. Throws std::system_error when the wake-up descriptor cannot be had.
    explicit TMailbox(std::size_t slots = DefaultSlots,
                      std::chrono::milliseconds quietBeforeRest = QuietBeforeRest);
    ~TMailbox() override; // no post may still be under way
    TMailbox(const TMailbox&) = delete;
    TMailbox& operator=(const TMailbox&) = delete;

    // Posting threads: any thread, at any priority; never blocks. A status text's allocation
    // is the poster's (its text); a depth allocates nothing while slots are free. No system
    // call while the drainer's clock runs; otherwise the post that finds the mailbox empty
    // wakes the drainer (one eventfd write).
    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    // Draining thread. A descriptor that becomes readable when a batch is waiting while the
    // clock rests (an eventfd): watch it with poll or the window's event loop, then call Drain.
    int WakeHandle() const { return FWakeFd; }
    // Draining thread. Hands every message linked so far to `receiver`, oldest first, and
    // re-arms the wake-up when a post was still under way. Returns how many it handed over.
    // Starts the clock when it hands something over; rests it when the clock has run
    // QuietBeforeRest without a message.
    std::size_t Drain(TMailboxReceiver& receiver);
    // Draining thread. True while the drainer must call Drain every DrainPeriod: posts do not
    // wake it then.
    bool ClockRunning() const { return FClockRunning.load(std::memory_order_relaxed); }
    // Draining thread. Holds the clock running (from now on, posts do not wake the drainer)
    // until released; released, it rests after QuietBeforeRest as usual. A window holds it
    // while a run goes, so that no post of the run's time-critical loop is a system call.
    void HoldClock(bool hold);
    // Draining thread. Drops whatever is waiting and every later post: for a window that is
    // going away while workers may still hold the mailbox.
    void Close();

    // Any thread: posts that found no free slot and allocated one.
    std::size_t Overflows() const { return FOverflows.load(std::memory_order_relaxed); }

private:
    enum class TKind : uint8_t { Depth, Text, Stub };
    struct TNode {
        std::atomic<TNode*> Next{nullptr};
        std::string* Text = nullptr; // owned while queued
        int32_t Depth = 0;
        TKind Kind = TKind::Depth;
        bool Pooled = false;
        std::atomic<uint32_t> FreeNext{0}; // free list link: slot number + 1
    };

    TNode* TakeNode();
    void ReleaseNode(TNode* node);
    void Post(TKind kind, std::unique_ptr<std::string> text, int32_t depth);
    void DropQueued(); // drainer only (or the destructor)
    void Enqueue(TNode* node);
    TNode* Dequeue(); // drainer only
    void Wake();

    const std::size_t FSlotCount;
    std::unique_ptr<TNode[]> FSlots;
    // Free slots: number + 1 in the low half (0 ends the list), a change count in the high
    // half, so that a stale compare-exchange between posters cannot succeed.
    alignas(64) std::atomic<uint64_t> FFree{0};
    // The queue of posted nodes: posters swap themselves into FLast; the drainer follows the
    // links from FFirst. FStub keeps the queue non-empty.
    alignas(64) std::atomic<TNode*> FLast;
    alignas(64) TNode* FFirst;
    TNode FStub;
    // Posted and not yet drained; the post that raises it from 0 wakes the drainer.
    alignas(64) std::atomic<std::size_t> FPending{0};
    std::atomic<bool> FClosed{false};
    std::atomic<std::size_t> FOverflows{0};
    // Written by the drainer only; posters read it to skip the wake-up.
    alignas(64) std::atomic<bool> FClockRunning{false};
    bool FClockHeld = false; // drainer only
    const std::chrono::milliseconds FQuietBeforeRest;
    std::chrono::steady_clock::time_point FLastHandedOver{}; // drainer only
    int FWakeFd = -1;
};

} // namespace platform
