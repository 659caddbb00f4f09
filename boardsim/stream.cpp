/*
 * Generates the simulated sample stream and checks received data against it. The stream is a pure
 * function of the settings and the sample index: one period is built into a table per settings
 * combination, and the low seven bits of the period number are ORed into each word as a block tag.
 * Generator and verifier read the same table through StreamTable. The verifier takes bytes in
 * chunks of any size, moves its expected index past gap markers and keeps the first error only.
 */
#include "board/input_ranges.h"
#include "boardsim/boardsim_control.h"
#include "boardsim/stream_table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace boardsim {

// Delivered buffers are little-endian words; the fast paths read them in place.
static_assert(std::endian::native == std::endian::little);

namespace {

// IsValid bounds a range by RANGE_COUNT and BuildTable then indexes InputRanges with it unchecked,
// so the two sizes must agree.
static_assert(board::InputRanges.size() == RANGE_COUNT);

// Peak amplitudes in volts: small ones that suit the narrow ranges and large ones that clip
// there, so every range shows something worth looking at.
constexpr std::array<double, 16> AMPLITUDE_VOLTS = {0.5,  1.0,  1.5,  2.0, 3.0, 4.0, 6.0, 9.0,
                                                    0.25, 0.75, 1.25, 2.5, 3.5, 5.0, 7.5, 11.0};

constexpr double NOISE_VOLTS = 0.002;

// A cheap, fixed hash for the noise, so that the stream stays a pure function of its inputs.
double NoiseUnit(uint32_t channel, uint32_t sweep) {
    // Without the + 1, channel 0 at sweep 0 would hash zero, which every later step leaves at
    // zero.
    uint32_t x = sweep * 0x9E3779B1u ^ (channel + 1) * 0x85EBCA77u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    // Maps the 32 bits to -1 up to just below 1: 0 gives -1, 0x80000000 gives 0.
    return static_cast<double>(x) / 2147483648.0 - 1.0;
}

double ChannelVolts(uint32_t channel, uint32_t sweep, bool differential) {
    // Each channel runs a whole number of cycles per period, so the table wraps seamlessly.
    const double cycles = channel + 1;
    // The 0.11 turn per channel staggers the phases. Channel 3 at sweep 0 has turn 0.33, so its
    // triangle stands at 4 * 0.33 - 1 = 0.32.
    const double turn = std::fmod(cycles * sweep / SWEEPS_PER_PERIOD + channel * 0.11, 1.0);
    double shape;
    if (channel % 4 == 3)
        shape = turn < 0.5 ? 4 * turn - 1 : 3 - 4 * turn; // triangle
    else
        shape = std::sin(2 * std::numbers::pi * turn);
    const double offset = differential ? 0.0 : 0.02 * (channel + 1); // single-ended pick-up
    return AMPLITUDE_VOLTS[channel] * shape + offset + NOISE_VOLTS * NoiseUnit(channel, sweep);
}

// Clamps before the cast, because converting an out-of-range double to int16_t is undefined. On a
// 10 V scale, 5 V gives 16384, while 11 V gives 36045 and clips to 32767.
int16_t VoltsToCounts(double volts, double fullScale) {
    const double counts = std::nearbyint(volts / fullScale * 32768.0);
    return static_cast<int16_t>(std::clamp(counts, -32768.0, 32767.0));
}

// Needs settings that passed IsValid: Channels is a divisor and Range an index here.
std::unique_ptr<uint32_t[]> BuildTable(const TStreamSettings& settings) {
    const uint64_t words = PeriodWords(settings);
    auto table = std::make_unique<uint32_t[]>(words);
    const double fullScale = board::InputRanges[settings.Range].FullScaleVolts;
    const uint32_t gain = static_cast<uint32_t>(settings.Range);
    for (uint64_t s = 0; s < words; ++s) {
        // Words are interleaved by sweep: with 4 channels, word 9 is place 1 of sweep 2.
        const uint32_t channel =
            board::ChannelAtPlace(static_cast<uint32_t>(s % settings.Channels));
        const uint32_t sweep = static_cast<uint32_t>(s / settings.Channels);
        const int16_t counts =
            VoltsToCounts(ChannelVolts(channel, sweep, settings.Differential), fullScale);
        table[s] = board::TSampleWord::Sample(channel, gain, counts).Bits;
    }
    return table;
}

// Gives each even channel count from 2 to 16 its own slots; an odd count would share those of the
// even count below it. 4 channels, differential, range 1 gives 3 * RANGE_COUNT + 1. A new setting
// that changes the table's contents must enter this formula too, or two streams would share one
// table.
size_t TableSlot(const TStreamSettings& settings) {
    return ((settings.Channels / 2 - 1) * 2 + (settings.Differential ? 1 : 0)) * RANGE_COUNT +
           static_cast<size_t>(settings.Range);
}

constexpr size_t TABLE_SLOTS = 8 * 2 * RANGE_COUNT;

// Tables are built on first use and kept for the life of the process: completion threads and
// verifiers hold plain pointers into them.
std::array<std::atomic<const uint32_t*>, TABLE_SLOTS> Tables{};
std::mutex TableBuildMutex;

void RequireValid(const TStreamSettings& settings) {
    if (!IsValid(settings))
        throw std::invalid_argument("invalid stream settings");
}

} // namespace

