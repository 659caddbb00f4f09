/*
 * Turns recent queue depth readings into the time left until the halt. Add feeds and trims the
 * deque, SecondsToHalt draws a straight line from the depth at the window's start to the newest
 * one, and Text and FirstLikely put the result into words. Readings must arrive in time order,
 * since trimming and the anchor search rely on it.
 */
#include "acquisition/queue_forecast.h"

#include "acquisition/run_check.h"

namespace acquisition {

void TQueueForecast::Add(TClock::time_point when, int32_t depth) {
    FDepths.push_back({when, depth});
    // The depth held at the window's start stays as its first reading.
    while (FDepths.size() > 1 && FDepths[1].When <= when - Window)
        FDepths.pop_front();
}

std::optional<double> TQueueForecast::SecondsToHalt(TClock::time_point now) const {
    if (FDepths.empty())
        return std::nullopt;
    // The depth held at the window's start: the last reading at or before it.
    const TClock::time_point windowStart = now - Window;
    TDepth anchor = FDepths.front();
    for (const TDepth& reading : FDepths)
        if (reading.When <= windowStart)
            anchor = reading;
    // An anchor older than the window counts from the window's start only, as its depth still held
    // then.
    const TClock::time_point start = std::max(anchor.When, windowStart);
    const double span = std::chrono::duration<double>(now - start).count();
    const int32_t first = anchor.Depth;
    const int32_t last = FDepths.back().Depth;
    if (span < std::chrono::duration<double>(ShortestTrend).count() || last <= first || last < 2)
        return std::nullopt;
    if (last >= FHaltDepth)
        return 0.0;
    // From 10 to 40 over 60 s is 0.5 a second, so a halt depth of 100 is 120 s away.
    const double perSecond = (last - first) / span;
    return (FHaltDepth - last) / perSecond;
}

std::string TQueueForecast::Text(TClock::time_point now) const {
    const std::optional<double> seconds = SecondsToHalt(now);
    if (!seconds)
        return {};
    return "Queue " + std::to_string(FDepths.back().Depth) + " and rising: halt in about " +
           RoughDuration(*seconds);
}

std::string TQueueForecast::FirstLikely(TClock::time_point now) {
    if (FSaid)
        return {};
    const std::optional<double> seconds = SecondsToHalt(now);
    if (!seconds || *seconds > std::chrono::duration<double>(Likely).count())
        return {};
    // Set only when a line is returned, so calls before the halt is likely do not use up the one
    // notice.
    FSaid = true;
    return Text(now) + ".";
}

} // namespace acquisition
