/*
 * Judges from a file's first bytes, last bytes and size whether it is a log and of which format,
 * and parses single lines of the text formats. The ProbeLog that takes a descriptor gathers those
 * bytes with ReadAt and hands them to the other ProbeLog, which does the judging. That one looks
 * for a text header, then for a header cut short, and last for a raw word stream; the channel
 * count is settled after the format. Text lines go through ParseTextLine, so the probe and other
 * readers share one rule for what a line means. Results travel in a TLogProbe, and nothing is kept
 * between calls.
 */
#include "logread/log_probe.h"

#include "logging/log_format.h"
#include "logging/run_record.h"
#include "logread/raw_scan.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace logread {

namespace {

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "a raw", "an all-channels CSV": the display name with its article.
std::string FormatWithArticle(uint8_t format) {
    const std::string_view name = logging::LogFormatDisplayName(format);
    // The article follows the name's first letter, lower-case vowels only; an empty name gets "a".
    const bool vowel = !name.empty() && std::string_view("aeiou").find(name[0]) != name.npos;
    return (vowel ? "an " : "a ") + std::string(name);
}

// For 1 the number is dropped, so callers put the verb into both forms: "byte is" gives "the last
// byte is", while 3 gives "the last 3 bytes are".
std::string Plural(uint64_t count, const char* one, const char* many) {
    return count == 1 ? std::string(one) : std::to_string(count) + " " + many;
}

// Takes a number with an optional minus off the front and moves `at` past it, so the caller goes
// on at the separator. On failure, which includes a number beyond int64_t, `at` and `value` stay
// as they were. std::from_chars accepts neither a leading plus nor blanks.
bool ParseDecimal(const char*& at, const char* end, int64_t& value) {
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc() || next == at)
        return false;
    at = next;
    return true;
}

// The highest channel field among the valid words of `data`; none when there is none.
std::optional<uint32_t> HighestField(std::span<const uint8_t> data) {
    std::optional<uint32_t> highest;
    // A tail of 1 to 3 bytes is left out: 10 bytes give the words at 0 and 4.
    for (std::size_t offset = 0; offset + 4 <= data.size(); offset += 4) {
        board::TSampleWord word;
        // Copied because a byte span promises no alignment for a 32-bit read.
        std::memcpy(&word.Bits, data.data() + offset, 4);
        if (!word.Invalid())
            highest = std::max(highest.value_or(0), word.ChannelField());
    }
    return highest;
}

// Why the words at the start of a file are not a raw log; empty when they are one. A raw log
// is whole words, mostly valid, that fall into sweeps of the channel count they show.
std::string NotRawReason(std::span<const uint8_t> start, std::optional<uint32_t> channels) {
    // Whole words only; the odd bytes at the end are judged by ProbeLog from the file's size.
    const std::size_t words = start.size() / 4;
    if (words == 0)
        return "shorter than one sample word";
    // With no valid word there is no guess, and the scan runs with the largest channel count.
    TRawScanner scanner(channels.value_or(board::MAX_CHANNELS));
    std::vector<TRawGap> gaps;
    scanner.Feed(start.data(), words * 4, nullptr, gaps);
    const TRawTotals& totals = scanner.Totals();
    const uint64_t valid = totals.Words - totals.InvalidWords;
    // Exactly half invalid still passes: of 10 words 5 may be invalid, 6 may not.
    if (totals.InvalidWords * 2 > totals.Words)
        return "not a raw log: most of its words are invalid";
    // At least half of the valid words must lie in sweeps. With 8 channels and 100 valid words, 6
    // sweeps cover 48 and fail, 7 cover 56 and pass.
    if (totals.Sweeps * scanner.Channels() * 2 < valid)
        return "not a raw log: its words do not follow the board's channel order";
    return {};
}

// Checks the whole lines of a text log's start after its header: the line number (1 = the
// header) of the first that does not have the format's shape, or none; and the highest channel
// field the samples show.
std::optional<uint64_t> CheckLines(uint8_t format, std::string_view text,
                                   std::optional<uint32_t>& highestField) {
    uint64_t line = 1;
    std::size_t at = 0;
    for (std::size_t newline; (newline = text.find('\n', at)) != text.npos; at = newline + 1) {
        ++line;
        const char* begin = text.data() + at;
        const char* end = text.data() + newline;
        // A file with CRLF line ends reads the same: the row parsers demand that the line stops
        // right after its last field.
        if (end > begin && end[-1] == '\r')
            --end;
        const TTextLine parsed = ParseTextLine(format, begin, end);
        if (!parsed.WellFormed)
            return line;
        // The single-sample format carries the field inside its word, while the all-channels
        // format shows it by column, which ChannelFieldOf turns into a field. Both thus feed one
        // maximum; clear text gives neither and leaves it unset.
        if (format == logging::lfSingleCsv && parsed.ValidWords > 0)
            highestField =
                std::max(highestField.value_or(0), board::TSampleWord{parsed.Word}.ChannelField());
        for (uint32_t channel = 0; channel < board::MAX_CHANNELS; ++channel)
            if (parsed.Cells[channel])
                highestField = std::max(highestField.value_or(0), board::ChannelFieldOf(channel));
    }
    return std::nullopt;
}