namespace detail {

// Throws for invalid settings before they can index a slot. Once a table exists, the acquire load
// finds it without the lock and, paired with the release store below, makes its contents visible.
const uint32_t* StreamTable(const TStreamSettings& settings) {
    RequireValid(settings);
    std::atomic<const uint32_t*>& slot = Tables[TableSlot(settings)];
    if (const uint32_t* table = slot.load(std::memory_order_acquire))
        return table;
    std::lock_guard lock(TableBuildMutex);
    // Another thread may have built the table while this one waited; building again would leak the
    // first.
    if (const uint32_t* table = slot.load(std::memory_order_acquire))
        return table;
    const uint32_t* table = BuildTable(settings).release();
    slot.store(table, std::memory_order_release);
    return table;
}

// Splits the copy at period ends, since the tag changes there. With a period of 1000, 30 words
// from index 2990 become 10 words at position 990 with tag 2, then 20 from position 0 with tag 3.
void CopyStream(const uint32_t* table, uint64_t periodWords, uint64_t firstIndex, uint32_t* out,
                size_t count) {
    uint64_t position = firstIndex % periodWords;
    uint64_t period = firstIndex / periodWords;
    while (count > 0) {
        const size_t run = static_cast<size_t>(std::min<uint64_t>(count, periodWords - position));
        const uint32_t tag = static_cast<uint32_t>(period & 0x7F) << BLOCK_TAG_SHIFT;
        const uint32_t* source = table + position;
        for (size_t i = 0; i < run; ++i)
            out[i] = source[i] | tag;
        out += run;
        count -= run;
        position = 0;
        ++period;
    }
}

} // namespace detail

bool IsValid(const TStreamSettings& settings) {
    return board::ValidChannelCount(settings.Channels) && settings.Range >= 0 &&
           settings.Range < RANGE_COUNT;
}

// An unknown range yields 0, so CountsToVolts returns 0 V for it as well.
double RangeVolts(int32_t range) {
    const board::TInputRange* inputRange = board::FindInputRange(range);
    return inputRange != nullptr ? inputRange->FullScaleVolts : 0.0;
}

uint64_t PeriodWords(const TStreamSettings& settings) {
    return uint64_t{SWEEPS_PER_PERIOD} * settings.Channels;
}

uint32_t SampleWord(const TStreamSettings& settings, uint64_t index) {
    const uint32_t* table = detail::StreamTable(settings);
    const uint64_t period = PeriodWords(settings);
    return table[index % period] | static_cast<uint32_t>((index / period) & 0x7F)
                                       << BLOCK_TAG_SHIFT;
}

void GenerateStream(const TStreamSettings& settings, uint64_t firstIndex, uint32_t* out,
                    size_t count) {
    detail::CopyStream(detail::StreamTable(settings), PeriodWords(settings), firstIndex, out,
                       count);
}

double CountsToVolts(int32_t range, int16_t counts) {
    return counts / 32768.0 * RangeVolts(range);
}

// ---- TStreamVerifier ----

TStreamVerifier::TStreamVerifier(TStreamSettings settings, uint64_t firstIndex)
    : FSettings(settings), FTable(detail::StreamTable(settings)),
      FPeriodWords(PeriodWords(settings)), FNextIndex(firstIndex) {}

