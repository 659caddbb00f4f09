#include "platform/last_error.h"

namespace platform {

namespace {
// Per thread, like the system's last error: a failure on one thread never shows on another.
thread_local uint32_t tLastErrorCode = 0;
} // namespace

uint32_t GetLastErrorCode() {
    return tLastErrorCode;
}

void SetLastErrorCode(uint32_t code) {
    tLastErrorCode = code;
}

} // namespace platform
