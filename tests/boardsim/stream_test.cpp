// The board's sample stream and the verifier that checks delivered streams against it.

#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using boardsim::GenerateStream;
using boardsim::PeriodWords;
using boardsim::SampleWord;
using boardsim::TStreamSettings;
using boardsim::TStreamVerifier;
using simtest::PrintTo;

// `first` is an absolute sample index, so a test can look at any stretch of the stream without
// generating what comes before it.
std::vector<uint32_t> Stream(const TStreamSettings& settings, uint64_t first, size_t count) {
    std::vector<uint32_t> words(count);
    GenerateStream(settings, first, words.data(), count);
    return words;
}

// The low 16 bits are a two's complement value: 0xFF9C gives -100.
int16_t Counts(uint32_t word) {
    return static_cast<int16_t>(word & 0xFFFF);
}

// Bit 31 marks a word as no sample, and the other 31 bits hold the number of samples lost, so
// Marker(2) is 0x80000002. The verifier expects two equal markers for one gap.
uint32_t Marker(uint32_t lost) {
    return 0x80000000u | lost;
}

class StreamLayout : public ::testing::TestWithParam<TStreamSettings> {};

// Checks each bit field against the sample index alone: range in bits 16 to 19, channel field in
// 20 to 22, block tag in 24 to 30, with bits 23 and 31 clear.
TEST_P(StreamLayout, EveryWordFollowsTheSampleWordLayout) {
    const TStreamSettings settings = GetParam();
    const uint64_t period = PeriodWords(settings);
    // The first two periods, and the wrap of the 7-bit block tag after 128 periods.
    for (uint64_t start : {uint64_t{0}, 127 * period, 128 * period}) {
        const std::vector<uint32_t> words = Stream(settings, start, 2 * period);
        for (uint64_t i = 0; i < words.size(); ++i) {
            const uint64_t s = start + i;
            const uint32_t word = words[i];
            ASSERT_EQ(word >> 31, 0u) << s;
            ASSERT_EQ(word >> 23 & 1, 0u) << s;
            ASSERT_EQ(word >> 16 & 0xF, static_cast<uint32_t>(settings.Range)) << s;
            // Two neighbouring words share a channel field, and the parity of the index tells the
            // halves apart. With 16 channels, samples 4 and 5 both carry field 2, and sample 16 is
            // back at 0.
            ASSERT_EQ(word >> 20 & 7, (s >> 1) % (settings.Channels / 2)) << s;
            // The tag is the period number modulo 128, so the start at 127 periods sees tag 127
            // followed by tag 0.
            ASSERT_EQ(word >> 24 & 0x7F, (s / period) % 128) << s;
        }
    }
    // Apart from the tag the table repeats; across 128 periods the tags tell them apart.
    EXPECT_EQ(SampleWord(settings, 5) & 0x00FFFFFF, SampleWord(settings, 5 + period) & 0x00FFFFFF);
    EXPECT_NE(SampleWord(settings, 5), SampleWord(settings, 5 + period));
    EXPECT_EQ(SampleWord(settings, 5), SampleWord(settings, 5 + 128 * period));
}

TEST_P(StreamLayout, GenerateStreamAgreesWithSampleWordAcrossPeriodBoundaries) {
    const TStreamSettings settings = GetParam();
    const uint64_t period = PeriodWords(settings);
    // Each stretch is longer than two periods and so crosses at least two boundaries, one of them
    // after only three words when it starts at period - 3. The start at 2^40 fails if an index is
    // cut to 32 bits.
    for (uint64_t first : {uint64_t{0}, period - 3, 5 * period + 1, uint64_t{1} << 40}) {
        const std::vector<uint32_t> words = Stream(settings, first, 2 * period + 7);
        // The step of 13 is odd, so even and odd positions are both sampled.
        for (uint64_t i = 0; i < words.size(); i += 13)
            ASSERT_EQ(words[i], SampleWord(settings, first + i)) << first + i;
    }
}

