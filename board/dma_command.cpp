#include "board/dma_command.h"

#include "board/bremlo.h"

#include <algorithm>
#include <vector>

namespace board {

uint32_t DMAControl(std::string& command, int64_t boardIndex) {
    // The library may write a reply into the buffer, so it gets a private copy it may scribble on.
    std::vector<char> buffer(command.begin(), command.end());
    buffer.push_back('\0');
    const auto length = static_cast<uint32_t>(command.size());
    uint32_t lengthLeft = length;
    const uint32_t result = PIO_DMAPiongControl(boardIndex, buffer.data(), length, &lengthLeft);
    command.assign(buffer.data(), std::min<std::size_t>(lengthLeft, length));
    return result;
}

uint32_t SendDMACommand(uint8_t command, int64_t boardIndex) {
    std::string text(1, static_cast<char>(command));
    return DMAControl(text, boardIndex);
}

} // namespace board
