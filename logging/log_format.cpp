#include "logging/log_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace logging {

namespace {

// The text formats write straight into the block through a moving pointer; these are the
// longest lines one word can cause, so one reservation per buffer covers the whole conversion.
// Row numbers are 64-bit (20 decimal or 16 hexadecimal digits at most).
constexpr std::size_t MaxSingleCsvBytesPerWord = 32; // 1,"7FFFFFFF",15,15,"7F",-32768 CR LF
// A data row costs at most 38 bytes plus 6 per cell, and every cell came from its own word; an
// INVALID row is at most 39 bytes.
constexpr std::size_t MaxAllCsvBytesPerWord = 44;
constexpr std::size_t MaxClearTextBytesPerWord = 16 + 1 + 16 * 5 + 2;

constexpr int32_t EmptyCell = 2147483647;
constexpr int ChannelCount = 16;

uint32_t LoadWord(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap32(word);
    }
    return word;
}

// Stores `value` in little-endian order whatever the host, so a table entry's leading bytes are
// its text.
void StoreTextWord(char* out, uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    std::memcpy(out, &value, sizeof value);
}

struct TTextTables {
    char DecimalPairs[200];
    char HexPairs[512];
    // Per 16-bit counts value: "," and its decimal text in the low bytes, the text's length in
    // the top byte. Entry 65536 is the empty cell: "," alone. Writing all eight bytes and then
    // advancing by the length keeps the cell loop free of branches.
    std::vector<uint64_t> CsvCells;
    // Per channel or gain value 0 to 15: its decimal text and ",", length in the top byte.
    uint32_t SmallDecimalComma[16];

