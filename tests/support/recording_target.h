#pragma once
// A message target for tests: records every posted message, in the order posted, and lets a
// test wait for the message it expects instead of sleeping.

#include "platform/message_target.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Long enough for any sanitizer build on a busy machine; only a hung test reaches it.
constexpr std::chrono::milliseconds DefaultWaitBound{30000};

struct TRecordedMessage {
    uint32_t Message = 0; // platform::WM_STATUSTEXT or platform::WM_QUEUEDEPTH
    std::string Text;     // WM_STATUSTEXT only
    int32_t Depth = 0;    // WM_QUEUEDEPTH only

    bool IsStatusText() const { return Message == platform::WM_STATUSTEXT; }
    bool IsQueueDepth() const { return Message == platform::WM_QUEUEDEPTH; }
    friend bool operator==(const TRecordedMessage&, const TRecordedMessage&) = default;
};

// Readable in failure output: "status: <text>" or "depth: <n>".
std::string DescribeMessage(const TRecordedMessage& message);
void PrintTo(const TRecordedMessage& message, std::ostream* stream);

TRecordedMessage StatusMessage(std::string text);
TRecordedMessage DepthMessage(int32_t depth);

// Every member may be called from any thread; posting never blocks on a waiting test.
class TRecordingTarget : public platform::TMessageTarget {
public:
    using TPredicate = std::function<bool(const std::vector<TRecordedMessage>&)>;

    void PostStatusText(std::unique_ptr<std::string> text) override;
    void PostQueueDepth(int32_t depth) override;

    // The handle worker threads are given.
    platform::HWND Handle() { return this; }

    std::vector<TRecordedMessage> Messages() const;
    std::vector<std::string> StatusLines() const;
    std::vector<int32_t> Depths() const;
    std::size_t Count() const;
    void Clear();

    // Block until `predicate` holds for the messages so far (checked at once and after every
    // post), or until `timeout`. True when it held.
    bool WaitFor(const TPredicate& predicate, std::chrono::milliseconds timeout = DefaultWaitBound);
    // Until at least `count` messages of any kind have been posted.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = DefaultWaitBound);
    // Until at least `count` status lines have been posted.
    bool WaitForStatusLines(std::size_t count,
                            std::chrono::milliseconds timeout = DefaultWaitBound);
    // Until a depth of `depth` has been posted (at any position).
    bool WaitForDepth(int32_t depth, std::chrono::milliseconds timeout = DefaultWaitBound);

private:
    void Record(TRecordedMessage message);

    mutable std::mutex FMutex;
    std::condition_variable FPosted;
    std::vector<TRecordedMessage> FMessages;
};

} // namespace testsupport
