#pragma once
// Reads an all-channels CSV log back and checks it against the sample words it was made from.
//
// Every valid word's counts must sit in the cell of its channel, the words of a row following
// one another in the source within one buffer; a row may close only where the next word repeats
// one of its channels, is invalid, or the buffer ends; each invalid word has its INVALID row;
// row numbers count up from 0 across buffers. Written from the file format alone and free of
// the program's code, so the soak and the fuzz targets share it without sharing the converter's
// assumptions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace readback {

inline constexpr std::string_view AllCsvHeader =
    "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\",\"Ch9\","
    "\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"";

struct TSourceWord {
    uint32_t Word = 0;
    uint64_t Position = 0; // within its buffer
    bool LastInBuffer = false;
};

// The words a log was made from, buffer by buffer, in order.
class TWordSource {
public:
    virtual ~TWordSource() = default;
    // False at the end of the source.
    virtual bool Next(TSourceWord& word) = 0;
    virtual bool Peek(TSourceWord& word) = 0;
};

class TAllCsvReadback {
public:
    TAllCsvReadback(TWordSource& source, bool withHeader)
        : FSource(source), FHeaderPending(withHeader) {}

    // Any split of the text. False once a fault has been found, here or before.
    bool Feed(std::string_view text) {
        while (FError.empty() && !text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                FPartial.append(text);
                break;
            }
            if (FPartial.empty()) {
                Line(text.substr(0, end + 1));
            } else {
                FPartial.append(text.substr(0, end + 1));
                Line(FPartial);
                FPartial.clear();
            }
            text.remove_prefix(end + 1);
        }
        return FError.empty();
    }

    // The text has ended: no line may be left open. The caller decides whether the source had
    // to be used up.
    bool Finish() {
        if (FError.empty() && !FPartial.empty())
            Fail("the text ends inside a line");
        if (FError.empty() && FHeaderPending)
            Fail("no header line");
        return FError.empty();
    }

    bool Ok() const { return FError.empty(); }
    const std::string& Error() const { return FError; }
    uint64_t Rows() const { return FRows; }
    uint64_t ValidWords() const { return FValidWords; }
    uint64_t InvalidWords() const { return FInvalidWords; }

