/*
 * Keeps memo lines with their times, errors and depth statistics in memory, and forwards lines and
 * errors to optional callbacks.
 */
#include "headless/headless_window.h"

#include <algorithm>

namespace headless {

THeadlessWindow::THeadlessWindow() {
    Messages.OnDepth = [this](int32_t depth) {
        ++FDepthMessages;
        FMaxDepth = std::max(FMaxDepth, depth);
    };
}

void THeadlessWindow::AppendMemoLine(const std::string& line) {
    FMemo.push_back(line);
    FMemoTimes.push_back(std::chrono::steady_clock::now());
    // Called after the line is stored, so the callback finds it in FMemo.
    if (OnMemoLine)
        OnMemoLine(line);
}

void THeadlessWindow::ShowError(const std::string& message) {
    FErrors.push_back(message);
    if (OnError)
        OnError(message);
}

} // namespace headless
