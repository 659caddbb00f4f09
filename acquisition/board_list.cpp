#include "acquisition/board_list.h"

#include "board/bremlo.h"
#include "platform/convert.h"
#include "platform/cp1252.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace acquisition {

namespace {

constexpr uint32_t BoardNameCapacity = 260;

} // namespace

std::string BoardName(int64_t board) {
    std::array<char, BoardNameCapacity> name{};
    uint32_t length = BoardNameCapacity;
    const uint32_t result = BRD_GetNameA(board, BoardNameCapacity, name.data(), &length);
    if (result != 0)
        return "<Error " + platform::UIntToStr(result) + " from BRD_GetName>";
    // The library's word on the length is not trusted beyond the buffer it was given, and the
    // name ends at a NUL, as a C string does: a driver that reports the whole buffer's length
    // must not put a row of NUL characters into the list.
    std::string_view text(name.data(), std::min(length, BoardNameCapacity));
    text = text.substr(0, text.find('\0'));
    return platform::Cp1252ToUtf8(text);
}

std::vector<std::string> BoardList() {
    std::vector<std::string> list;
    const int32_t highest = BRD_GetHighestBoardIndex();
    // 64 bits, so that a highest index of INT32_MAX still ends the loop.
    for (int64_t index = 0; index <= highest; ++index)
        list.push_back("[" + std::to_string(index) + "] " + BoardName(index));
    return list;
}

} // namespace acquisition
