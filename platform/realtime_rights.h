#pragma once
// Where a real-time priority comes from for this program: the group adlog and the limits file
// PAM applies to its members at login (packaging/adlog-limits.conf). What a process was given
// towards it, and the one piece of advice every program gives when it got none.

#include <cstdint>
#include <string>

namespace platform {

// The group whose members the package's limits file grants the acquisition thread's priority.
inline constexpr const char* RealtimeGroup = "adlog";

struct TRealtimeRights {
    // The group is among the process's own groups (its user joined it and logged in since).
    bool InGroup = false;
    // RLIMIT_RTPRIO's soft value; UINT64_MAX for no limit.
    uint64_t Limit = 0;
};

// Reads the process's groups and its real-time limit. Any thread; looks `groupName` up in the
// group database, which may ask a directory service and so wait for the network: never on the
// time-critical path. Allocates.
TRealtimeRights ReadRealtimeRights(const char* groupName = RealtimeGroup);

// The advice for a process that got no real-time priority, in whole sentences: that members of
// the group get it after logging in again; for a process already in the group, also the limit
// it saw and what may have kept the group's limits from it. Allocates; never blocks.
std::string RealtimeAdvice(const TRealtimeRights& rights);

} // namespace platform
