#pragma once
// Sending DMA commands (board/registers.h has their codes). Main thread; each call blocks for
// as long as the driver takes to answer.

#include "board/registers.h"

#include <cstdint>
#include <string>

namespace board {

// Sends `command` through PIO_DMAPiongControl on a private, writable copy and cuts the text to
// the length the library leaves. Returns the library's result.
uint32_t DMAControl(std::string& command, int64_t boardIndex);

// Sends a one-byte DMA command; any reply is dropped. Returns the library's result.
uint32_t SendDMACommand(uint8_t command, int64_t boardIndex);

} // namespace board
