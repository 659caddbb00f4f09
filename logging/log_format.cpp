#include "logging/log_format.h"
#include "logging/log_format_text.h"

#include "board/sample_word.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace logging {

namespace {

using namespace text;

// The conversions write through a moving pointer into room reserved once per buffer, so they
// need the longest output one word can cause. Row numbers are 64-bit: at most 20 decimal or 16
// hexadecimal digits.
constexpr std::size_t MaxSingleCsvBytesPerWord = 32; // 1,"7FFFFFFF",15,15,"7F",-32768 CR LF
// A data row is at most 38 bytes plus 6 per filled cell, and each filled cell is a word of its
// own; an INVALID row is at most 39 bytes.
constexpr std::size_t MaxAllCsvBytesPerWord = 44;
constexpr std::size_t MaxClearTextBytesPerWord = 16 + 1 + 16 * 5 + 2;
// Fixed-size stores run up to this far past the text they keep.
constexpr std::size_t StoreSlack = 32;

constexpr int ChannelCount = board::MAX_CHANNELS;
using board::TSampleWord;

uint32_t LoadWord(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap32(word);
    }
    return word;
}

constexpr uint64_t EmptyCsvCell = PackText(",", 1, 1);

char* PutCrLf(char* out) {
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

constexpr std::array<char, 512> MakeHexPairs() {
    std::array<char, 512> pairs{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
        pairs[2 * i] = digits[i >> 4];
        pairs[2 * i + 1] = digits[i & 15];
    }
    return pairs;
}

// Indexed by the low 16 bits of a word: "," and the counts in decimal, the length of that text in
// the top byte. Entry 65536 is an empty cell, "," alone. Filled when the library loads: too many
// steps for a constant expression.
struct TCsvCells {
    uint64_t Cells[65537];

    TCsvCells() {
        for (int counts = -32768; counts <= 32767; ++counts) {
            char text[7] = {','};
            int length = 1;
            if (counts < 0) {
                text[length++] = '-';
            }
            int magnitude = counts < 0 ? -counts : counts;
            int digitCount = 1;
            for (int rest = magnitude; rest >= 10; rest /= 10) {
                ++digitCount;
            }
            for (int i = digitCount - 1; i >= 0; --i) {
                text[length + i] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            }
            length += digitCount;
            Cells[static_cast<uint16_t>(counts)] =
                PackText(text, length, static_cast<uint64_t>(length));
        }
        Cells[65536] = EmptyCsvCell;
    }
};

// 0 to 15 in decimal followed by ",", the length in the top byte.
constexpr std::array<uint64_t, 16> MakeSmallDecimals() {
    std::array<uint64_t, 16> texts{};
    for (int i = 0; i < 16; ++i) {
        const char text[3] = {'1', static_cast<char>('0' + i % 10), ','};
        texts[static_cast<std::size_t>(i)] =
            i < 10 ? PackText(text + 1, 2, 2) : PackText(text, 3, 3);
    }
    return texts;
}

constexpr std::array<char, 512> HexPairs = MakeHexPairs();
const TCsvCells CsvCellTable;

// A load is cheaper than a shift by a variable count on plain x86-64.
constexpr uint32_t ChannelBits[ChannelCount] = {1 << 0,  1 << 1,  1 << 2,  1 << 3, 1 << 4,  1 << 5,
                                                1 << 6,  1 << 7,  1 << 8,  1 << 9, 1 << 10, 1 << 11,
                                                1 << 12, 1 << 13, 1 << 14, 1 << 15};
constexpr std::array<uint64_t, 16> SmallDecimals = MakeSmallDecimals();

uint64_t CsvCell(uint32_t word) {
    return CsvCellTable.Cells[TSampleWord{word}.CountsBits()];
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

namespace {

// Every log format, once: adding one touches this table (and its conversion).
constexpr TLogFormatInfo FormatTable[] = {
    {lfNone, "", "lfNone", "none", "", "", false, false},
    {lfRaw, "raw", "lfRaw", "raw", " Raw.bin", "", true, true},
    {lfSingleCsv, "single", "lfSingleCsv", "single-sample CSV", " Single.csv",
     "\"Ch OK\", \"Raw\",\"Channel\",\"Gain\",\"Top Byte\",\"Counts\"\r\n", true, false},
    {lfAllCsv, "all", "lfAllCsv", "all-channels CSV", " All.csv",
     "\"Row#\",\"Ch0\",\"Ch1\",\"Ch2\",\"Ch3\",\"Ch4\",\"Ch5\",\"Ch6\",\"Ch7\",\"Ch8\","
     "\"Ch9\",\"ChA\",\"ChB\",\"ChC\",\"ChD\",\"ChE\",\"ChF\"\r\n",
     true, true},
    {lfClearAllText, "clear", "lfClearAllText", "clear all text", " Clear All.txt",
     "Sample#\t 0000 1111 2222 3333 4444 5555 6666 7777 8888 9999 AAAA BBBB CCCC DDDD "
     "EEEE FFFF\r\n",
     false, false},
};

} // namespace

std::span<const TLogFormatInfo> LogFormats() {
    return FormatTable;
}

const TLogFormatInfo* FindLogFormat(uint8_t logFormat) {
    for (const TLogFormatInfo& format : FormatTable)
        if (format.Code == logFormat)
            return &format;
    return nullptr;
}

std::string_view LogFileSuffix(uint8_t logFormat) {
    const TLogFormatInfo* format = FindLogFormat(logFormat);
    return format ? format->Suffix : std::string_view();
}

std::string_view LogHeaderLine(uint8_t logFormat) {
    const TLogFormatInfo* format = FindLogFormat(logFormat);
    return format ? format->Header : std::string_view();
}

std::string_view LogFormatWord(uint8_t logFormat) {
    const TLogFormatInfo* format = FindLogFormat(logFormat);
    return format ? format->Word : std::string_view();
}

std::optional<uint8_t> LogFormatFromWord(std::string_view word) {
    for (const TLogFormatInfo& format : FormatTable)
        if (!word.empty() && word == format.Word)
            return format.Code;
    return std::nullopt;
}

std::optional<uint8_t> LogFormatFromHeader(std::string_view start) {
    for (const TLogFormatInfo& format : FormatTable)
        if (!format.Header.empty() && start.starts_with(format.Header))
            return format.Code;
    return std::nullopt;
}

const char* LogFormatName(uint8_t logFormat) {
    const TLogFormatInfo* format = FindLogFormat(logFormat);
    return format ? format->RecordName : "unknown";
}

std::string_view LogFormatDisplayName(uint8_t logFormat) {
    const TLogFormatInfo* format = FindLogFormat(logFormat);
    return format ? format->DisplayName : std::string_view("unknown");
}

int32_t ChannelNumber(uint32_t word, uint32_t wordIndex) {
    return static_cast<int32_t>(TSampleWord{word}.Channel(wordIndex));
}

// The channel trackers of the per-word formats, carried from word to word across the whole run.
// Small, so the conversion loops can work on a copy held in registers.
struct TChannelTracking {
    int32_t PrevChannel = -2;
    int32_t PrevChannel2 = -2;
    int ChannelOk = 0;
    int32_t ExpectedChannel = -1;
    uint32_t WordIndex = 0;

    int32_t DecodeChannel(uint32_t word) {
        int32_t channel = ChannelNumber(word, WordIndex);
        // The mask is the remainder modulo 8 also for negative differences, so channel 0 after
        // channel 7 and channel 8 after channel 15 both pass.
        ChannelOk = PrevChannel2 >= 0 && ((channel - PrevChannel2) & 7) == 1;
        return channel;
    }

    // The next channel of the same half after the one two words back, wrapping 7 to 0 and 15
    // to 8; -1 when there is none.
    void UpdateExpectedChannel() {
        ExpectedChannel = PrevChannel2 < 0 ? -1 : (PrevChannel2 & 8) | ((PrevChannel2 + 1) & 7);
    }

    // After each word; an invalid word counts as channel -2.
    void MoveTrackers(int32_t channel) {
        PrevChannel2 = PrevChannel;
        PrevChannel = channel;
    }
};

// All-channels rows are built in two passes over a stretch of words. The first pass only
// decides which row each word belongs to and drops the word's cell text into that row, with no
// branch that depends on the data; the second writes the finished rows out. Deciding per word
// whether to write a row mispredicts about once a row on noisy data, which costs more than the
// whole rest of the work.
constexpr std::size_t AllCsvStretchWords = 256;
// Each stretch closes at most one row per word, and one row stays open across stretches.
constexpr std::size_t AllCsvStretchRows = AllCsvStretchWords + 1;

struct TLogConverter::TState {
    // A cell holds its ready-made text (see TCsvCells); an empty cell writes just its comma.
    static constexpr uint64_t EmptyCell = EmptyCsvCell;

    uint8_t LogFormat;

    // Counted over the whole run. 64 bits wide: at a full board's rate a 32-bit count of
    // clear-text lines would turn negative within minutes.
    uint64_t RowNumber = 0;
    TChannelTracking Tracking;

    // Rows of the current stretch; row 0 holds the row left open by the previous stretch.
    // Written out rows are reset at once, so every row starts empty.
    alignas(64) uint64_t RowCells[AllCsvStretchRows][ChannelCount];
    // The word that made a row an INVALID row, 0 for a data row.
    uint32_t RowInvalidWord[AllCsvStretchRows];
    // Channels present in the open row, one bit each.
    uint32_t FilledChannels = 0;

    TState(uint8_t logFormat, uint64_t firstRow) : LogFormat(logFormat), RowNumber(firstRow) {
        for (auto& row : RowCells) {
            ClearRow(row);
        }
        std::fill(std::begin(RowInvalidWord), std::end(RowInvalidWord), 0);
    }

    static char HexDigit(uint32_t value) { return "0123456789ABCDEF"[value & 15]; }

    static void ClearRow(uint64_t* cells) {
        static constexpr uint64_t emptyRow[ChannelCount] = {
            EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell,
            EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell, EmptyCell};
        std::memcpy(cells, emptyRow, sizeof emptyRow);
    }

    bool RowHasData() const { return FilledChannels != 0; }

    // The conversion loops count rows on a copy of RowNumber that stays in a register.
    static char* FlushRow(char* out, uint64_t (&cells)[ChannelCount], uint64_t& rowNumber) {
        out = PutDecimal(out, rowNumber++);
        // Unrolled and emptied by a block copy also where the build does not optimise fully.
#pragma GCC unroll 16
        for (uint64_t cell : cells) {
            out = PutSizedText(out, cell);
        }
        ClearRow(cells);
        return PutCrLf(out);
    }

    static char* AddInvalidRow(char* out, uint32_t word, uint64_t& rowNumber) {
        out = PutDecimal(out, rowNumber++);
        std::memcpy(out, ",INVALID,", 9);
        return PutCrLf(PutHexUpTo8(out + 9, TSampleWord{word}.MarkedCount()));
    }

    // Puts one word into the rows of the stretch, `row` pointing at the open one: a repeated
    // channel closes the open row, an invalid word closes a non-empty open row and takes a row
    // of its own.
    void PlaceWord(uint32_t word, uint32_t channel, uint64_t*& row, uint32_t& filled) {
        uint32_t invalid = TSampleWord{word}.InvalidBit();
        uint32_t channelBit = ChannelBits[channel] & (invalid - 1);
        uint32_t close = ((filled & channelBit) != 0) | (invalid & (filled != 0));
        row += close * ChannelCount;
        filled = (filled & (close - 1)) | channelBit;
        // An invalid word's cell lands in its own INVALID row, which is never written as cells.
        row[channel] = CsvCell(word);
        RowInvalidWord[static_cast<std::size_t>(row - RowCells[0]) / ChannelCount] |=
            word & (0 - invalid);
        row += invalid * ChannelCount;
    }

    char* ConvertAllCsv(const uint8_t* data, std::size_t wordCount, char* __restrict out) {
        uint64_t rowNumber = RowNumber;
        std::size_t index = 0;
        while (index < wordCount) {
            std::size_t stretchEnd = std::min(wordCount, index + AllCsvStretchWords);
            uint64_t* row = RowCells[0];
            uint32_t filled = FilledChannels;
            // Pairs keep the halves apart without testing the position of every word; a buffer
            // always starts at an even position.
            const uint8_t* pairsEnd = data + 4 * (stretchEnd & ~std::size_t{1});
            for (const uint8_t* pair = data + 4 * index; pair != pairsEnd; pair += 8) {
                uint32_t even = LoadWord(pair);
                uint32_t odd = LoadWord(pair + 4);
                uint32_t evenChannel = TSampleWord{even}.ChannelField();
                // The half's offset as an addend folds into the addressing below.
                uint32_t oddChannel = TSampleWord{odd}.ChannelField() + 8;
                if (TSampleWord{even | odd}.Invalid()) {
                    PlaceWord(even, evenChannel, row, filled);
                    PlaceWord(odd, oddChannel, row, filled);
                    continue;
                }
                // Two valid words at once: the halves cannot collide with each other, so both
                // tests read the same state, which halves the chain from word to word. Written
                // as arithmetic so that it stays free of branches; adding 0xFFFF carries into
                // bit 16 exactly when some channel bit was set.
                uint32_t evenBit = ChannelBits[evenChannel];
                uint32_t oddBit = ChannelBits[oddChannel];
                uint32_t evenCloses = ((filled & evenBit) + 0xFFFF) >> 16;
                uint32_t closes = ((filled & (evenBit | oddBit)) + 0xFFFF) >> 16;
                uint32_t oddCloses = closes ^ evenCloses;
                uint64_t* evenRow = row + evenCloses * ChannelCount;
                row += closes * ChannelCount;
                filled = (filled & (closes - 1)) | oddBit | (evenBit & (oddCloses - 1));
                evenRow[evenChannel] = CsvCell(even);
                row[oddChannel] = CsvCell(odd);
            }
            index = stretchEnd & ~std::size_t{1};
            if (index < stretchEnd) {
                uint32_t word = LoadWord(data + 4 * index);
                // Only an odd word count leaves a word alone, and it sits at an even position.
                PlaceWord(word, static_cast<uint32_t>(ChannelNumber(word, 0)), row, filled);
                ++index;
            }
            FilledChannels = filled;
            std::size_t openRow = static_cast<std::size_t>(row - RowCells[0]) / ChannelCount;
            for (std::size_t closed = 0; closed < openRow; ++closed) {
                if (RowInvalidWord[closed] != 0) {
                    out = AddInvalidRow(out, RowInvalidWord[closed], rowNumber);
                    RowInvalidWord[closed] = 0;
                    ClearRow(RowCells[closed]);
                } else {
                    out = FlushRow(out, RowCells[closed], rowNumber);
                }
            }
            if (openRow != 0) {
                std::memcpy(RowCells[0], row, sizeof RowCells[0]);
                ClearRow(row);
            }
        }
        // Rows never span buffers.
        if (RowHasData()) {
            out = FlushRow(out, RowCells[0], rowNumber);
            FilledChannels = 0;
        }
        RowNumber = rowNumber;
        return out;
    }

    char* ConvertSingleCsv(const uint8_t* data, std::size_t wordCount, char* __restrict out) {
        TChannelTracking tracking = Tracking;
        for (std::size_t index = 0; index < wordCount; ++index) {
            tracking.WordIndex = static_cast<uint32_t>(index);
            uint32_t word = LoadWord(data + 4 * index);
            out[1] = ',';
            out[2] = '"';
            StoreText(out + 3, HexText8(word));
            out[11] = '"';
            out[12] = ',';
            if (TSampleWord{word}.Invalid()) {
                out[0] = '0';
                std::memcpy(out + 13, "-1\r\n", 4);
                out += 17;
                tracking.MoveTrackers(-2);
                continue;
            }
            int32_t channel = tracking.DecodeChannel(word);
            out[0] = HexDigit(static_cast<uint32_t>(tracking.ChannelOk));
            out = PutSizedText(out + 13, SmallDecimals[static_cast<std::size_t>(channel)]);
            out = PutSizedText(out, SmallDecimals[TSampleWord{word}.Gain()]);
            // The top byte is the first two digits of the whole word.
            out[0] = '"';
            std::memcpy(out + 1, HexPairs.data() + 2 * TSampleWord{word}.TopByte(), 2);
            out[3] = '"';
            // The counts cell brings the comma that separates it from the top byte.
            out = PutCrLf(PutSizedText(out + 4, CsvCell(word)));
            tracking.MoveTrackers(channel);
        }
        Tracking = tracking;
        return out;
    }

    char* ConvertClearAllText(const uint8_t* data, std::size_t wordCount, char* __restrict out) {
        static constexpr char emptyCells[] = " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97 \x97\x97\x97\x97 \x97\x97\x97\x97"
                                             " \x97\x97\x97\x97";
        static_assert(sizeof emptyCells == 16 * 5 + 1);
        TChannelTracking tracking = Tracking;
        uint64_t sampleNumber = RowNumber;
        for (std::size_t index = 0; index < wordCount; ++index) {
            tracking.WordIndex = static_cast<uint32_t>(index);
            uint32_t word = LoadWord(data + 4 * index);
            out = PutHex(out, sampleNumber++);
            *out++ = '\t';
            if (TSampleWord{word}.Invalid()) {
                out = PutCrLf(out);
                tracking.MoveTrackers(-2);
                continue;
            }
            int32_t channel = tracking.DecodeChannel(word);
            tracking.UpdateExpectedChannel();
            std::memcpy(out, emptyCells, 16 * 5);
            // With nothing expected the marker goes under the word's own cell, which covers it.
            int32_t expected = tracking.ExpectedChannel;
            std::memcpy(out + 5 * (expected >= 0 ? expected : channel), " ????", 5);
            uint32_t low = TSampleWord{word}.CountsBits();
            uint32_t negative = low >> 15;
            uint32_t magnitude = negative ? 0x10000 - low : low;
            char* cell = out + 5 * channel;
            cell[0] = negative ? '-' : ' ';
            std::memcpy(cell + 1, HexPairs.data() + 2 * (magnitude >> 8), 2);
            std::memcpy(cell + 3, HexPairs.data() + 2 * (magnitude & 0xFF), 2);
            out = PutCrLf(out + 16 * 5);
            tracking.MoveTrackers(channel);
        }
        Tracking = tracking;
        RowNumber = sampleNumber;
        return out;
    }
};

TLogConverter::TLogConverter(uint8_t logFormat, uint64_t firstRow)
    : FState(std::make_unique<TState>(logFormat, firstRow)) {}

TLogConverter::~TLogConverter() = default;

void TLogConverter::ConvertBuffer(const uint8_t* data, std::size_t size, TOutputBlock& block) {
    block.clear();
    AppendBuffer(data, size, block);
}

void TLogConverter::AppendBuffer(const uint8_t* data, std::size_t size, TOutputBlock& block) {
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
    char* begin = block.Reserve(wordCount * bytesPerWord + StoreSlack);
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
