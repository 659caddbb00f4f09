#include "platform/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {

namespace {
constexpr uint64_t IndexMask = 0xFFFFFFFFu;

uint64_t NextFree(uint64_t head, uint32_t number) {
    return ((head >> 32) + 1) << 32 | number;
}
} // namespace

TMailbox::TMailbox(std::size_t slots, std::chrono::milliseconds quietBeforeRest)
    : FSlotCount(std::min<std::size_t>(slots, IndexMask - 1)), FSlots(new TNode[FSlotCount]),
      FLast(&FStub), FFirst(&FStub), FQuietBeforeRest(quietBeforeRest) {
    FStub.Kind = TKind::Stub;
    for (std::size_t i = 0; i < FSlotCount; ++i) {
        FSlots[i].Pooled = true;
        FSlots[i].FreeNext.store(i + 1 < FSlotCount ? static_cast<uint32_t>(i + 2) : 0,
                                 std::memory_order_relaxed);
    }
    FFree.store(FSlotCount != 0 ? 1 : 0, std::memory_order_release);
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

TMailbox::~TMailbox() {
    DropQueued();
    close(FWakeFd);
}

void TMailbox::DropQueued() {
    while (TNode* node = Dequeue()) {
        delete node->Text;
        node->Text = nullptr;
        ReleaseNode(node);
        FPending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

TMailbox::TNode* TMailbox::TakeNode() {
    uint64_t head = FFree.load(std::memory_order_acquire);
    for (;;) {
        const auto number = static_cast<uint32_t>(head & IndexMask);
        if (number == 0)
            break;
        const uint32_t next = FSlots[number - 1].FreeNext.load(std::memory_order_relaxed);
        if (FFree.compare_exchange_weak(head, NextFree(head, next), std::memory_order_acquire,
                                        std::memory_order_acquire))
            return &FSlots[number - 1];
    }
    // The drainer has fallen behind by a whole mailbox: better an allocation than a lost depth.
    FOverflows.fetch_add(1, std::memory_order_relaxed);
    return new (std::nothrow) TNode;
}

void TMailbox::ReleaseNode(TNode* node) {
    if (!node->Pooled) {
        delete node;
        return;
    }
    const auto number = static_cast<uint32_t>(node - FSlots.get() + 1);
    uint64_t head = FFree.load(std::memory_order_relaxed);
    do {
        node->FreeNext.store(static_cast<uint32_t>(head & IndexMask), std::memory_order_relaxed);
    } while (!FFree.compare_exchange_weak(head, NextFree(head, number), std::memory_order_release,
                                          std::memory_order_relaxed));
}

void TMailbox::Enqueue(TNode* node) {
    node->Next.store(nullptr, std::memory_order_relaxed);
    TNode* previous = FLast.exchange(node, std::memory_order_acq_rel);
    // Between these two steps the drainer sees the queue end at `previous`; it re-arms the
    // wake-up and comes back (see Drain).
    previous->Next.store(node, std::memory_order_release);
}

TMailbox::TNode* TMailbox::Dequeue() {
    TNode* first = FFirst;
    TNode* next = first->Next.load(std::memory_order_acquire);
    if (first == &FStub) {
        if (next == nullptr)
            return nullptr;
        FFirst = next;
        first = next;
        next = next->Next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
        FFirst = next;
        return first;
    }
    if (first != FLast.load(std::memory_order_acquire))
        return nullptr; // a post is linking itself in
    Enqueue(&FStub);
    next = first->Next.load(std::memory_order_acquire);
    if (next != nullptr) {
        FFirst = next;
        return first;
    }
    return nullptr;
}

void TMailbox::Wake() {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the drainer is already due to wake.
    [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
}

void TMailbox::Post(TKind kind, std::unique_ptr<std::string> text, int32_t depth) {
    if (FClosed.load(std::memory_order_acquire))
        return;
    TNode* node = TakeNode();
    if (node == nullptr)
        return;
    node->Kind = kind;
    node->Text = text.release();
    node->Depth = depth;
    // Counted before it is linked in, so the drainer's count never runs below the links it
    // followed. Count, then look at the clock; the drainer rests it, then looks at the count
    // (both sequentially consistent): either this sees the clock resting, or the drainer sees
    // this post and wakes itself.
    const bool first = FPending.fetch_add(1, std::memory_order_seq_cst) == 0;
    Enqueue(node);
    if (first && !FClockRunning.load(std::memory_order_seq_cst))
        Wake();
}

void TMailbox::PostStatusText(std::unique_ptr<std::string> text) {
    Post(TKind::Text, std::move(text), 0);
}

void TMailbox::PostQueueDepth(int32_t depth) {
    Post(TKind::Depth, nullptr, depth);
}

std::size_t TMailbox::Drain(TMailboxReceiver& receiver) {
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(FWakeFd, &wakes, sizeof wakes);
    const auto now = std::chrono::steady_clock::now();
    std::size_t handed = 0;
    bool rearmed = false;
    while (TNode* node = Dequeue()) {
        // The node goes back before the handler runs: a handler may drain again.
        const TKind kind = node->Kind;
        std::unique_ptr<std::string> text(node->Text);
        node->Text = nullptr;
        const int32_t depth = node->Depth;
        ReleaseNode(node);
        // The clock starts before the count goes down: a post that then finds the mailbox
        // empty sees it running and wakes nobody. And before the handler runs: a drain nested
        // in it sees it running.
        if (handed++ == 0) {
            FLastHandedOver = now;
            FClockRunning.store(true, std::memory_order_seq_cst);
        }
        // A handler that runs a message loop of its own (a Stop that waits) must find the rest
        // of the batch announced, or it would wait for a wake-up that already came.
        if (FPending.fetch_sub(1, std::memory_order_acq_rel) != 1 && !rearmed) {
            Wake();
            rearmed = true;
        }
        if (FClosed.load(std::memory_order_relaxed))
            continue;
        if (kind == TKind::Text)
            receiver.StatusText(std::move(text));
        else
            receiver.QueueDepth(depth);
    }
    // The re-arming above is spent once the batch is: taken back, so the drainer is not woken
    // for nothing. A post whose wake-up this read takes is still counted in FPending below.
    if (rearmed) {
        [[maybe_unused]] const ssize_t cleared = ::read(FWakeFd, &wakes, sizeof wakes);
    }
    if (handed == 0 && !FClockHeld && FClockRunning.load(std::memory_order_relaxed) &&
        now - FLastHandedOver >= FQuietBeforeRest) {
        FClockRunning.store(false, std::memory_order_seq_cst);
    }
    // A post counted but not yet linked in (its poster was preempted between the two steps)
    // or one that came after the last link was followed: its poster saw a batch under way, or
    // the clock running, and did not wake us. The clock comes back for it; without the clock,
    // wake ourselves.
    if (!FClockRunning.load(std::memory_order_relaxed) &&
        FPending.load(std::memory_order_seq_cst) != 0)
        Wake();
    return handed;
}

void TMailbox::HoldClock(bool hold) {
    FClockHeld = hold;
    if (hold) {
        FClockRunning.store(true, std::memory_order_seq_cst);
        FLastHandedOver = std::chrono::steady_clock::now();
    }
}

void TMailbox::Close() {
    FClosed.store(true, std::memory_order_release);
    DropQueued();
}

} // namespace platform