// The bytes after the last line end of a text log that ends without one; 0 when it ends whole.
// `end` holds the file's last bytes; when none of them is a line end, all of them count.
uint64_t CutOffBytes(std::string_view end) {
    // For "1,2\n3,4" the newline is at 3 of 7 bytes, so 7 - 3 - 1 = 3 bytes are cut off.
    const std::size_t newline = end.rfind('\n');
    return newline == end.npos ? end.size() : end.size() - newline - 1;
}

} // namespace

std::string_view VerdictWord(TVerdict verdict) {
    switch (verdict) {
    case TVerdict::Log:
        return "log";
    case TVerdict::Empty:
        return "empty";
    case TVerdict::Damaged:
        return "damaged";
    case TVerdict::NotALog:
        break;
    }
    return "not a log";
}

std::string BadLineReason(uint8_t format, uint64_t line) {
    return "line " + std::to_string(line) + " is " + NotLinesOf(format, 1);
}

std::string NotLinesOf(uint8_t format, uint64_t lines) {
    return lines == 1 ? "not " + FormatWithArticle(format) + " line"
                      : "not " + std::string(logging::LogFormatDisplayName(format)) + " lines";
}

// The run record and the file name supply settings but do not decide the format, which comes from
// the bytes alone. Record, Settings and Bytes are filled first, so they are there whatever the
// verdict.
TLogProbe ProbeLog(const std::string& path, const TProbeInput& input) {
    TLogProbe probe;
    probe.Record = ReadRunRecordOfLog(path);
    probe.Settings = SettingsForLog(path, probe.Record);
    probe.Bytes = input.Size;
    const std::span<const uint8_t> start =
        input.Start.first(std::min(input.Start.size(), ProbeBytes));
    // All of the file is in the start probed when its size says so; its end is known when the
    // caller read it, or read all of the file.
    const bool whole = input.Size && *input.Size == start.size();
    std::span<const uint8_t> end = input.End;
    // This compares with all the caller read, not with the capped `start`. For a 100 KiB file read
    // in full, `whole` is false, yet the last 64 KiB are at hand and serve as the end.
    if (end.empty() && input.Size && *input.Size == input.Start.size())
        end = input.Start.last(std::min(input.Start.size(), ProbeBytes));
    // Format and FormatFrom are reset because a line can fail after the header has already set
    // them. The lambda returns a copy of `probe`.
    const auto fail = [&](TVerdict verdict, std::string reason) {
        probe.Verdict = verdict;
        probe.Reason = std::move(reason);
        probe.Format = logging::lfNone;
        probe.FormatFrom = TFormatSource::None;
        return probe;
    };
    // Must come before the header tests: an empty text is the beginning of any header and would
    // pass for one cut short.
    if (input.Start.empty())
        return fail(TVerdict::Empty, "the file is empty");

    const std::string_view text = AsText(start);
    std::optional<uint32_t> highestField;
    if (const std::optional<uint8_t> format = logging::LogFormatFromHeader(text)) {
        probe.Format = *format;
        probe.FormatFrom = TFormatSource::Header;
        probe.DataStart = logging::LogHeaderLine(*format).size();
        // Only lines the probe has whole: a long file's start ends inside one.
        std::string_view lines = text.substr(probe.DataStart);
        // Without a newline rfind gives npos, and npos + 1 wraps to 0, so no line is checked.
        if (!whole)
            lines = lines.substr(0, lines.rfind('\n') + 1);
        if (const std::optional<uint64_t> bad = CheckLines(*format, lines, highestField))
            return fail(TVerdict::NotALog, BadLineReason(*format, *bad));
        // Without a size `end` is not judged. An end such as "...\n12,3" gives a cut of 4 bytes.
        if (input.Size && !end.empty())
            if (const uint64_t cut = CutOffBytes(AsText(end)); cut > 0) {
                probe.Verdict = TVerdict::Damaged;
                probe.Reason =
                    "the last " + Plural(cut, "byte is", "bytes are") + " not a whole line";
            }
    } else {
        // A text log cut off inside its header line.
        for (const logging::TLogFormatInfo& info : logging::LogFormats()) {
            // The test runs the other way round from the one above: here the header begins with
            // the text. It needs the whole file in view, and where headers share a beginning the
            // first in the table wins.
            if (whole && !info.Header.empty() && info.Header.starts_with(text)) {
                probe.Format = info.Code;
                probe.FormatFrom = TFormatSource::Header;
                probe.Verdict = TVerdict::Damaged;
                probe.Reason = "the file ends inside its header line";
                return probe;
            }
        }
        highestField = HighestField(start);
        const std::optional<uint32_t> guess =
            highestField ? std::optional(board::ChannelsForHighestField(*highestField))
                         : std::nullopt;
        if (std::string reason = NotRawReason(start, guess); !reason.empty()) {
            // A file named as a text log says what it lacks as that.
            const std::optional<uint8_t> named = LogFormatFromName(path);
            // Below 4 bytes the reason stays "shorter than one sample word".
            if (named && !logging::LogHeaderLine(*named).empty() && start.size() >= 4)
                reason =
                    "not " + FormatWithArticle(*named) + " log: its first line is not the header";
            return fail(TVerdict::NotALog, reason);
        }
        probe.Format = logging::lfRaw;
        probe.FormatFrom = TFormatSource::Words;
        // Taken from the size, so a long file needs no reading to its end: 4102 bytes leave 2
        // over. With the size unknown this is not judged.
        if (input.Size && *input.Size % 4 != 0) {
            probe.Verdict = TVerdict::Damaged;
            probe.Reason =
                "the last " + Plural(*input.Size % 4, "byte is", "bytes are") + " not a whole word";
        }
    }
    // An empty Reason stands for "no damage found", so whoever sets Damaged above must set a
    // Reason too.
    if (probe.Reason.empty())
        probe.Verdict = TVerdict::Log;
    if (highestField)
        probe.ChannelsInWords = board::ChannelsForHighestField(*highestField);
    // The record wins over the guess; ChannelsInWords keeps the guess, so a caller can compare the
    // two.
    if (probe.Settings.Channels) {
        probe.Channels = probe.Settings.Channels;
        probe.ChannelsFrom = TChannelsSource::Record;
    } else if (probe.ChannelsInWords) {
        probe.Channels = probe.ChannelsInWords;
        probe.ChannelsFrom = TChannelsSource::Words;
    }
    return probe;
}

