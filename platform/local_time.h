#pragma once
#include <cstdint>

namespace platform {

struct TLocalTime {
    int Year, Month, Day, Hour, Minute, Second, Milliseconds;
    // East of UTC, at that instant; what a stamp needs to name one moment unambiguously.
    int UtcOffsetSeconds = 0;
};

// The local date and time, read once from the system clock.
TLocalTime GetLocalTime();

} // namespace platform
