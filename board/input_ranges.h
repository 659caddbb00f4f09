#pragma once
// The board's input ranges by range index, as the window lists them.

#include <array>
#include <string_view>

namespace board {

struct TInputRange {
    std::string_view Text; // UTF-8, as the window shows it
    double FullScaleVolts; // counts of +/-32768 span +/-FullScaleVolts
};

inline constexpr std::array<TInputRange, 7> InputRanges{{
    {"\u00b112V", 12.0},
    {"\u00b15V", 5.0},
    {"\u00b12.5V", 2.5},
    {"\u00b11.25V", 1.25},
    {"\u00b1.625V", 0.625},
    {"\u00b1.3125V", 0.3125},
    {"\u00b110V", 10.0},
}};

// nullptr for an index the board does not have.
inline const TInputRange* FindInputRange(long long index) {
    if (index < 0 || index >= static_cast<long long>(InputRanges.size()))
        return nullptr;
    return &InputRanges[static_cast<std::size_t>(index)];
}

} // namespace board
