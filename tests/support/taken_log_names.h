#pragma once
// For tests of a log name that is already taken: the logger stamps its log with the second of
// Go, so a test that needs its run to find the name taken takes every name the run could get.

#include "logging/log_file.h"
#include "platform/local_time.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

// Makes "<stamp> <rest>" holding `bytes` in the current directory for every second from the
// last one to `seconds` ahead, where no such file is yet; returns the names made.
inline std::vector<std::string> TakeLogNamesAhead(const std::string& rest, const std::string& bytes,
                                                  int seconds = 120) {
    std::vector<std::string> made;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (auto second = now - 1; second <= now + seconds; ++second) {
        const std::string name = logging::LogTimeStamp(platform::LocalTimeAt(second, 0)) + rest;
        if (std::filesystem::exists(name))
            continue;
        std::ofstream(name, std::ios::binary) << bytes;
        made.push_back(name);
    }
    return made;
}

} // namespace testsupport
