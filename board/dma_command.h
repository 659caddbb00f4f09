#pragma once
#include <cstdint>
#include <string>

namespace board {

constexpr uint8_t DMA_COMMAND_STOP = 0x10;
constexpr uint8_t DMA_COMMAND_START = 0x11;

// Sends `command` through PIO_DMAPiongControl on a private, writable copy and cuts the text to
// the length the library leaves. Returns the library's result.
uint32_t DMAControl(std::string& command, int64_t boardIndex);

// Sends a one-byte DMA command; any reply is dropped. Returns the library's result.
uint32_t SendDMACommand(uint8_t command, int64_t boardIndex);

} // namespace board
