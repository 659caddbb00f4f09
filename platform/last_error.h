#pragma once
#include <cstdint>

namespace platform {

// The calling thread's last system error code, 0 when there is none. Set by the platform calls
// that can fail; read right after the call that failed.
uint32_t GetLastErrorCode();
void SetLastErrorCode(uint32_t code);

} // namespace platform
