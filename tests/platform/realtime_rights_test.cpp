// The advice given without real-time priority, and what it is worked out from: the process's
// groups and its real-time limit.

#include "platform/realtime_rights.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr const char* JoinAdvice = "Members of the group adlog get it after logging in again.";

struct TAdviceCase {
    bool InGroup;
    uint64_t Limit;
    std::string Advice;
};

TEST(RealtimeRights, AdviceForAMemberSaysTheLimitItSawAndWhatMayHaveKeptIt) {
    const TAdviceCase cases[] = {
        {false, 0, JoinAdvice},
        // Not in the group: a limit of its own that was not enough changes nothing.
        {false, 10, JoinAdvice},
        {true, 0,
         std::string(JoinAdvice) +
             " This process is in the group adlog, yet its real-time priority limit is 0 "
             "(ulimit -r): a login manager or a container may not apply the group's limits."},
        {true, 80,
         std::string(JoinAdvice) +
             " This process is in the group adlog and its real-time priority limit is 80 "
             "(ulimit -r), yet it got no real-time priority: a container may not allow real-time "
             "threads."},
        {true, UINT64_MAX,
         std::string(JoinAdvice) +
             " This process is in the group adlog and its real-time priority limit is unlimited "
             "(ulimit -r), yet it got no real-time priority: a container may not allow real-time "
             "threads."},
    };
    for (const TAdviceCase& c : cases)
        EXPECT_EQ(platform::RealtimeAdvice({c.InGroup, c.Limit}), c.Advice)
            << c.InGroup << ", limit " << c.Limit;
}

// Restores the process's real-time limit when it goes.
class TRealtimeLimit {
public:
    TRealtimeLimit() { getrlimit(RLIMIT_RTPRIO, &FSaved); }
    ~TRealtimeLimit() { setrlimit(RLIMIT_RTPRIO, &FSaved); }
    // Sets the soft limit, false when the hard one does not allow it.
    bool SetSoft(rlim_t soft) {
        rlimit limit = FSaved;
        limit.rlim_cur = soft;
        return setrlimit(RLIMIT_RTPRIO, &limit) == 0;
    }

private:
    rlimit FSaved{};
};

TEST(RealtimeRights, TheLimitReadIsTheSoftOne) {
    TRealtimeLimit limit;
    ASSERT_TRUE(limit.SetSoft(0));
    EXPECT_EQ(platform::ReadRealtimeRights().Limit, 0u);
    rlimit hard{};
    getrlimit(RLIMIT_RTPRIO, &hard);
    if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max < 7)
        GTEST_SKIP() << "the hard real-time limit is " << hard.rlim_max;
    ASSERT_TRUE(limit.SetSoft(7));
    EXPECT_EQ(platform::ReadRealtimeRights().Limit, 7u);
    if (hard.rlim_max == RLIM_INFINITY) {
        ASSERT_TRUE(limit.SetSoft(RLIM_INFINITY));
        EXPECT_EQ(platform::ReadRealtimeRights().Limit, UINT64_MAX);
    }
}

// The process's own groups, asked of the system here.
std::vector<gid_t> OwnGroups() {
    std::vector<gid_t> groups(256);
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    groups.push_back(getegid());
    return groups;
}

TEST(RealtimeRights, InGroupIsWhetherTheProcessHasTheGroup) {
    const group* primary = getgrgid(getegid());
    ASSERT_NE(primary, nullptr);
    EXPECT_TRUE(platform::ReadRealtimeRights(std::string(primary->gr_name).c_str()).InGroup);
    EXPECT_FALSE(platform::ReadRealtimeRights("no-such-group-here").InGroup);

    // A group of the database that the process is not in, where there is one.
    const std::vector<gid_t> own = OwnGroups();
    std::string other;
    setgrent();
    while (const group* entry = getgrent())
        if (std::find(own.begin(), own.end(), entry->gr_gid) == own.end()) {
            other = entry->gr_name;
            break;
        }
    endgrent();
    if (other.empty())
        GTEST_SKIP() << "this process is in every group of the database";
    EXPECT_FALSE(platform::ReadRealtimeRights(other.c_str()).InGroup) << other;

    // The same group among the supplementary ones, where this process may set them (root):
    // the way a user who joined the group has it after logging in again.
    std::vector<gid_t> supplementary(256);
    supplementary.resize(static_cast<std::size_t>(
        std::max(getgroups(static_cast<int>(supplementary.size()), supplementary.data()), 0)));
    std::vector<gid_t> joined = supplementary;
    joined.push_back(getgrnam(other.c_str())->gr_gid);
    if (setgroups(joined.size(), joined.data()) != 0)
        GTEST_SKIP() << "this process may not set its supplementary groups";
    const bool inGroup = platform::ReadRealtimeRights(other.c_str()).InGroup;
    ASSERT_EQ(setgroups(supplementary.size(), supplementary.data()), 0);
    EXPECT_TRUE(inGroup) << other;
}

} // namespace