private:
    static constexpr int ChannelCount = 16;

    static int ChannelOf(const TSourceWord& word) {
        return static_cast<int>(((word.Word >> 20) & 7) | ((word.Position & 1) << 3));
    }

    void Fail(const std::string& what) {
        if (FError.empty())
            FError = "row " + std::to_string(FRows) + " (word " +
                     std::to_string(FValidWords + FInvalidWords) + "): " + what;
    }

    // Strict decimal: no sign but "-", no leading zeros, no "-0".
    static bool ParseDecimal(std::string_view text, bool allowNegative, int64_t limit,
                             int64_t& value) {
        bool negative = false;
        if (allowNegative && !text.empty() && text[0] == '-') {
            negative = true;
            text.remove_prefix(1);
        }
        if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0') ||
            (negative && text == "0"))
            return false;
        uint64_t magnitude = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            if (magnitude > (UINT64_MAX - 9) / 10)
                return false;
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        }
        if (magnitude > static_cast<uint64_t>(limit) + (negative ? 1 : 0))
            return false;
        value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    // Upper-case hexadecimal without leading zeros.
    static bool ParseHex(std::string_view text, uint32_t& value) {
        if (text.empty() || text.size() > 8 || (text.size() > 1 && text[0] == '0'))
            return false;
        value = 0;
        for (char c : text) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }

    void Line(std::string_view line) {
        if (line.size() < 2 || line[line.size() - 2] != '\r') {
            Fail("line does not end in CR LF");
            return;
        }
        line.remove_suffix(2);
        // A row that closed early is a fault only if more follows: the run's last buffer may
        // be one that a stop ended anywhere.
        if (!FEarlyClose.empty()) {
            Fail(FEarlyClose);
            return;
        }
        if (FHeaderPending) {
            if (line != AllCsvHeader)
                Fail("not the header: " + std::string(line));
            FHeaderPending = false;
            return;
        }

        const std::size_t firstComma = line.find(',');
        int64_t number = 0;
        if (firstComma == std::string_view::npos ||
            !ParseDecimal(line.substr(0, firstComma), false, INT64_MAX, number) ||
            static_cast<uint64_t>(number) != FRows) {
            Fail("row number missing or out of sequence: " + std::string(line));
            return;
        }
        const std::string_view rest = line.substr(firstComma + 1);
        if (rest.substr(0, 8) == "INVALID,")
            InvalidRow(rest.substr(8));
        else
            DataRow(rest);
        ++FRows;
    }

    void InvalidRow(std::string_view text) {
        uint32_t value = 0;
        if (!ParseHex(text, value) || value > 0x7FFFFFFFu) {
            Fail("bad INVALID row");
            return;
        }
        TSourceWord word;
        if (!FSource.Next(word)) {
            Fail("INVALID row beyond the end of the source");
            return;
        }
        if ((word.Word >> 31) == 0 || (word.Word & 0x7FFFFFFFu) != value) {
            Fail("INVALID row where the source has " + Hex(word.Word));
            return;
        }
        ++FInvalidWords;
    }

    void DataRow(std::string_view text) {
        int64_t cells[ChannelCount];
        bool filled[ChannelCount] = {};
        int filledCount = 0;
        for (int channel = 0; channel < ChannelCount; ++channel) {
            std::size_t comma = text.find(',');
            const bool last = channel == ChannelCount - 1;
            if (last != (comma == std::string_view::npos)) {
                Fail("a data row has 16 commas");
                return;
            }
            const std::string_view cell = last ? text : text.substr(0, comma);
            if (!cell.empty()) {
                if (!ParseDecimal(cell, true, 32767, cells[channel])) {
                    Fail("bad cell " + std::string(cell));
                    return;
                }
                filled[channel] = true;
                ++filledCount;
            }
            if (!last)
                text.remove_prefix(comma + 1);
        }
        if (filledCount == 0) {
            Fail("an empty data row");
            return;
        }

        // The row's words follow one another within one buffer, one per filled cell.
        bool used[ChannelCount] = {};
        TSourceWord word;
        for (int taken = 0; taken < filledCount; ++taken) {
            if (!FSource.Next(word)) {
                Fail("data row beyond the end of the source");
                return;
            }
            if (word.Word >> 31) {
                Fail("data row where the source has the invalid word " + Hex(word.Word));
                return;
            }
            const int channel = ChannelOf(word);
            const auto counts = static_cast<int16_t>(word.Word & 0xFFFF);
            if (!filled[channel] || used[channel] || cells[channel] != counts) {
                Fail("no cell of channel " + std::to_string(channel) + " with counts " +
                     std::to_string(counts) + " for " + Hex(word.Word));
                return;
            }
            used[channel] = true;
            ++FValidWords;
            if (word.LastInBuffer && taken + 1 < filledCount) {
                Fail("a row spans two buffers");
                return;
            }
        }
        // Closed too early unless the buffer ended or the next word could not join the row.
        TSourceWord next;
        if (!word.LastInBuffer && FSource.Peek(next) && (next.Word >> 31) == 0 &&
            !used[ChannelOf(next)])
            FEarlyClose = "the row closed before channel " + std::to_string(ChannelOf(next)) +
                          " could join it";
    }

    static std::string Hex(uint32_t word) {
        static const char digits[] = "0123456789ABCDEF";
        std::string text(8, '0');
        for (int i = 7; i >= 0; --i, word >>= 4)
            text[static_cast<std::size_t>(i)] = digits[word & 15];
        return text;
    }

    TWordSource& FSource;
    bool FHeaderPending;
    std::string FPartial;
    std::string FError;
    std::string FEarlyClose;
    uint64_t FRows = 0;
    uint64_t FValidWords = 0;
    uint64_t FInvalidWords = 0;
};

} // namespace readback