// Two channels leave one field value per half, so the field stays 0; six give three values, a
// count that is not a power of two.
INSTANTIATE_TEST_SUITE_P(Settings, StreamLayout,
                         ::testing::Values(TStreamSettings{16, false, 1},
                                           TStreamSettings{2, false, 0},
                                           TStreamSettings{8, true, 6},
                                           TStreamSettings{6, false, 5}));

// Collects the counts of every channel over one period, keyed by channel number.
std::vector<std::vector<int16_t>> ChannelCounts(const TStreamSettings& settings) {
    // The channel number is the field plus 8 at odd positions: sample 5 of a 16-channel stream has
    // field 2 and goes to channel 10. Channels that the settings leave out keep an empty list.
    std::vector<std::vector<int16_t>> channels(16);
    const std::vector<uint32_t> words = Stream(settings, 0, PeriodWords(settings));
    for (size_t s = 0; s < words.size(); ++s)
        channels[(words[s] >> 20 & 7) + 8 * (s & 1)].push_back(Counts(words[s]));
    return channels;
}

// A channel has to move by more than 1000 counts without touching either end of the 16-bit scale,
// and has to differ from each lower-numbered channel, which compares each pair once.
TEST(StreamSignals, EachChannelCarriesItsOwnSignal) {
    const auto channels = ChannelCounts({16, false, 0});
    for (int c = 0; c < 16; ++c) {
        const auto [low, high] = std::minmax_element(channels[c].begin(), channels[c].end());
        EXPECT_GT(*high - *low, 1000) << "channel " << c << " is flat";
        EXPECT_LT(*high, 32767) << "channel " << c << " clips on the widest range";
        EXPECT_GT(*low, -32768) << "channel " << c << " clips on the widest range";
        for (int other = 0; other < c; ++other)
            EXPECT_NE(channels[c], channels[other]) << c << " repeats " << other;
    }
}

// Range 0 serves as the reference. Both streams start at sample 0, so index i of a channel is the
// same sweep in each, and the two counts must convert to the same voltage.
TEST(StreamSignals, VoltagesAreTheSameOnEveryRangeThatDoesNotClipThem) {
    TStreamSettings widest{16, false, 0};
    const auto reference = ChannelCounts(widest);
    for (int32_t range = 1; range < boardsim::RANGE_COUNT; ++range) {
        const auto channels = ChannelCounts({16, false, range});
        const double countVolts = boardsim::RangeVolts(range) / 32768;
        bool someClip = false;
        for (int c = 0; c < 16; ++c) {
            for (size_t i = 0; i < channels[c].size(); ++i) {
                const int16_t counts = channels[c][i];
                // A count at either end of the scale may stand for any voltage beyond it, so it is
                // noted as clipping and left out of the comparison.
                if (counts == 32767 || counts == -32768) {
                    someClip = true;
                    continue;
                }
                const double volts = boardsim::CountsToVolts(range, counts);
                const double expected = boardsim::CountsToVolts(0, reference[c][i]);
                // The tolerance is one count of the range under test plus a fixed 12/32768 V,
                // about 0.37 mV.
                ASSERT_NEAR(volts, expected, countVolts + 12.0 / 32768)
                    << "range " << range << " channel " << c << " sweep " << i;
            }
        }
        // Only ranges below 10 V have to clip. Without this check a signal too small to reach the
        // limits would pass unnoticed.
        if (boardsim::RangeVolts(range) < 10) {
            EXPECT_TRUE(someClip) << "range " << range << " shows no clipping";
        }
    }
}

// The two settings differ in nothing but the differential flag, so that flag alone must change the
// samples.
TEST(StreamSignals, DifferentialInputsReadDifferently) {
    EXPECT_NE(Stream({8, true, 1}, 0, 4096), Stream({8, false, 1}, 0, 4096));
}

