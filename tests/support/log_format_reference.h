/*
 * Converts the board's words to text by building each from four bytes, low byte first, then
 * working out its channel and writing a line or filling a cell of the pending row. ConvertBuffer
 * drives everything, and FlushRow writes the row gathered in FRowCells. The row number and the
 * channels of the last two words live on between calls, so one converter takes the buffers of one
 * log in order. The place of a word, which decides the upper or lower eight channels, starts again
 * with each buffer.
 */
#pragma once
// The text conversions written the plain way, a line at a time with snprintf. Not used by the
// program: the tests check the fast conversion against it word for word, and the benchmark
// measures it beside the fast one to show what the table-driven writer buys.

#include "logging/log_format_codes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace logging {

class TReferenceConverter {
public:
    explicit TReferenceConverter(uint8_t logFormat) : FLogFormat(logFormat) {
        // The cells have no initializer of their own, and RowHasData would take leftover values
        // for counts.
        for (int32_t& cell : FRowCells) {
            cell = EmptyCell;
        }
    }

    // Replaces `out` with the conversion of one buffer.
    void ConvertBuffer(const uint8_t* data, std::size_t size, std::string& out) {
        out.clear();
        // A format outside the text range leaves `out` empty and the state untouched.
        if (FLogFormat < lfSingleCsv || FLogFormat > lfClearAllText) {
            return;
        }
        // One to three bytes left at the end are dropped: 10 bytes give 2 words.
        std::size_t wordCount = size / 4;
        for (std::size_t index = 0; index < wordCount; ++index) {
            const uint8_t* bytes = data + 4 * index;
            uint32_t word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
            bool invalid = (word & 0x80000000u) != 0;
            // -2 stands both for an invalid word and for no word yet; being negative, it switches
            // off the sequence check below.
            int channel = -2;
            int counts = static_cast<int16_t>(word & 0xFFFF);
            int gain = (word >> 16) & 15;
            bool channelOk = false;
            if (!invalid) {
                // Odd places carry the upper eight channels: 0x00100065 at index 3 has field 1, so
                // it is channel 9, with counts 101.
                channel = static_cast<int>((word >> 20) & 7) + (index % 2 == 1 ? 8 : 0);
                // Lower and upper channels alternate, so the predecessor is the word two back. The
                // sum wraps within eight: 0 after 7 differs by -7, which becomes 1 and passes. The
                // first two words have no predecessor and get 0.
                if (FPrevChannel2 >= 0) {
                    int difference = channel - FPrevChannel2;
                    channelOk = ((difference % 8) + 8) % 8 == 1;
                }
            }
            char line[256];
            switch (FLogFormat) {
            case lfSingleCsv:
                if (invalid) {
                    std::snprintf(line, sizeof line, "0,\"%08X\",-1\r\n", word);
                } else {
                    std::snprintf(line, sizeof line, "%d,\"%08X\",%d,%d,\"%02X\",%d\r\n",
                                  channelOk ? 1 : 0, word, channel, gain, word >> 24, counts);
                }
                out += line;
                break;
            case lfAllCsv:
                if (invalid) {
                    // The pending row goes out first, so that rows keep the order of the words and
                    // the invalid line takes the next number.
                    if (RowHasData()) {
                        FlushRow(out);
                    }
                    std::snprintf(line, sizeof line, "%llu,INVALID,%X\r\n",
                                  static_cast<unsigned long long>(FRowNumber++),
                                  word & 0x7FFFFFFFu);
                    out += line;
                } else {
                    // A channel that comes a second time starts a new row; no other sign of a
                    // sweep's end is used.
                    if (FRowCells[channel] != EmptyCell) {
                        FlushRow(out);
                    }
                    FRowCells[channel] = counts;
                }
                break;
            case lfClearAllText:
                std::snprintf(line, sizeof line, "%llX\t",
                              static_cast<unsigned long long>(FRowNumber++));
                out += line;
                if (!invalid) {
                    // The column due next stays in its half of the sixteen: after 9 comes 10,
                    // after 15 comes 8. It gets question marks when the word landed elsewhere.
                    int expected =
                        FPrevChannel2 < 0 ? -1 : (FPrevChannel2 & 8) | ((FPrevChannel2 + 1) % 8);
                    for (int column = 0; column < 16; ++column) {
                        if (column == channel) {
                            // Sign and magnitude, not two's complement: -1 gives "-0001". Since
                            // counts is an int, -32768 can be negated and gives "-8000".
                            std::snprintf(line, sizeof line, "%c%04X", counts < 0 ? '-' : ' ',
                                          counts < 0 ? -counts : counts);
                            out += line;
                        } else if (column == expected) {
                            out += " ????";
                        } else {
                            out += " \x97\x97\x97\x97";
                        }
                    }
                }
                out += "\r\n";
                break;
            }
            // The older value must move first. Invalid words shift in too, so the word two places
            // after one goes unchecked.
            FPrevChannel2 = FPrevChannel;
            FPrevChannel = channel;
        }
        // A row never spans two calls: what is pending at the end of a buffer is written short.
        if (FLogFormat == lfAllCsv && RowHasData()) {
            FlushRow(out);
        }
    }

private:
    // Outside the 16-bit range of counts, so no sample can look like an empty cell.
    static constexpr int32_t EmptyCell = 2147483647;

    bool RowHasData() const {
        for (int32_t cell : FRowCells) {
            if (cell != EmptyCell) {
                return true;
            }
        }
        return false;
    }

    void FlushRow(std::string& out) {
        char field[32];
        std::snprintf(field, sizeof field, "%llu", static_cast<unsigned long long>(FRowNumber++));
        out += field;
        // An empty cell still gets its comma, which keeps every row at 17 fields; each cell is
        // emptied for the next row.
        for (int32_t& cell : FRowCells) {
            out += ',';
            if (cell != EmptyCell) {
                std::snprintf(field, sizeof field, "%d", cell);
                out += field;
            }
            cell = EmptyCell;
        }
        out += "\r\n";
    }

    uint8_t FLogFormat;
    uint64_t FRowNumber = 0;
    int32_t FRowCells[16];
    int FPrevChannel = -2;
    int FPrevChannel2 = -2;
};

} // namespace logging
