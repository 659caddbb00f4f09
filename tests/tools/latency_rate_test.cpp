// adlog-latency's arithmetic: the words the buffering holds, the rate that covers a stall, and
// the lateness counts.

#include "latency_rate.h"
#include "wake_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

struct TBufferCase {
    uint64_t FifoWords;
    uint32_t TransferBytes;
    unsigned InFlight;
    uint64_t Words;
};

TEST(LatencyRate, BufferIsTheFifoAndTheTransfersBeyondTheOneBeingFilled) {
    const TBufferCase cases[] = {
        {32768, 30720, 4, 55808}, // the simulated board: 32768 + 3 x 7680
        {32768, 30720, 1, 32768}, // one transfer: only the FIFO
        {0, 30720, 4, 23040},     {32768, 2048, 4, 34304},
        {2, 491520, 4, 368642},   {32768, 30720, 0, 32768},
    };
    for (const TBufferCase& c : cases)
        EXPECT_EQ(latency::BufferWords(c.FifoWords, c.TransferBytes, c.InFlight), c.Words)
            << c.FifoWords << " words, " << c.TransferBytes << " bytes, " << c.InFlight;
}

struct TRateCase {
    uint64_t BufferWords;
    unsigned Channels;
    std::chrono::nanoseconds Stall;
    std::optional<uint64_t> Rate;
};

TEST(LatencyRate, RateCoversTheLongestStallExactly) {
    const TRateCase cases[] = {
        // The 14 ms the simulated board's buffering covers at 16 x 250 kHz.
        {55808, 16, 13952us, 250000},
        {55808, 16, 13953us, 249982},
        // Stalls measured on the project's machine: 24 ms quiet, 37 ms under load.
        {55808, 16, 24ms, 145333},
        {55808, 16, 37ms, 94270},
        {55808, 8, 37ms, 188540},
        {55808, 2, 37ms, 754162},
        {55808, 4, 1ms, 13952000},
        {55808, 16, 1ns, 3488000000000},
        {0, 16, 5ms, 0},
        // No stall seen, or no channel: no limit from the buffering.
        {55808, 16, 0ns, std::nullopt},
        {55808, 0, 5ms, std::nullopt},
    };
    for (const TRateCase& c : cases)
        EXPECT_EQ(latency::MaxRatePerChannel(c.BufferWords, c.Channels, c.Stall), c.Rate)
            << c.BufferWords << " words, " << c.Channels << " channels, " << c.Stall.count()
            << " ns";
}

struct TCoveredCase {
    std::optional<uint64_t> BufferRate;
    uint64_t Hz;
    bool BoardHighest;
};

// No figure above what the board samples at, also where no stall was seen.
TEST(LatencyRate, CoveredRateIsCappedAtTheBoardsHighest) {
    const TCoveredCase cases[] = {
        {145333, 145333, false},      {249999, 249999, false}, {250000, 250000, true},
        {754162, 250000, true},       {0, 0, false},           {3488000000000, 250000, true},
        {std::nullopt, 250000, true},
    };
    for (const TCoveredCase& c : cases) {
        const latency::TCoveredRate rate = latency::CoveredRate(c.BufferRate);
        EXPECT_EQ(rate.Hz, c.Hz) << c.BufferRate.value_or(0);
        EXPECT_EQ(rate.BoardHighest, c.BoardHighest) << c.BufferRate.value_or(0);
    }
}

// A wake-up counts past a bound only when it was later than the bound, not as late.
TEST(LatencyRate, LatenessIsCountedPastEachBound) {
    latency::TLateSummary summary;
    EXPECT_EQ(latency::LateOverJson(summary), R"({"1":0,"2":0,"5":0,"10":0})");
    for (const auto late : {0us, 1000us, 1001us, 2000us, 4999us, 5001us, 10000us, 31250us})
        summary.Add(late);
    EXPECT_EQ(summary.Wakes, 8u);
    EXPECT_DOUBLE_EQ(summary.MaxMs(), 31.25);
    EXPECT_EQ(latency::LateOverJson(summary), R"({"1":6,"2":4,"5":3,"10":1})");
}

} // namespace
