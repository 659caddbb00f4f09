#pragma once
#include <cstdint>

namespace platform {

struct TLocalTime {
    int Year, Month, Day, Hour, Minute, Second, Milliseconds;
};

// The local date and time, read once from the system clock.
TLocalTime GetLocalTime();

} // namespace platform
