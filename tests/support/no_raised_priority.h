#pragma once
// Takes away the right to raise a thread's priority, as for a user who was never granted it:
// real-time and nice limits of 0 for the process, and CAP_SYS_NICE out of the calling thread's
// effective set (threads it starts from now on inherit that). Everything is given back when it
// goes. Main thread of a test; start no threads of the run before it exists.

#include <sys/resource.h>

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

} // namespace testsupport
