#pragma once
// What a file handed to a reader is, told the same way to every reader (adlog-info,
// adlog-convert, the viewer): its log format and how that is known, its channel count and how
// that is known, the run's settings and where they come from, and a verdict with its reason.
// Judged from the file's first ProbeBytes, its size and its last ProbeBytes, so it costs the
// same for any length of log; what lies in between is for the reader's own pass. Qt-free;
// every function may be called from any thread and keeps no state.

#include "board/sample_word.h"
#include "logread/log_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logread {

// Bytes looked at, at each end of the file.
inline constexpr std::size_t ProbeBytes = 64 * 1024;

enum class TVerdict {
    Log,     // a log, whole as far as the probe sees
    Empty,   // no bytes at all
    Damaged, // a log whose end is not whole: an odd byte count, a cut-off line; what comes
             // before the damage reads as a log
    NotALog, // not a log of any format
};

enum class TFormatSource {
    None,   // not a log
    Header, // the text format's header line
    Words,  // no header, and the words follow the board's stream: a raw log
};

enum class TChannelsSource {
    None,   // not known (no sample yet, or not a log)
    Record, // the run record
    Words,  // guessed from the highest channel field of the samples probed
};

struct TLogProbe {
    TVerdict Verdict = TVerdict::NotALog;
    std::string Reason; // why Empty, Damaged or NotALog, for people; empty for Log
    // The format (a logging::TLogFormat code); lfNone when not a log.
    uint8_t Format = 0;
    TFormatSource FormatFrom = TFormatSource::None;
    std::optional<uint32_t> Channels; // 2 to 16, even
    TChannelsSource ChannelsFrom = TChannelsSource::None;
    // What the samples probed show on their own, whatever the record says.
    std::optional<uint32_t> ChannelsInWords;
    TRecordedRun Record;   // the run record beside the file
    TLogSettings Settings; // from the record, what it lacks from the name (Source says which)
    std::optional<uint64_t> Bytes; // the file's size, where known
    uint64_t DataStart = 0;        // bytes before the first word or data line (the header)

    bool IsLog() const { return Verdict == TVerdict::Log || Verdict == TVerdict::Damaged; }
};

// "log", "empty", "damaged", "not a log".
std::string_view VerdictWord(TVerdict verdict);

// "line 3 is not an all-channels CSV line": why a text log's line `line` (1 = the header)
// cannot be read.
std::string BadLineReason(uint8_t format, uint64_t line);
// What `lines` such lines are not: "not an all-channels CSV line", "not all-channels CSV lines".
std::string NotLinesOf(uint8_t format, uint64_t lines);

// What a caller that has read the file itself hands the probe.
struct TProbeInput {
    std::span<const uint8_t> Start; // the file's first bytes (ProbeBytes of them are looked at)
    std::optional<uint64_t> Size;   // the file's size, where known (a regular file)
    std::span<const uint8_t> End;   // the file's last bytes, where known; may overlap Start
};

// Probes the file `path` from what the caller has read of it; reads the run record beside it
// (logging::RunRecordName) and its name.
TLogProbe ProbeLog(const std::string& path, const TProbeInput& input);

// Reads up to `bytes` of `file` at `offset`, going on after interrupted and short reads; fewer
// only at the file's end. The count, or -1 on an error (errno set). Any thread; blocks.
ssize_t ReadAt(int file, void* buffer, std::size_t bytes, uint64_t offset);

// Probes the open file `file` (named `path`) with pread, leaving its offset where it was. A
// file that is not a regular file (a FIFO, a device) is not a log and is not read. `error` gets
// the system's reason when the file cannot be read; the verdict is then NotALog. `start`, when
// given, gets the file's first bytes as read (up to ProbeBytes), for a reader that wants them.
TLogProbe ProbeLog(const std::string& path, int file, std::string& error,
                   std::vector<uint8_t>* start = nullptr);

// What kind of file a file that is not a regular file is, for the user: "a FIFO", "a character
// device", "a block device", "a socket" (else "not a regular file").
std::string_view FileKind(unsigned mode);

// One line of a text log (without its line end), parsed; false when it is not such a line.
// All-channels CSV: a data row gives its 16 cells (absent ones empty), an INVALID row its value.
struct TAllCsvRow {
    bool Invalid = false;
    uint32_t InvalidValue = 0;
    std::array<std::optional<int16_t>, board::MAX_CHANNELS> Cells;
};
bool ParseAllCsvRow(const char* begin, const char* end, TAllCsvRow& row);
// Single-sample CSV: the whole word of the line.
bool ParseSingleCsvWord(const char* begin, const char* end, uint32_t& word);

// One data line of a text log of `format` (lfSingleCsv, lfAllCsv or lfClearAllText; without
// its line end) as the words it stands for: the rule every reader of text logs follows.
struct TTextLine {
    bool WellFormed = false; // the line has the format's shape; nothing else is set otherwise
    // Set when the line is an invalid word: the count it carries where the format keeps it
    // (the Single-sample CSV the whole word's, the All-channels CSV its low bits; the clear
    // text keeps none: 0).
    std::optional<uint32_t> InvalidMarked;
    uint64_t ValidWords = 0; // valid words on the line: its filled cells, or 1
    uint32_t Word = 0;       // Single-sample CSV: the whole word
    // All-channels CSV: a data row's cells (absent ones empty).
    std::array<std::optional<int16_t>, board::MAX_CHANNELS> Cells;
};
TTextLine ParseTextLine(uint8_t format, const char* begin, const char* end);

} // namespace logread
