#pragma once
// The log format codes: what Go stores for the chosen format and the writer dispatches on.

#include <cstdint>

namespace logging {

enum TLogFormat : uint8_t {
    lfNone = 0,
    lfRaw = 1,
    lfSingleCsv = 2,
    lfAllCsv = 3,
    lfClearAllText = 4,
};

} // namespace logging
