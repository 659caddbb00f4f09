// Markers recorded as the writer's word counts, placed on the run's time axis by the readers'
// scanners: a gap before a marker moves it by the samples lost there, not by its marker words.

#include "logread/marker_place.h"
#include "logread/raw_scan.h"

#include "logging/log_format.h"
#include "tests/support/log_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using testsupport::Join;
using testsupport::Sweeps;

struct TExpected {
    uint64_t Word, Sample, Sweep, Row;
    bool InLog;
};

TEST(MarkerPlaceTest, AGapBeforeAMarkerMovesItByTheSamplesLost) {
    // Words 0-15: four sweeps; 16 and 17: a gap marker pair that lost 8 samples; 18-33: four
    // sweeps more. 34 words, 40 samples, 10 sweeps on the time axis.
    const std::vector<uint32_t> words = Join({Sweeps(4), {0x80000008, 0x80000008}, Sweeps(4)});
    const TExpected expected[] = {
        {0, 0, 0, 0, true},     {8, 8, 2, 2, true},
        {16, 16, 4, 4, true},   // at the gap's first marker word
        {17, 20, 5, 4, true},   // between the pair: half the count is behind it
        {18, 24, 6, 4, true},   // just after the gap: 16 samples and the 8 lost
        {22, 28, 7, 5, true},   // a sweep later (word 22 / 4 would say sweep 5)
        {34, 40, 10, 8, true},  // at the log's end
        {40, 40, 10, 8, false}, // past it
    };
    // Given out of order, as a record edited by hand may hold them.
    const std::vector<uint64_t> recorded = {22, 0, 8, 16, 17, 18, 40, 34};
    const std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    auto check = [&](const logread::TMarkerPlacer& placer, bool rows) {
        ASSERT_EQ(placer.Places().size(), recorded.size());
        for (std::size_t index = 0; index < recorded.size(); ++index) {
            const logread::TMarkerPlace& place = placer.Places()[index];
            SCOPED_TRACE("marker at word " + std::to_string(place.Word));
            EXPECT_EQ(place.Word, recorded[index]);
            const TExpected* want = nullptr;
            for (const TExpected& e : expected)
                if (e.Word == place.Word)
                    want = &e;
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(place.Sample, want->Sample);
            EXPECT_EQ(place.Sweep, want->Sweep);
            if (rows) {
                EXPECT_EQ(place.Row, want->Row);
            }
            EXPECT_EQ(place.InLog, want->InLog);
        }
    };
    // The raw scanner, fed whole (its sweep-at-once path) and in pieces that split words.
    for (const std::size_t piece : {bytes.size(), std::size_t{3}, std::size_t{20}}) {
        SCOPED_TRACE("raw, pieces of " + std::to_string(piece));
        logread::TMarkerPlacer placer(recorded, 4);
        logread::TRawScanner scanner(4);
        scanner.PlaceMarkers(&placer);
        std::vector<logread::TRawGap> gaps;
        for (std::size_t offset = 0; offset < bytes.size(); offset += piece)
            scanner.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                         std::min(piece, bytes.size() - offset), nullptr, gaps);
        scanner.Finish(gaps);
        check(placer, true);
    }
    // A Single-sample CSV of the same words: one line per word, so the same places.
    {
        SCOPED_TRACE("single-sample CSV");
        logging::TLogConverter converter(logging::lfSingleCsv);
        logging::TOutputBlock block;
        converter.ConvertBuffer(reinterpret_cast<const uint8_t*>(words.data()), bytes.size(),
                                block);
        logread::TMarkerPlacer placer(recorded, 4);
        logread::TTextScanner scanner(logging::lfSingleCsv, 5);
        scanner.PlaceMarkers(&placer);
        scanner.Feed(logging::LogHeaderLine(logging::lfSingleCsv));
        scanner.Feed(std::string_view(block.data(), block.size()));
        scanner.Finish();
        check(placer, false);
    }
}

} // namespace
