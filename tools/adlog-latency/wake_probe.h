#pragma once
// How late a time-critical thread wakes: it sleeps to a 1 ms beat on the monotonic clock, as
// the acquisition thread waits on its transfers, and each wake-up's lateness is summed up.
// Qt-free; shared by adlog-latency and the throughput benchmark. An object belongs to one
// thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace latency {

using Clock = std::chrono::steady_clock;

constexpr auto WakePeriod = std::chrono::milliseconds(1);
// The bounds the lateness is counted against, in milliseconds.
constexpr std::array<int, 4> LateBoundsMs{1, 2, 5, 10};

struct TWake {
    Clock::time_point Due;
    Clock::duration Late;
};

class TWakeBeat {
public:
    explicit TWakeBeat(Clock::time_point start = Clock::now()) : FDue(start + WakePeriod) {}

    // Sleeps until the next beat and tells when it was due and how late the thread woke.
    // Beats missed during a stall are not owed: the next one is a period after this wake-up.
    // Returns 0, or the error number of the sleep (`wake` then unset). Blocks; no allocation.
    int Next(TWake& wake);
    Clock::time_point NextDue() const { return FDue; }

private:
    Clock::time_point FDue;
};

// Worst lateness and how many wake-ups were late past each of LateBoundsMs.
struct TLateSummary {
    uint64_t Wakes = 0;
    Clock::duration Max{};
    std::array<uint64_t, LateBoundsMs.size()> Over{};

    void Add(Clock::duration late);
    double MaxMs() const;
};

// The worst lateness of the beat's wake-ups over about `length`, on the calling thread at the
// acquisition thread's priority where the process may have it (back to normal after), and
// whether that priority was real-time: the short form of the tool's measurement, for the check
// before a run. Blocks for `length`; allocates nothing.
std::pair<std::chrono::nanoseconds, bool> WorstWakeLateness(std::chrono::milliseconds length);

// {"1":n,"2":n,"5":n,"10":n}: the counts past each bound as a JSON object.
std::string LateOverJson(const TLateSummary& summary);

} // namespace latency
