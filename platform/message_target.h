#pragma once
// How worker threads reach the window: two kinds of posted notification, never a call that
// waits for the window.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

constexpr uint32_t WM_QUEUEDEPTH = 0x0498;
constexpr uint32_t WM_STATUSTEXT = 0x0499;

class TMessageTarget {
public:
    virtual ~TMessageTarget() = default;
    // Any thread; must never block on the receiver. Messages from one poster arrive in the
    // order posted. The text belongs to the receiver once posted.
    virtual void PostStatusText(std::unique_ptr<std::string> text) = 0;
    virtual void PostQueueDepth(int32_t depth) = 0;
};

// A window handle: the target of the posted messages; nullptr plays the invalid handle, to
// which nothing is posted.
using HWND = TMessageTarget*;

inline void PostStatusText(HWND window, std::string text) {
    if (window)
        window->PostStatusText(std::make_unique<std::string>(std::move(text)));
}
inline void PostQueueDepth(HWND window, int32_t depth) {
    if (window)
        window->PostQueueDepth(depth);
}

} // namespace platform