// Refused are channel counts that are zero, odd or above 16, and the ranges on either side of 0 to
// 6. SampleWord must throw for them and not return a word.
TEST(StreamSignals, InvalidSettingsAreRefused) {
    for (const TStreamSettings& settings :
         {TStreamSettings{0, false, 1}, TStreamSettings{3, false, 1}, TStreamSettings{18, false, 1},
          TStreamSettings{16, false, -1}, TStreamSettings{16, false, 7}}) {
        EXPECT_FALSE(boardsim::IsValid(settings));
        EXPECT_THROW(SampleWord(settings, 0), std::invalid_argument);
    }
}

// ---- Verifier ----

const TStreamSettings SETTINGS{16, false, 1};

TEST(StreamVerifier, AcceptsAStreamFedInPiecesOfAnySize) {
    const size_t count = 3 * PeriodWords(SETTINGS) + 10;
    const std::vector<uint32_t> words = Stream(SETTINGS, 0, count);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    TStreamVerifier verifier(SETTINGS);
    size_t offset = 0;
    // The pieces end inside words, so the verifier has to carry partial words from one Feed to the
    // next: after 1, 3 and 5 bytes it has two whole words and one byte over. They add up to 34842
    // bytes, two past a word boundary. The stream has to be longer than that, or the unsigned size
    // of the last Feed would wrap.
    for (size_t piece : {1, 3, 5, 4, 4096 + 3, 7, 30720, 2, 1}) {
        ASSERT_TRUE(verifier.Feed(bytes + offset, piece)) << verifier.FirstError();
        offset += piece;
    }
    ASSERT_TRUE(verifier.Feed(bytes + offset, count * 4 - offset)) << verifier.FirstError();
    EXPECT_TRUE(verifier.Ok());
    EXPECT_EQ(verifier.WordsChecked(), count);
    EXPECT_EQ(verifier.NextIndex(), count);
    EXPECT_EQ(verifier.LostWords(), 0u);
}

// Inserted markers take up no sample index of their own: after samples 0 to 99 and a gap of 200,
// the stream goes on at 300. The second gap, 0x7FFFFFFE, is the largest even count that fits in 31
// bits.
TEST(StreamVerifier, AcceptsMarkedGapsAndResumesAfterThem) {
    std::vector<uint32_t> words = Stream(SETTINGS, 0, 100);
    words.insert(words.end(), {Marker(200), Marker(200)});
    const auto after = Stream(SETTINGS, 300, 100);
    words.insert(words.end(), after.begin(), after.end());
    words.insert(words.end(), {Marker(0x7FFFFFFE), Marker(0x7FFFFFFE)});
    const auto far = Stream(SETTINGS, 400 + 0x7FFFFFFEull, 50);
    words.insert(words.end(), far.begin(), far.end());

    TStreamVerifier verifier(SETTINGS);
    ASSERT_TRUE(verifier.Feed(words.data(), words.size() * 4)) << verifier.FirstError();
    EXPECT_TRUE(verifier.Ok());
    EXPECT_EQ(verifier.LostWords(), 200u + 0x7FFFFFFEu);
    EXPECT_EQ(verifier.Gaps(), 2u);
    // The three stretches of 100, 100 and 50 samples count as checked, the four marker words do
    // not. NextIndex is these 250 plus both gaps.
    EXPECT_EQ(verifier.WordsChecked(), 250u);
    EXPECT_EQ(verifier.NextIndex(), 450u + 0x7FFFFFFEu);

    // Markers may also stand in the place of the words they replace.
    std::vector<uint32_t> replaced = Stream(SETTINGS, 0, 200);
    // Here the pair overwrites samples 100 and 101 and reports exactly those two as lost, so
    // sample 102 follows at position 102.
    replaced[100] = replaced[101] = Marker(2);
    TStreamVerifier second(SETTINGS);
    EXPECT_TRUE(second.Feed(replaced.data(), replaced.size() * 4)) << second.FirstError();
    EXPECT_TRUE(second.Ok());
}

