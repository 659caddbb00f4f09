/*
 * Turns buffer space and a stall's length into a sampling rate: the words held are shared among
 * the channels over the stall, then the result is capped at the board's highest rate.
 */
#include "latency_rate.h"

#include "board/sample_rate.h"

namespace latency {

uint64_t BufferWords(uint64_t fifoWords, uint32_t transferBytes, unsigned transfersInFlight) {
    const uint64_t waiting = transfersInFlight > 0 ? transfersInFlight - 1 : 0;
    // Transfers are sized in bytes, four to a word: the defaults give 32768 + 3 * 7680 = 55808.
    return fifoWords + waiting * (transferBytes / 4);
}

std::optional<uint64_t> MaxRatePerChannel(uint64_t bufferWords, unsigned channels,
                                          std::chrono::nanoseconds stall) {
    if (stall.count() <= 0 || channels == 0)
        return std::nullopt;
    // words / (channels * seconds), in integers: exact for every stall up to hours.
    const unsigned __int128 numerator = static_cast<unsigned __int128>(bufferWords) * 1000000000u;
    const unsigned __int128 denominator =
        static_cast<unsigned __int128>(channels) * static_cast<uint64_t>(stall.count());
    // Division rounds down, so the buffer still covers the stall: 55808 words, 16 channels and 10
    // ms give 348800.
    return static_cast<uint64_t>(numerator / denominator);
}

TCoveredRate CoveredRate(std::optional<uint64_t> bufferRate) {
    if (bufferRate && *bufferRate < board::MAX_RATE_PER_CHANNEL_HZ)
        return {*bufferRate, false};
    return {board::MAX_RATE_PER_CHANNEL_HZ, true};
}

} // namespace latency