// Takes the st_mode of a stat call. Directories get the general text at the end too.
std::string_view FileKind(unsigned mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// An error after some bytes were read still returns -1, and the count so far is lost. For 0 bytes
// no system call is made.
ssize_t ReadAt(int file, void* buffer, std::size_t bytes, uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got = ::pread(file, static_cast<char*>(buffer) + done, bytes - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // pread gives 0 at the end of the file; the short count tells the caller.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Returns that come before the judging leave `startRead` untouched.
TLogProbe ProbeLog(const std::string& path, int file, std::string& error,
                   std::vector<uint8_t>* startRead) {
    error.clear();
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        error = std::strerror(errno);
        TLogProbe probe;
        probe.Reason = error;
        return probe;
    }
    // `error` stays empty here; it is kept for system calls that failed.
    if (!S_ISREG(info.st_mode)) {
        TLogProbe probe;
        probe.Reason = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return probe;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Shrinks the buffer to what was really read, which the size check further down relies on.
    auto readAt = [&](std::vector<uint8_t>& bytes, uint64_t offset) {
        const ssize_t got = ReadAt(file, bytes.data(), bytes.size(), offset);
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        bytes.resize(static_cast<std::size_t>(got));
        return true;
    };
    std::vector<uint8_t> start(static_cast<std::size_t>(std::min<uint64_t>(size, ProbeBytes)));
    std::vector<uint8_t> end;
    if (size > ProbeBytes)
        end.resize(ProbeBytes);
    // For a file of up to ProbeBytes `end` is empty and its read does nothing; the other ProbeLog
    // then takes the end from the start.
    if (!readAt(start, 0) || !readAt(end, size - end.size())) {
        TLogProbe probe;
        probe.Reason = error;
        return probe;
    }
    // A file that shrank since its size was taken ends where what was read of it does.
    std::optional<uint64_t> known = size;
    // A file seen as 1000 bytes that gives 600 counts as 600 long. For a longer file whose end
    // came short the size becomes unknown, so no damage is concluded from it.
    if (size <= ProbeBytes)
        known = start.size();
    else if (end.size() < ProbeBytes)
        known.reset();
    TLogProbe probe = ProbeLog(path, TProbeInput{start, known, end});
    // TProbeInput points into `start`, so the bytes may be moved out only after the probe is done.
    if (startRead)
        *startRead = std::move(start);
    return probe;
}

// Reads a leading number, then either INVALID with a hex value or the channel cells. `row` may be
// partly filled when the result is false.
bool ParseAllCsvRow(const char* at, const char* end, TAllCsvRow& row) {
    int64_t number = 0;
    // The leading number must be there and not negative, but its value is not kept.
    if (!ParseDecimal(at, end, number) || number < 0 || at == end || *at != ',')
        return false;
    ++at;
    row = TAllCsvRow{};
    if (end - at >= 8 && std::memcmp(at, "INVALID,", 8) == 0) {
        at += 8;
        uint32_t value = 0;
        const auto [next, error] = std::from_chars(at, end, value, 16);
        // The hex digits must reach the line's end. A value that would itself read as an invalid
        // word is refused, since the row carries the count without the mark.
        if (error != std::errc() || next != end || next == at ||
            board::TSampleWord{value}.Invalid())
            return false;
        row.Invalid = true;
        row.InvalidValue = value;
        return true;
    }
    bool any = false;
    // All MAX_CHANNELS cells must have their place, empty or not. With 16 channels "0,5,,-3" needs
    // 13 more commas, and sets cells 0 and 2.
    for (unsigned channel = 0; channel < board::MAX_CHANNELS; ++channel) {
        if (channel > 0) {
            if (at == end || *at != ',')
                return false;
            ++at;
        }
        if (at == end || *at == ',')
            continue;
        int64_t value = 0;
        // Checked before the cast, so 40000 is refused instead of wrapping to a negative sample.
        if (!ParseDecimal(at, end, value) || value < -32768 || value > 32767)
            return false;
        row.Cells[channel] = static_cast<int16_t>(value);
        any = true;
    }
    // Text left over and a row without a single value both fail.
    return at == end && any;
}

// Checks the fixed columns up to the comma at index 12; what follows is not looked at, nor is the
// first digit compared with the word. The length test comes first, as the others index up to 12.
bool ParseSingleCsvWord(const char* at, const char* end, uint32_t& word) {
    // 0,"8000ABCD",-1   or   1,"0312012C",1,2,"03",300
    if (end - at < 13 || (at[0] != '0' && at[0] != '1') || at[1] != ',' || at[2] != '"' ||
        at[11] != '"' || at[12] != ',')
        return false;
    const auto [next, error] = std::from_chars(at + 3, at + 11, word, 16);
    // Stopping short of the closing quote means fewer than 8 hex digits.
    return error == std::errc() && next == at + 11;
}

// A format without a branch here comes back with WellFormed false.
TTextLine ParseTextLine(uint8_t format, const char* begin, const char* end) {
    TTextLine line;
    if (format == logging::lfSingleCsv) {
        line.WellFormed = ParseSingleCsvWord(begin, end, line.Word);
        if (!line.WellFormed)
            return line;
        const board::TSampleWord word{line.Word};
        if (word.Invalid())
            line.InvalidMarked = word.MarkedCount();
        else
            line.ValidWords = 1;
    } else if (format == logging::lfAllCsv) {
        TAllCsvRow row;
        line.WellFormed = ParseAllCsvRow(begin, end, row);
        if (!line.WellFormed)
            return line;
        if (row.Invalid) {
            line.InvalidMarked = row.InvalidValue;
        } else {
            line.Cells = row.Cells;
            // At least 1, because ParseAllCsvRow refuses a row with no filled cell.
            line.ValidWords = static_cast<uint64_t>(std::count_if(
                row.Cells.begin(), row.Cells.end(), [](auto& c) { return c.has_value(); }));
        }
    } else if (format == logging::lfClearAllText) {
        // "<time>\t<value>"; an invalid word has no value after its tab.
        const char* tab = std::find(begin, end, '\t');
        // The tab is the whole test of shape; the time and the value are not parsed.
        line.WellFormed = tab != end;
        if (!line.WellFormed)
            return line;
        // Set to 0 rather than left unset, because having a value is what marks the line as
        // invalid.
        if (tab + 1 == end)
            line.InvalidMarked = 0;
        else
            line.ValidWords = 1;
    }
    return line;
}

} // namespace logread
