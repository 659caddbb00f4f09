#pragma once
// Takes away the right to raise a thread's priority, as for a user who was never granted it:
// real-time and nice limits of 0 for the process, and CAP_SYS_NICE out of the calling thread's
// effective set (threads it starts from now on inherit that). Everything is given back when it
// goes. Main thread of a test; start no threads of the run before it exists.

#include <sys/resource.h>

#include <string>

namespace testsupport {

class TNoRaisedPriority {
public:
    TNoRaisedPriority();
    ~TNoRaisedPriority();
    TNoRaisedPriority(const TNoRaisedPriority&) = delete;
    TNoRaisedPriority& operator=(const TNoRaisedPriority&) = delete;

private:
    rlimit FRealtime{};
    rlimit FNice{};
    bool FHadCapability = false;
};

// Whether this process may run a thread under SCHED_FIFO at `priority` (0: the lowest), asked
// of the system in a thread of its own that ends at once, so that a test decides from the
// machine, never from the code it tests, whether the program must have reached real-time
// priority. Any thread; starts and joins one.
bool MachineGrantsRealTime(int priority = 0);

// The memo line of a run without real-time priority under TNoRaisedPriority (a real-time limit
// of 0); for a process in the group adlog (a developer who joined it) it says so too. Any
// thread; looks the group up.
std::string NoRealtimePriorityLine();

} // namespace testsupport
