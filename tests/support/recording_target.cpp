/*
 * Keeps posted messages in one vector under a mutex and wakes waiting tests after each post. Both
 * Post methods go through Record; the named waits are predicates handed to WaitFor. Readers return
 * copies, so a test can examine them while other threads go on posting.
 */
#include "tests/support/recording_target.h"

#include <algorithm>
#include <ostream>

namespace testsupport {

std::string DescribeMessage(const TRecordedMessage& message) {
    if (message.IsStatusText())
        return "status: " + message.Text;
    if (message.IsQueueDepth())
        return "depth: " + std::to_string(message.Depth);
    return "message " + std::to_string(message.Message);
}

// GoogleTest finds this by argument-dependent lookup when it prints a value.
void PrintTo(const TRecordedMessage& message, std::ostream* stream) {
    *stream << DescribeMessage(message);
}

TRecordedMessage StatusMessage(std::string text) {
    return TRecordedMessage{platform::WM_STATUSTEXT, std::move(text), 0};
}

TRecordedMessage DepthMessage(int32_t depth) {
    return TRecordedMessage{platform::WM_QUEUEDEPTH, {}, depth};
}

void TRecordingTarget::PostStatusText(std::unique_ptr<std::string> text) {
    // A null text is recorded as an empty status line, so the post still counts.
    Record(StatusMessage(text ? std::move(*text) : std::string()));
}

void TRecordingTarget::PostQueueDepth(int32_t depth) {
    Record(DepthMessage(depth));
}

void TRecordingTarget::Record(TRecordedMessage message) {
    {
        std::lock_guard lock(FMutex);
        FMessages.push_back(std::move(message));
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    // All are woken because each may wait for something different.
    FPosted.notify_all();
}

std::vector<TRecordedMessage> TRecordingTarget::Messages() const {
    std::lock_guard lock(FMutex);
    return FMessages;
}

std::vector<std::string> TRecordingTarget::StatusLines() const {
    std::lock_guard lock(FMutex);
    std::vector<std::string> lines;
    for (const TRecordedMessage& message : FMessages)
        if (message.IsStatusText())
            lines.push_back(message.Text);
    return lines;
}

std::vector<int32_t> TRecordingTarget::Depths() const {
    std::lock_guard lock(FMutex);
    std::vector<int32_t> depths;
    for (const TRecordedMessage& message : FMessages)
        if (message.IsQueueDepth())
            depths.push_back(message.Depth);
    return depths;
}

std::size_t TRecordingTarget::Count() const {
    std::lock_guard lock(FMutex);
    return FMessages.size();
}

// Waits look only at what is stored, so after this they count from zero.
void TRecordingTarget::Clear() {
    std::lock_guard lock(FMutex);
    FMessages.clear();
}

bool TRecordingTarget::WaitFor(const TPredicate& predicate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(FMutex);
    // The predicate runs with FMutex held: it must use the vector it is given, since calling a
    // member of this object would deadlock. On timeout it is checked once more and that result
    // returned.
    return FPosted.wait_for(lock, timeout, [&] { return predicate(FMessages); });
}

bool TRecordingTarget::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    // At least, not exactly: further posts may arrive before the waiter wakes.
    return WaitFor([count](const auto& messages) { return messages.size() >= count; }, timeout);
}

bool TRecordingTarget::WaitForStatusLines(std::size_t count, std::chrono::milliseconds timeout) {
    return WaitFor(
        [count](const auto& messages) {
            // Depth messages in between are passed over: status, depth, status counts as 2.
            return static_cast<std::size_t>(std::count_if(
                       messages.begin(), messages.end(),
                       [](const TRecordedMessage& m) { return m.IsStatusText(); })) >= count;
        },
        timeout);
}

bool TRecordingTarget::WaitForDepth(int32_t depth, std::chrono::milliseconds timeout) {
    return WaitFor(
        [depth](const auto& messages) {
            // Searches the whole record, so a depth already followed by others is still found.
            return std::any_of(messages.begin(), messages.end(), [depth](const auto& m) {
                return m.IsQueueDepth() && m.Depth == depth;
            });
        },
        timeout);
}

} // namespace testsupport
