/*
 * Keeps the count and peak of depth messages, and memo lines with their times at matching indexes.
 */
#include "headless_window.h"

#include <algorithm>

THeadlessWindow::THeadlessWindow() {
    Messages.OnDepth = [this](int32_t depth) {
        ++FDepthMessages;
        FMaxDepth = std::max(FMaxDepth, depth);
    };
}

void THeadlessWindow::AppendMemoLine(const std::string& line) {
    FMemo.push_back(line);
    FMemoTimes.push_back(std::chrono::steady_clock::now());
}
