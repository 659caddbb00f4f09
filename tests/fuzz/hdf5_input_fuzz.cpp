// The input side of `adlog-convert hdf5`: any bytes as a raw log, the channel count given, from
// the run record, or guessed from the first read as the tool does, scanned into sweeps and gaps
// in reads of any size. No crash, no sanitizer report; the sweeps and gaps (what the HDF5 file
// gets) and the stretches out of channel order do not depend on how the bytes are cut into
// reads, and those stretches lie in the log in order; the counts add up: every word is
// counted once, each gap's invalid words sum to the invalid words, the sweeps hold the channel
// count's values each, and the gaps come in the order of the sweeps they precede.
//
// Input: one byte choosing the channel count (0 to 8: guessed, else twice it), two bytes cutting
// the rest into reads of 1 to 65535 bytes (0: one read), then the log's bytes.

#include "fuzz_check.h"
#include "logread/log_probe.h"
#include "logread/raw_scan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct TScan {
    std::vector<int16_t> Sweeps;
    std::vector<logread::TRawGap> Gaps;
    std::vector<logread::TRawDamage> Damage;
    logread::TRawTotals Totals;
};

TScan Scan(uint32_t channels, const uint8_t* data, std::size_t size, std::size_t piece) {
    logread::TRawScanner scanner(channels);
    scanner.KeepDamage(8);
    TScan scan;
    std::vector<int16_t> sweeps;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t count = piece < size - at ? piece : size - at;
        scanner.Feed(data + at, count, &sweeps, scan.Gaps);
        // As the tool does: each read's sweeps go to the file, then the vector is reused.
        FUZZ_CHECK(sweeps.size() % channels == 0, "a read left part of a sweep behind");
        scan.Sweeps.insert(scan.Sweeps.end(), sweeps.begin(), sweeps.end());
        sweeps.clear();
    }
    scanner.Finish(scan.Gaps);
    scan.Totals = scanner.Totals();
    scan.Damage = scanner.Damage();
    return scan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint32_t choice = data[0] % 9;
    const std::size_t piece = data[1] | std::size_t{data[2]} << 8;
    const uint8_t* log = data + 3;
    const std::size_t bytes = size - 3;
    const uint32_t channels =
        choice != 0
            ? 2 * choice
            : logread::ProbeLog("fuzz Raw.bin", logread::TProbeInput{{log, bytes}, bytes, {}})
                  .Channels.value_or(16);
    FUZZ_CHECK(channels >= 2 && channels <= 16 && channels % 2 == 0,
               "guessed " + std::to_string(channels) + " channels");

    const TScan whole = Scan(channels, log, bytes, bytes == 0 ? 1 : bytes);
    const TScan cut = Scan(channels, log, bytes, piece == 0 ? (bytes == 0 ? 1 : bytes) : piece);
    FUZZ_CHECK(whole.Sweeps == cut.Sweeps, "the sweeps depend on the reads");
    FUZZ_CHECK(whole.Gaps.size() == cut.Gaps.size(), "the gaps depend on the reads");
    for (std::size_t i = 0; i < whole.Gaps.size(); ++i)
        FUZZ_CHECK(whole.Gaps[i].Sweep == cut.Gaps[i].Sweep &&
                       whole.Gaps[i].Word == cut.Gaps[i].Word &&
                       whole.Gaps[i].Invalid == cut.Gaps[i].Invalid,
                   "gap " + std::to_string(i) + " depends on the reads");

    FUZZ_CHECK(whole.Totals.DamagedStretches == cut.Totals.DamagedStretches &&
                   whole.Totals.DamagedWords == cut.Totals.DamagedWords &&
                   whole.Damage.size() == cut.Damage.size(),
               "the damaged stretches depend on the reads");
    uint64_t damagedEnd = 0;
    for (std::size_t i = 0; i < whole.Damage.size(); ++i) {
        const logread::TRawDamage& a = whole.Damage[i];
        const logread::TRawDamage& b = cut.Damage[i];
        FUZZ_CHECK(a.Word == b.Word && a.Words == b.Words && a.ZeroWords == b.ZeroWords &&
                       a.Sweep == b.Sweep,
                   "damaged stretch " + std::to_string(i) + " depends on the reads");
        FUZZ_CHECK(a.Words > 0 && a.Word >= damagedEnd && a.ZeroWords <= a.Words &&
                       a.Word + a.Words <= bytes / 4,
                   "damaged stretch at word " + std::to_string(a.Word));
        damagedEnd = a.Word + a.Words;
    }

    const logread::TRawTotals& totals = whole.Totals;
    FUZZ_CHECK(totals.Words == bytes / 4 && totals.TrailingBytes == bytes % 4,
               std::to_string(totals.Words) + " words and " + std::to_string(totals.TrailingBytes) +
                   " bytes left of " + std::to_string(bytes));
    FUZZ_CHECK(whole.Sweeps.size() == totals.Sweeps * channels,
               std::to_string(whole.Sweeps.size()) + " values in " + std::to_string(totals.Sweeps) +
                   " sweeps");
    FUZZ_CHECK(whole.Gaps.size() == totals.Gaps, "gaps counted and gaps listed differ");
    uint64_t invalid = 0;
    uint64_t lastSweep = 0;
    uint64_t lastWord = 0;
    for (const logread::TRawGap& gap : whole.Gaps) {
        FUZZ_CHECK(gap.Invalid > 0 && gap.Sweep >= lastSweep && gap.Sweep <= totals.Sweeps &&
                       gap.Word >= lastWord && gap.Word + gap.Invalid <= totals.Words,
                   "gap at word " + std::to_string(gap.Word));
        invalid += gap.Invalid;
        lastSweep = gap.Sweep;
        lastWord = gap.Word + gap.Invalid;
    }
    FUZZ_CHECK(invalid == totals.InvalidWords, "the gaps do not hold every invalid word");
    FUZZ_CHECK(totals.Sweeps * channels + totals.InvalidWords <= totals.Words,
               "more values than words");
    return 0;
}
