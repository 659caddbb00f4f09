// The forecast of the automatic halt from a scripted series of queue depths.

#include "acquisition/queue_forecast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TSeriesCase {
    const char* What;
    std::vector<std::pair<std::chrono::seconds, int32_t>> Depths;
    std::chrono::seconds Now;
    std::string Text;
    bool Likely;
};

TEST(QueueForecast, TheHaltIsForecastAtTheTrendOfTheLastMinute) {
    const TSeriesCase cases[] = {
        {"a steady rise",
         {{0s, 2}, {10s, 12}},
         10s,
         "Queue 12 and rising: halt in about 52 s",
         true},
        {"too short to tell", {{0s, 1}, {4s, 5}}, 4s, "", false},
        {"falling", {{0s, 20}, {10s, 5}}, 10s, "", false},
        {"a queue of one is no backlog", {{0s, 0}, {10s, 1}}, 10s, "", false},
        {"flat", {{0s, 3}, {30s, 3}}, 30s, "", false},
        {"a slow rise: far off",
         {{0s, 2}, {60s, 3}},
         60s,
         "Queue 3 and rising: halt in about 61 min",
         false},
        // From the depth held 60 s ago (2, since 0 s), not from the first reading.
        {"only the last minute",
         {{0s, 2}, {100s, 2}, {110s, 12}},
         110s,
         "Queue 12 and rising: halt in about 5 min",
         true},
        // The rise ended 90 s ago: the queue has stood at 30 for the whole last minute.
        {"a rise that stopped", {{0s, 2}, {10s, 30}}, 100s, "", false},
        {"at the halt", {{0s, 2}, {10s, 64}}, 10s, "Queue 64 and rising: halt in about 0 s", true},
    };
    const Clock::time_point start{};
    for (const TSeriesCase& c : cases) {
        acquisition::TQueueForecast forecast(64);
        for (const auto& [when, depth] : c.Depths)
            forecast.Add(start + when, depth);
        EXPECT_EQ(forecast.Text(start + c.Now), c.Text) << c.What;
        const std::string memo = forecast.FirstLikely(start + c.Now);
        EXPECT_EQ(memo, c.Likely ? c.Text + "." : "") << c.What;
        EXPECT_EQ(forecast.FirstLikely(start + c.Now), "") << c.What << ": said once";
    }
}

} // namespace