    TTextTables() : CsvCells(65537) {
        for (int i = 0; i < 100; ++i) {
            DecimalPairs[2 * i] = static_cast<char>('0' + i / 10);
            DecimalPairs[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
        static constexpr char hexDigits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            HexPairs[2 * i] = hexDigits[i >> 4];
            HexPairs[2 * i + 1] = hexDigits[i & 15];
        }
        for (int i = 0; i < 65536; ++i) {
            int value = static_cast<int16_t>(static_cast<uint16_t>(i));
            char text[8] = {','};
            int length = 1;
            if (value < 0) {
                text[length++] = '-';
            }
            unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
            char digits[5];
            int digitCount = 0;
            do {
                digits[digitCount++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            while (digitCount > 0) {
                text[length++] = digits[--digitCount];
            }
            text[7] = static_cast<char>(length);
            CsvCells[i] = PackText(text);
        }
        char emptyText[8] = {',', 0, 0, 0, 0, 0, 0, 1};
        CsvCells[65536] = PackText(emptyText);
        for (int i = 0; i < 16; ++i) {
            char text[4] = {};
            int length = 0;
            if (i >= 10) {
                text[length++] = '1';
            }
            text[length++] = static_cast<char>('0' + i % 10);
            text[length++] = ',';
            text[3] = static_cast<char>(length);
            uint32_t packed = 0;
            for (int b = 3; b >= 0; --b) {
                packed = (packed << 8) | static_cast<uint8_t>(text[b]);
            }
            SmallDecimalComma[i] = packed;
        }
    }

    static uint64_t PackText(const char (&text)[8]) {
        uint64_t packed = 0;
        for (int b = 7; b >= 0; --b) {
            packed = (packed << 8) | static_cast<uint8_t>(text[b]);
        }
        return packed;
    }
};

const TTextTables& Tables() {
    static const TTextTables tables;
    return tables;
}

} // namespace

char* TOutputBlock::Reserve(std::size_t extra) {
    std::size_t needed = FSize + extra;
    if (needed > FCapacity) {
        std::size_t capacity = std::max(needed, FCapacity + FCapacity / 2);
        std::unique_ptr<char[]> data(new char[capacity]);
        if (FSize != 0) {
            std::memcpy(data.get(), FData.get(), FSize);
        }
        FData = std::move(data);
        FCapacity = capacity;
    }
    return FData.get() + FSize;
}

void TOutputBlock::Append(std::string_view bytes) {
    std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    Grow(bytes.size());
}

std::string_view LogFileSuffix(uint8_t logFormat) {
    switch (logFormat) {
    case lfRaw:
        return " Raw.bin";
    case lfSingleCsv:
        return " Single.csv";
    case lfAllCsv:
        return " All.csv";
    case lfClearAllText:
        return " Clear All.txt";
    default:
        return {};
    }
}

std::string_view LogHeaderLine(uint8_t logFormat) {
    switch (logFormat) {
    case lfSingleCsv:
        return "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n";
    case lfAllCsv:
        return "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\","
               "\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n";
    case lfClearAllText:
        return "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777 8888 9999 AAAA BBBB CCCC DDDD "
               "EEEE FFFF\r\n";
    default:
        return {};
    }
}

struct TLogConverter::TState {
    uint8_t LogFormat;
    const TTextTables* Text;

    // Counted over the whole run. 64 bits: a 32-bit count of clear-text lines would turn
    // negative after some minutes at a full board's rate.
    uint64_t RowNumber = 0;
    int32_t RowCells[ChannelCount];
    int32_t PrevChannel = -2;
    int32_t PrevChannel2 = -2;
    int ChannelOk = 0;
    int32_t ExpectedChannel = -1;
    uint32_t WordIndex = 0;

    explicit TState(uint8_t logFormat) : LogFormat(logFormat), Text(&Tables()) {
        std::fill(std::begin(RowCells), std::end(RowCells), EmptyCell);
    }

    static char HexDigit(uint32_t value) { return "0123456789ABCDEF"[value & 15]; }

    int32_t DecodeChannel(uint32_t word) {
        int32_t channel = static_cast<int32_t>(((word >> 20) & 7) | ((WordIndex & 1) << 3));
        // Masking gives the non-negative remainder, so 0 after 7 and 8 after 15 both pass.
        ChannelOk = PrevChannel2 >= 0 && ((channel - PrevChannel2) & 7) == 1;
        return channel;
    }

    void MoveTrackers(int32_t channel) {
        PrevChannel2 = PrevChannel;
        PrevChannel = channel;
    }

    bool RowHasData() const {
        for (int32_t cell : RowCells) {
            if (cell != EmptyCell) {
                return true;
            }
        }
        return false;
    }

    char* WriteDecimal(char* out, uint64_t value) const {
        char digits[20];
        char* end = digits + sizeof digits;
        char* begin = end;
        while (value >= 100) {
            begin -= 2;
            std::memcpy(begin, Text->DecimalPairs + 2 * (value % 100), 2);
            value /= 100;
        }
        if (value >= 10) {
            begin -= 2;
            std::memcpy(begin, Text->DecimalPairs + 2 * value, 2);
        } else {
            *--begin = static_cast<char>('0' + value);
        }
        std::size_t length = static_cast<std::size_t>(end - begin);
        std::memcpy(out, begin, length);
        return out + length;
    }

    static char* WriteHex(char* out, uint64_t value) {
        int digitCount = value == 0 ? 1 : (64 - std::countl_zero(value) + 3) / 4;
        for (int i = digitCount - 1; i >= 0; --i) {
            out[i] = HexDigit(static_cast<uint32_t>(value));
            value >>= 4;
        }
        return out + digitCount;
    }

    char* WriteHex8(char* out, uint32_t word) const {
        std::memcpy(out, Text->HexPairs + 2 * (word >> 24), 2);
        std::memcpy(out + 2, Text->HexPairs + 2 * ((word >> 16) & 0xFF), 2);
        std::memcpy(out + 4, Text->HexPairs + 2 * ((word >> 8) & 0xFF), 2);
        std::memcpy(out + 6, Text->HexPairs + 2 * (word & 0xFF), 2);
        return out + 8;
    }

    static char* WriteCrLf(char* out) {
        out[0] = '\r';
        out[1] = '\n';
        return out + 2;
    }

    char* FlushRow(char* out) {
        out = WriteDecimal(out, RowNumber);
        for (int32_t& cell : RowCells) {
            uint32_t entry = cell == EmptyCell ? 65536u : static_cast<uint16_t>(cell);
            uint64_t text = Text->CsvCells[entry];
            StoreTextWord(out, text);
            out += text >> 56;
            cell = EmptyCell;
        }
        ++RowNumber;
        return WriteCrLf(out);
    }

    char* AddInvalidRow(char* out, uint32_t word) {
        out = WriteDecimal(out, RowNumber);
        std::memcpy(out, ",INVALID,", 9);
        out = WriteHex(out + 9, word & 0x7FFFFFFF);
        ++RowNumber;
        return WriteCrLf(out);
    }

    char* ConvertSingleCsv(const uint8_t* data, std::size_t wordCount, char* out) {
        for (WordIndex = 0; WordIndex < wordCount; ++WordIndex) {
            uint32_t word = LoadWord(data + 4 * std::size_t{WordIndex});
            out[1] = ',';
            out[2] = '"';
            WriteHex8(out + 3, word);
            out[11] = '"';
            out[12] = ',';
            if (word >> 31) {
                out[0] = '0';
                std::memcpy(out + 13, "-1\r\n", 4);
                out += 17;
                MoveTrackers(-2);
                continue;
            }
            int32_t channel = DecodeChannel(word);
            out[0] = HexDigit(static_cast<uint32_t>(ChannelOk));
            out += 13;
            uint32_t channelText = Text->SmallDecimalComma[channel];
            std::memcpy(out, &channelText, 4);
            out += channelText >> 24;
            uint32_t gainText = Text->SmallDecimalComma[(word >> 16) & 15];
            std::memcpy(out, &gainText, 4);
            out += gainText >> 24;
            out[0] = '"';
            std::memcpy(out + 1, Text->HexPairs + 2 * (word >> 24), 2);
            out[3] = '"';
            // The cell text starts with the comma that separates it from the top byte.
            uint64_t countsText = Text->CsvCells[word & 0xFFFF];
            StoreTextWord(out + 4, countsText);
            out = WriteCrLf(out + 4 + (countsText >> 56));
            MoveTrackers(channel);
        }
        return out;
    }

    char* ConvertAllCsv(const uint8_t* data, std::size_t wordCount, char* out) {
        for (WordIndex = 0; WordIndex < wordCount; ++WordIndex) {
            uint32_t word = LoadWord(data + 4 * std::size_t{WordIndex});
            if (word >> 31) {
                if (RowHasData()) {
                    out = FlushRow(out);
                }
                out = AddInvalidRow(out, word);
                continue;
            }
            int32_t channel = DecodeChannel(word);
            if (RowCells[channel] != EmptyCell) {
                out = FlushRow(out);
            }
            RowCells[channel] = static_cast<int16_t>(word & 0xFFFF);
        }
        if (RowHasData()) {
            out = FlushRow(out);
        }
        return out;
    }

    char* ConvertClearAllText(const uint8_t* data, std::size_t wordCount, char* out) {
        static constexpr char emptyCells[] = " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97";
        static_assert(sizeof emptyCells == 16 * 5 + 1);
        for (WordIndex = 0; WordIndex < wordCount; ++WordIndex) {
            uint32_t word = LoadWord(data + 4 * std::size_t{WordIndex});
            out = WriteHex(out, RowNumber);
            *out++ = '\t';
            ++RowNumber;
            if (word >> 31) {
                out = WriteCrLf(out);
                MoveTrackers(-2);
                continue;
            }
            int32_t channel = DecodeChannel(word);
            ExpectedChannel = PrevChannel2 < 0 ? -1 : (PrevChannel2 & 8) | ((PrevChannel2 + 1) & 7);
            std::memcpy(out, emptyCells, 16 * 5);
            if (ExpectedChannel >= 0) {
                std::memcpy(out + 5 * ExpectedChannel, " ????", 5);
            }
            uint32_t low = word & 0xFFFF;
            bool negative = (low & 0x8000) != 0;
            uint32_t magnitude = negative ? 0x10000 - low : low;
            char* cell = out + 5 * channel;
            cell[0] = negative ? '-' : ' ';
            std::memcpy(cell + 1, Text->HexPairs + 2 * (magnitude >> 8), 2);
            std::memcpy(cell + 3, Text->HexPairs + 2 * (magnitude & 0xFF), 2);
            out = WriteCrLf(out + 16 * 5);
            MoveTrackers(channel);
        }
        return out;
    }
};

TLogConverter::TLogConverter(uint8_t logFormat) : FState(std::make_unique<TState>(logFormat)) {}

TLogConverter::~TLogConverter() = default;

void TLogConverter::ConvertBuffer(const uint8_t* data, std::size_t size, TOutputBlock& block) {
    block.clear();
    std::size_t wordCount = size / 4;
    std::size_t bytesPerWord;
    switch (FState->LogFormat) {
    case lfSingleCsv:
        bytesPerWord = MaxSingleCsvBytesPerWord;
        break;
    case lfAllCsv:
        bytesPerWord = MaxAllCsvBytesPerWord;
        break;
    case lfClearAllText:
        bytesPerWord = MaxClearTextBytesPerWord;
        break;
    default:
        return;
    }
    if (wordCount == 0) {
        return;
    }
    // Tables write up to eight bytes where fewer are kept; the slack keeps that inside the block.
    char* begin = block.Reserve(wordCount * bytesPerWord + 8);
    char* end = begin;
    switch (FState->LogFormat) {
    case lfSingleCsv:
        end = FState->ConvertSingleCsv(data, wordCount, begin);
        break;
    case lfAllCsv:
        end = FState->ConvertAllCsv(data, wordCount, begin);
        break;
    case lfClearAllText:
        end = FState->ConvertClearAllText(data, wordCount, begin);
        break;
    }
    block.Grow(static_cast<std::size_t>(end - begin));
}

} // namespace logging