// A recorded error comes before the complaints about an unfinished end, which mean something only
// after the last Feed.
std::string TStreamVerifier::FirstError() const {
    if (!FError.empty())
        return FError;
    if (FFirstMarker != 0)
        return "the stream ends inside a gap marker pair";
    if (FCarryBytes != 0)
        return "the stream ends inside a word";
    return {};
}

bool TStreamVerifier::Ok() const {
    return FError.empty() && FCarryBytes == 0 && FFirstMarker == 0;
}

// FPosition stays at the failing word, as CheckWord returns without advancing it.
void TStreamVerifier::Fail(const std::string& what) {
    if (FError.empty())
        FError = "word " + std::to_string(FPosition) + ": " + what;
}

namespace {
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
} // namespace

// A nonzero FFirstMarker means the next word must repeat it. The count is applied once per pair:
// if index 100 was due and the pair carries 6, the next sample must be index 106.
void TStreamVerifier::CheckWord(uint32_t word) {
    if (FFirstMarker != 0) {
        if (word != FFirstMarker) {
            Fail("second word of the gap marker is " + Hex(word) + ", not " + Hex(FFirstMarker));
            return;
        }
        const uint64_t lost = board::TSampleWord{FFirstMarker}.MarkedCount();
        FLostWords += lost;
        FNextIndex += lost;
        ++FGaps;
        FFirstMarker = 0;
    } else if (board::TSampleWord{word}.Invalid()) {
        const uint32_t lost = board::TSampleWord{word}.MarkedCount();
        // FPosition counts marker words too, so a pair has to start on an 8-byte boundary of the
        // stream.
        if (FPosition % 2 != 0) {
            Fail("invalid word " + Hex(word) + " at an odd position");
            return;
        }
        if (lost == 0 || lost % 2 != 0) {
            Fail("gap marker " + Hex(word) + " does not carry an even, non-zero count");
            return;
        }
        FFirstMarker = word;
    } else {
        const uint32_t expected = FTable[FNextIndex % FPeriodWords] |
                                  static_cast<uint32_t>((FNextIndex / FPeriodWords) & 0x7F)
                                      << BLOCK_TAG_SHIFT;
        if (word != expected) {
            Fail("expected " + Hex(expected) + " (sample index " + std::to_string(FNextIndex) +
                 "), found " + Hex(word));
            return;
        }
        ++FNextIndex;
        ++FWordsChecked;
    }
    ++FPosition;
}

bool TStreamVerifier::Feed(const uint8_t* data, size_t bytes) {
    if (!FError.empty())
        return false;
    auto take = [&](const uint8_t* p) {
        CheckWord(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    };
    // Completes a word split between calls: after a 3-byte chunk, the first byte of the next one
    // finishes it.
    while (FCarryBytes > 0 && bytes > 0) {
        FCarry[FCarryBytes++] = *data++;
        --bytes;
        if (FCarryBytes == 4) {
            FCarryBytes = 0;
            take(FCarry);
        }
    }
    // The common case: a stretch without gaps, compared against the table a run at a time.
    while (bytes >= 4 && FError.empty()) {
        // With half a marker pair pending, the next word must match the marker, not the table.
        if (FFirstMarker == 0) {
            const size_t words = bytes / 4;
            const uint64_t position = FNextIndex % FPeriodWords;
            const size_t run =
                static_cast<size_t>(std::min<uint64_t>(words, FPeriodWords - position));
            const uint32_t tag = static_cast<uint32_t>((FNextIndex / FPeriodWords) & 0x7F)
                                 << BLOCK_TAG_SHIFT;
            size_t same = 0;
            for (; same < run; ++same) {
                uint32_t word;
                std::memcpy(&word, data + same * 4, 4);
                if (word != (FTable[position + same] | tag))
                    break;
            }
            FNextIndex += same;
            FWordsChecked += same;
            FPosition += same;
            data += same * 4;
            bytes -= same * 4;
            if (same == run)
                continue;
        }
        // This word differs from the table or follows a first marker; CheckWord decides whether it
        // belongs to a gap or is an error.
        take(data);
        data += 4;
        bytes -= 4;
    }
    // At most three bytes remain, and FCarry is free: bytes are left over only once the loop above
    // has emptied it.
    if (FError.empty() && bytes > 0) {
        std::memcpy(FCarry, data, bytes);
        FCarryBytes = bytes;
    }
    return FError.empty();
}

} // namespace boardsim
