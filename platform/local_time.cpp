#include "platform/local_time.h"

#include <chrono>
#include <ctime>

namespace platform {

TLocalTime GetLocalTime() {
    // One reading of the clock gives both the calendar fields and the milliseconds, so they
    // always belong to the same instant.
    const auto now = std::chrono::system_clock::now();
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
    long long milliseconds = sinceEpoch.count() % 1000;
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    return LocalTimeAt(seconds, static_cast<int>(milliseconds));
}

TLocalTime LocalTimeAt(std::int64_t seconds, int milliseconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    localtime_r(&time, &fields);
    return TLocalTime{fields.tm_year + 1900, fields.tm_mon + 1,
                      fields.tm_mday,        fields.tm_hour,
                      fields.tm_min,         fields.tm_sec,
                      milliseconds,          static_cast<int>(fields.tm_gmtoff)};
}

} // namespace platform
