/*
 * Measures wake-up lateness by sleeping to absolute due times and folding each delay into a
 * maximum and counts per bound. WorstWakeLateness runs the loop: the beat sleeps and reports, the
 * summary adds, and a failed sleep ends it early.
 */
#include "wake_probe.h"

#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace latency {

int TWakeBeat::Next(TWake& wake) {
    // steady_clock is CLOCK_MONOTONIC, so the due time is an absolute sleep target as it is.
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(FDue.time_since_epoch()).count();
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int error;
    // The target is absolute, so a sleep cut short by a signal resumes towards the same moment.
    while ((error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
    }
    if (error != 0)
        return error;
    const auto now = Clock::now();
    wake = TWake{FDue, now - FDue};
    // Lateness under one period keeps the grid; due at 5 ms but awake at 8.3, the next beat is
    // 9.3, not 6.
    FDue += WakePeriod;
    if (FDue <= now)
        FDue = now + WakePeriod;
    return 0;
}

void TLateSummary::Add(Clock::duration late) {
    ++Wakes;
    Max = std::max(Max, late);
    // The counts overlap and the bounds are strict: 6 ms counts past 1, 2 and 5, exactly 5 ms only
    // past 1 and 2.
    for (std::size_t i = 0; i < LateBoundsMs.size(); ++i)
        if (late > std::chrono::milliseconds(LateBoundsMs[i]))
            ++Over[i];
}

double TLateSummary::MaxMs() const {
    return std::chrono::duration<double, std::milli>(Max).count();
}

std::pair<std::chrono::nanoseconds, bool> WorstWakeLateness(std::chrono::milliseconds length) {
    platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical);
    const bool realtime = platform::CurrentThreadIsRealtime();
    const auto started = Clock::now();
    TWakeBeat beat(started);
    TLateSummary summary;
    TWake wake{};
    // The length is checked only before each sleep, so the last wake may fall past it.
    while (Clock::now() - started < length && beat.Next(wake) == 0)
        summary.Add(wake.Late);
    platform::SetCurrentThreadPriority(platform::TThreadPriority::Normal);
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(summary.Max), realtime};
}

std::string LateOverJson(const TLateSummary& summary) {
    std::string json = "{";
    for (std::size_t i = 0; i < LateBoundsMs.size(); ++i)
        json += (i ? ",\"" : "\"") + std::to_string(LateBoundsMs[i]) +
                "\":" + std::to_string(summary.Over[i]);
    return json + "}";
}

} // namespace latency
