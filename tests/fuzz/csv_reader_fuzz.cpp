// The readers of text logs on any bytes: the line counts adlog-info makes of a Single-sample
// CSV, All-channels CSV or Clear All text log, and the viewer's parsing of each CSV line. No
// crash, no sanitizer report; the counts do not depend on how the bytes are cut into reads, and
// a Single-sample CSV line read as a word holds that word's eight hex digits.
//
// Input: one byte choosing the format, one byte cutting the rest into reads of 1 to 256 bytes
// (0: one read), then the log's bytes.

#include "fuzz_check.h"
#include "logging/log_format_codes.h"
#include "logread/log_probe.h"
#include "logread/raw_scan.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string Describe(const logread::TTextTotals& totals) {
    return "words " + std::to_string(totals.Words) + ", invalid " +
           std::to_string(totals.InvalidWords) + ", gaps " + std::to_string(totals.Gaps) +
           ", rows " + std::to_string(totals.Rows) + ", bad lines " +
           std::to_string(totals.BadLines) + " in " + std::to_string(totals.BadLineRuns) +
           " runs, first gap lines " + std::to_string(totals.FirstGapLines.size());
}

bool SameTotals(const logread::TTextTotals& a, const logread::TTextTotals& b) {
    if (a.FirstBadRuns.size() != b.FirstBadRuns.size())
        return false;
    for (std::size_t i = 0; i < a.FirstBadRuns.size(); ++i)
        if (a.FirstBadRuns[i].First != b.FirstBadRuns[i].First ||
            a.FirstBadRuns[i].Last != b.FirstBadRuns[i].Last)
            return false;
    return a.Words == b.Words && a.InvalidWords == b.InvalidWords && a.Gaps == b.Gaps &&
           a.Rows == b.Rows && a.BadLines == b.BadLines && a.FirstGapLines == b.FirstGapLines &&
           a.BadLineRuns == b.BadLineRuns && a.TrailingBytes == b.TrailingBytes;
}

void CheckLine(std::string_view line) {
    logread::TAllCsvRow row;
    logread::ParseAllCsvRow(line.data(), line.data() + line.size(), row);
    uint32_t word = 0;
    if (logread::ParseSingleCsvWord(line.data(), line.data() + line.size(), word)) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", word);
        for (int i = 0; i < 8; ++i)
            FUZZ_CHECK(std::toupper(static_cast<unsigned char>(line[3 + i])) == hex[i],
                       std::string(line) + " read as " + hex);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    constexpr uint8_t formats[] = {logging::lfSingleCsv, logging::lfAllCsv,
                                   logging::lfClearAllText};
    const uint8_t format = formats[data[0] % 3];
    const std::size_t piece = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    logread::TTextScanner whole(format, 5, 3);
    whole.Feed(text);
    whole.Finish();
    logread::TTextScanner cut(format, 5, 3);
    for (std::size_t at = 0; at < text.size(); at += piece == 0 ? text.size() : piece)
        cut.Feed(text.substr(at, piece == 0 ? text.size() : piece));
    cut.Finish();
    FUZZ_CHECK(SameTotals(whole.Totals(), cut.Totals()),
               "whole: " + Describe(whole.Totals()) + "; in pieces of " + std::to_string(piece) +
                   ": " + Describe(cut.Totals()));
    const logread::TTextTotals& totals = whole.Totals();
    FUZZ_CHECK(totals.InvalidWords <= totals.Words && totals.Gaps <= totals.InvalidWords &&
                   totals.FirstGapLines.size() <= 5,
               Describe(totals));

    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        CheckLine(line);
        start = end + 1;
    }
    return 0;
}
