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
// The local date and time of an instant of the system clock (a file's time, say): `seconds`
// since the epoch and `milliseconds` into that second (0 to 999).
TLocalTime LocalTimeAt(std::int64_t seconds, int milliseconds);

} // namespace platform