// Name also becomes the test's suffix, so it has to be unique and made of letters and digits.
struct TFaultCase {
    const char* Name;
    std::function<void(std::vector<uint32_t>&)> Spoil; // applied to a clean 4096-word stream
};

class StreamVerifierFault : public ::testing::TestWithParam<TFaultCase> {};

// Feed's results are ignored and the verdict is read at the end, so a fault in an early buffer
// must not be forgotten when good ones follow. The last case adds a 4097th word: the final feed is
// half a marker pair, which must count as a fault as well.
TEST_P(StreamVerifierFault, IsFound) {
    std::vector<uint32_t> words = Stream(SETTINGS, 0, 4096);
    GetParam().Spoil(words);
    TStreamVerifier verifier(SETTINGS);
    // Fed as buffers of 512 words, as reads would deliver them.
    for (size_t i = 0; i < words.size(); i += 512)
        verifier.Feed(words.data() + i, std::min<size_t>(512, words.size() - i) * 4);
    EXPECT_FALSE(verifier.Ok());
    EXPECT_FALSE(verifier.FirstError().empty()) << GetParam().Name;
}

// The buffer faults move 512 words, exactly 32 sweeps of 16 channels, so the channel order still
// looks right and the rest of the word has to give them away. MarkerAtOddPosition has a matching
// pair with the right count, which leaves its position as the only fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, StreamVerifierFault,
    ::testing::Values(
        TFaultCase{"LostBuffer", [](auto& w) { w.erase(w.begin() + 512, w.begin() + 1024); }},
        TFaultCase{"DuplicatedBuffer",
                   [](auto& w) { w.insert(w.begin() + 1024, w.begin() + 512, w.begin() + 1024); }},
        TFaultCase{
            "SwappedBuffers",
            [](auto& w) { std::swap_ranges(w.begin() + 512, w.begin() + 1024, w.begin() + 1024); }},
        TFaultCase{"FlippedCountsBit", [](auto& w) { w[777] ^= 1; }},
        TFaultCase{"WrongChannelField", [](auto& w) { w[778] ^= 1u << 20; }},
        TFaultCase{"BitTwentyThreeSet", [](auto& w) { w[779] |= 1u << 23; }},
        TFaultCase{"StreamStartsLate", [](auto& w) { w.erase(w.begin(), w.begin() + 2); }},
        TFaultCase{"MarkerAtOddPosition", [](auto& w) { w[101] = w[102] = Marker(2); }},
        TFaultCase{"MarkerPairBroken", [](auto& w) { w[100] = Marker(2), w[101] = Marker(4); }},
        TFaultCase{"LoneMarker", [](auto& w) { w[100] = Marker(2); }},
        TFaultCase{"MarkerWithOddCount", [](auto& w) { w[100] = w[101] = Marker(3); }},
        TFaultCase{"MarkerWithZeroCount", [](auto& w) { w[100] = w[101] = Marker(0); }},
        // Two positions carry the markers and two sample indexes are skipped; 4 is wrong.
        TFaultCase{"MarkerCountWrong", [](auto& w) { w[100] = w[101] = Marker(4); }},
        TFaultCase{"UnmarkedInvalidWordsAtTheEnd", [](auto& w) { w.push_back(Marker(2)); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// With faults at words 40 and 60 the message must stay with the first. Calling rfind with position
// 0 tests for a prefix, and WordsChecked stops at the 40 good words before the fault.
TEST(StreamVerifier, ReportsWhereTheFirstFaultIs) {
    std::vector<uint32_t> words = Stream(SETTINGS, 0, 100);
    words[40] ^= 4;
    words[60] ^= 4;
    TStreamVerifier verifier(SETTINGS);
    EXPECT_FALSE(verifier.Feed(words.data(), words.size() * 4));
    EXPECT_EQ(verifier.FirstError().rfind("word 40:", 0), 0u) << verifier.FirstError();
    EXPECT_EQ(verifier.WordsChecked(), 40u);
}

} // namespace
