/*
 * Lowers the process's soft real-time and nice limits to 0 and clears CAP_SYS_NICE from the
 * calling thread while an object lives, then puts them back. The constructor saves the old state
 * before it changes anything, and the destructor works from that. Two free functions stand apart:
 * one tries SCHED_FIFO on a throwaway thread, the other builds the memo line a test expects.
 */
#include "tests/support/no_raised_priority.h"

#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// Version 3 of the call splits the capability bits over two 32-bit words: capability 23 is bit 23
// of word 0.
constexpr int NiceBit = CAP_SYS_NICE % 32;
constexpr int NiceWord = CAP_SYS_NICE / 32;

// The calling thread's capabilities; the raw calls, so that the tests need no library for it.
struct TCapabilities {
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[2]{};
};

void GetCapabilities(TCapabilities& caps) {
    if (syscall(SYS_capget, &caps.Header, caps.Data) != 0)
        throw std::runtime_error("capget failed");
}

// Reads first because capset replaces all the sets at once. Only the effective bit changes; the
// permitted one stays, so the capability can be raised again.
void SetNiceCapability(bool effective) {
    TCapabilities caps;
    GetCapabilities(caps);
    if (effective)
        caps.Data[NiceWord].effective |= 1u << NiceBit;
    else
        caps.Data[NiceWord].effective &= ~(1u << NiceBit);
    if (syscall(SYS_capset, &caps.Header, caps.Data) != 0)
        throw std::runtime_error("capset failed");
}

void LowerSoftLimit(int resource, const rlimit& saved) {
    rlimit none = saved;
    // The hard limit is left alone, which lets an unprivileged process raise the soft one again.
    none.rlim_cur = 0;
    if (setrlimit(resource, &none) != 0)
        throw std::runtime_error("setrlimit failed");
}

} // namespace

TNoRaisedPriority::TNoRaisedPriority() {
    TCapabilities caps;
    GetCapabilities(caps);
    FHadCapability = (caps.Data[NiceWord].effective & (1u << NiceBit)) != 0;
    getrlimit(RLIMIT_RTPRIO, &FRealtime);
    getrlimit(RLIMIT_NICE, &FNice);
    LowerSoftLimit(RLIMIT_RTPRIO, FRealtime);
    LowerSoftLimit(RLIMIT_NICE, FNice);
    if (FHadCapability)
        SetNiceCapability(false);
}

TNoRaisedPriority::~TNoRaisedPriority() {
    if (FHadCapability)
        SetNiceCapability(true);
    setrlimit(RLIMIT_RTPRIO, &FRealtime);
    setrlimit(RLIMIT_NICE, &FNice);
}

bool MachineGrantsRealTime(int priority) {
    bool granted = false;
    std::thread probe([&granted, priority] {
        sched_param parameters{};
        // SCHED_FIFO refuses priority 0, so 0 becomes the lowest it accepts, 1 on Linux.
        parameters.sched_priority = priority > 0 ? priority : sched_get_priority_min(SCHED_FIFO);
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return granted;
}

std::string NoRealtimePriorityLine() {
    std::string line = "No real-time priority: the acquisition runs at normal priority and may "
                       "lose samples under load. Members of the group adlog get it after logging "
                       "in again.";
    const group* adlog = getgrnam("adlog");
    if (adlog == nullptr)
        return line;
    // A size of 0 only asks for the count; max turns a failure's -1 into an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(
        std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // getgroups may leave out the effective group, hence the separate test.
    if (getegid() == adlog->gr_gid ||
        std::find(groups.begin(), groups.end(), adlog->gr_gid) != groups.end())
        line += " This process is in the group adlog, yet its real-time priority limit is 0 "
                "(ulimit -r): a login manager or a container may not apply the group's limits.";
    return line;
}

} // namespace testsupport
