/*
 * Collects what the process holds towards real-time scheduling and words advice from it. The
 * reading half fills a plain struct from the resource limit and the group lists; a query that
 * fails leaves its field at the default. The wording half looks only at that struct and asks the
 * system nothing.
 */
#include "platform/realtime_rights.h"

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace platform {

TRealtimeRights ReadRealtimeRights(const char* groupName) {
    TRealtimeRights rights;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0)
        rights.Limit = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(limit.rlim_cur);
    const group* entry = getgrnam(groupName);
    if (entry == nullptr)
        return rights;
    const gid_t wanted = entry->gr_gid;
    // Size 0 only asks for the count. If the set grows before the second call, that call returns
    // -1 and the list ends up empty.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
    const int got = count > 0 ? getgroups(count, groups.data()) : 0;
    groups.resize(static_cast<std::size_t>(std::max(got, 0)));
    // The list from getgroups may leave out the effective group, so that one is compared
    // separately.
    rights.InGroup =
        getegid() == wanted || std::find(groups.begin(), groups.end(), wanted) != groups.end();
    return rights;
}

std::string RealtimeAdvice(const TRealtimeRights& rights) {
    const std::string group = RealtimeGroup;
    std::string advice = "Members of the group " + group + " get it after logging in again.";
    if (!rights.InGroup)
        return advice;
    const std::string limit = rights.Limit == std::numeric_limits<uint64_t>::max()
                                  ? std::string("unlimited")
                                  : std::to_string(rights.Limit);
    // A limit of 0 rules out real-time priority by itself; any other value needs another
    // explanation.
    if (rights.Limit == 0)
        return advice + " This process is in the group " + group +
               ", yet its real-time priority limit is 0 (ulimit -r): a login manager or a "
               "container may not apply the group's limits.";
    return advice + " This process is in the group " + group +
           " and its real-time priority limit is " + limit +
           " (ulimit -r), yet it got no real-time priority: a container may not allow "
           "real-time threads.";
}

} // namespace platform
