#pragma once
// How long until the automatic halt if the writer's queue goes on growing as it has over the
// last minute: the depths the run's messages report, each held until the next. Main thread
// (one object per run); allocates.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace acquisition {

class TQueueForecast {
public:
    using TClock = std::chrono::steady_clock;

    // How far back the trend is taken, and how much of it a forecast needs at least.
    static constexpr std::chrono::seconds Window{60};
    static constexpr std::chrono::seconds ShortestTrend{5};
    // A halt this close at the trend is likely: the memo says so once.
    static constexpr std::chrono::minutes Likely{10};

    explicit TQueueForecast(int32_t haltDepth) : FHaltDepth(haltDepth) {}

    // The queue's depth from `when` on.
    void Add(TClock::time_point when, int32_t depth);

    // Seconds until the queue reaches the halt depth at the trend up to `now`; none while it
    // does not rise (or not for long enough to tell, or only to a depth of 1).
    std::optional<double> SecondsToHalt(TClock::time_point now) const;
    // "Queue 40 and rising: halt in about 2 min"; empty without a forecast.
    std::string Text(TClock::time_point now) const;
    // The text, once per run, the first time the halt is likely; empty otherwise.
    std::string FirstLikely(TClock::time_point now);

private:
    struct TDepth {
        TClock::time_point When;
        int32_t Depth;
    };
    int32_t FHaltDepth;
    std::deque<TDepth> FDepths;
    bool FSaid = false;
};

} // namespace acquisition
