#pragma once
// Turning DMA buffers into the bytes of a log file, for each log format code.

#include "logging/log_format_codes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace logging {

// A growable byte block, reused for every buffer of a run so the writer allocates only while
// it grows. Only the writer thread touches it.
class TOutputBlock {
public:
    TOutputBlock() = default;
    TOutputBlock(const TOutputBlock&) = delete;
    TOutputBlock& operator=(const TOutputBlock&) = delete;

    const char* data() const { return FData.get(); }
    std::size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    void clear() { FSize = 0; }
    // Makes room for `extra` more bytes and returns where they go; commit them with Grow.
    char* Reserve(std::size_t extra);
    void Grow(std::size_t count) { FSize += count; }
    void Append(std::string_view bytes);

private:
    std::unique_ptr<char[]> FData;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
};

// What a log format is called and how its file looks, one entry per format code.
struct TLogFormatInfo {
    uint8_t Code;
    std::string_view Word;        // on the command line: "raw", "single", "all", "clear"
    const char* RecordName;       // in the run record: "lfRaw" ...
    std::string_view DisplayName; // for people: "all-channels CSV" ...
    std::string_view Suffix;      // of the file name: " Raw.bin" ... (none for lfNone)
    std::string_view Header;      // the header line with its CR LF (text formats only)
    bool ViewerShows;             // adlog-view shows its logs (every reader of them asks here)
    // The window offers it (raw and all channels); the other text formats only a tool that
    // asks for them.
    bool OfferedByTheWindow;
};
// Every format, lfNone first, in code order.
std::span<const TLogFormatInfo> LogFormats();
// The entry of a code, or nullptr for a code no format has.
const TLogFormatInfo* FindLogFormat(uint8_t logFormat);

// The fields of FindLogFormat's entry; empty (the names: "unknown") for a code without one.
// " Raw.bin", " Single.csv", " All.csv", " Clear All.txt"; empty for lfNone.
std::string_view LogFileSuffix(uint8_t logFormat);
// The header line with its CR LF for codes 2 to 4; empty for every other code.
std::string_view LogHeaderLine(uint8_t logFormat);
// The format's word on the command line, and back: the code a word names, none for any other.
std::string_view LogFormatWord(uint8_t logFormat);
std::optional<uint8_t> LogFormatFromWord(std::string_view word);
// The text format whose header line (with its CR LF) `start` begins with; none for any other
// bytes. A raw log has no header: its words tell it.
std::optional<uint8_t> LogFormatFromHeader(std::string_view start);
// "lfNone" ... "lfClearAllText", as the run record names them.
const char* LogFormatName(uint8_t logFormat);
// "raw", "single-sample CSV", "all-channels CSV", "clear all text", for messages.
std::string_view LogFormatDisplayName(uint8_t logFormat);

// The conversion state of one run for the text formats (codes 2 to 4). Set up once when the
// writer starts and carried across all buffers of the run.
class TLogConverter {
public:
    // `firstRow`: the number of the first All-channels row or clear-text sample line, 0 for a
    // whole run.
    explicit TLogConverter(uint8_t logFormat, uint64_t firstRow = 0);
    ~TLogConverter();
    TLogConverter(const TLogConverter&) = delete;
    TLogConverter& operator=(const TLogConverter&) = delete;

    // Writer thread. Replaces `block` with the conversion of one buffer (`size` bytes; a
    // trailing part shorter than a word is ignored). Leaves it empty for codes other than 2-4.
    void ConvertBuffer(const uint8_t* data, std::size_t size, TOutputBlock& block);
    // Writer thread. As ConvertBuffer, but adds the conversion after what `block` holds, so
    // several buffers can go out in one write.
    void AppendBuffer(const uint8_t* data, std::size_t size, TOutputBlock& block);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace logging
