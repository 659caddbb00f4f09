/*
 * Checks the life of a TThread, from suspended creation through Resume, the body and the wait to
 * destruction, then the scheduling priorities and Sleep. TTestThread runs a function supplied by
 * the test and passes itself in, so the body can set the exit code or watch the terminate flag.
 * What a body writes is read after the thread has been waited for or destroyed. The priority tests
 * change scheduling on worker threads only, which leaves the test runner's own thread as it was.
 */
#include "platform/event.h"
#include "platform/thread.h"
#include "tests/support/no_raised_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using platform::TEvent;
using platform::TThread;

// A working wait ends far sooner; the bound turns a hang into a failure.
constexpr auto kHung = 20s;

// A thread whose body is given by the test.
class TTestThread : public TThread {
public:
    // The body often captures the test's locals by reference, so those must be declared before the
    // thread and thus destroyed after it.
    explicit TTestThread(std::function<void(TTestThread&)> body) : FBody(std::move(body)) {}
    // The wait has to happen in this destructor. FBody and the Execute override belong to this
    // class and are gone once the base destructor runs, while the thread could still be using
    // them.
    ~TTestThread() override { TerminateAndWait(); }

    using TThread::SetExitCode;
    using TThread::Terminated;

    // Atomic because the body's thread counts while the test's thread may read.
    std::atomic<int> Runs{0};

protected:
    void Execute() override {
        // Counted before the body is called, so a body that throws is counted as well.
        ++Runs;
        FBody(*this);
    }

private:
    std::function<void(TTestThread&)> FBody;
};

TEST(TThread, IsCreatedSuspended) {
    std::atomic<bool> ran{false};
    TTestThread thread([&](TTestThread&) { ran = true; });
    EXPECT_FALSE(thread.Started());
    EXPECT_FALSE(thread.Finished());
    // Must return at once: the thread was never resumed, so waiting for its end would block
    // forever.
    thread.WaitFor(); // nothing to wait for
    EXPECT_FALSE(ran);
}

TEST(TThread, NeverStartedThreadIsDestroyedAtOnce) {
    std::atomic<bool> ran{false};
    {
        // The end of this scope runs TerminateAndWait on a suspended thread, which must return
        // without running the body.
        TTestThread thread([&](TTestThread&) { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(TThread, ResumeRunsTheBodyOnce) {
    TTestThread thread([](TTestThread& self) { self.SetExitCode(42); });
    thread.Resume();
    // By now the body may be waiting to start, running or finished; in each case the second Resume
    // must not start another run.
    thread.Resume();
    EXPECT_TRUE(thread.Started());
    thread.WaitFor();
    thread.WaitFor(); // a second wait is harmless
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.Runs.load(), 1);
    EXPECT_EQ(thread.ExitCode(), 42);
    thread.Resume(); // after the end too
    thread.WaitFor();
    EXPECT_EQ(thread.Runs.load(), 1);
}

TEST(TThread, BodyRunsOnItsOwnThread) {
    std::thread::id bodyThread;
    TTestThread thread([&](TTestThread&) { bodyThread = std::this_thread::get_id(); });
    thread.Resume();
    // bodyThread is a plain variable written by the body, so it may be read only after this wait.
    thread.WaitFor();
    EXPECT_NE(bodyThread, std::this_thread::get_id());
}

TEST(TThread, ExitCodeDefaultsToZeroAndMayBeNegative) {
    TTestThread quiet([](TTestThread&) {});
    // The exit code can be read before the thread has started.
    EXPECT_EQ(quiet.ExitCode(), 0);
    quiet.Resume();
    quiet.WaitFor();
    EXPECT_EQ(quiet.ExitCode(), 0);

    TTestThread failing([](TTestThread& self) { self.SetExitCode(-995); });
    failing.Resume();
    failing.WaitFor();
    EXPECT_EQ(failing.ExitCode(), -995);
}

TEST(TThread, EscapingErrorEndsTheThreadQuietly) {
    // An exception leaving a thread's start function would end the whole process through
    // std::terminate, so it must be stopped before that. The exit code set before the throw is
    // kept.
    TTestThread thread([](TTestThread& self) {
        self.SetExitCode(7);
        throw std::runtime_error("escapes the body");
    });
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.ExitCode(), 7);
}

TEST(TThread, EscapingNonStandardErrorEndsTheThreadQuietly) {
    // An int does not derive from std::exception, so a handler for that type alone would miss it.
    TTestThread thread([](TTestThread&) { throw 5; });
    thread.Resume();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
}

// A body that runs until it sees the terminate flag, ended each way a running thread can be.
enum class TEnding { Terminate, TerminateFromAnotherThread, Destruction };

class RunningThreadEnds : public ::testing::TestWithParam<TEnding> {};

TEST_P(RunningThreadEnds, TheBodySeesTheFlagAndTheWaitEnds) {
    // Declared before the thread, as are the flags below, because the body uses them by reference
    // until it ends.
    TEvent running(true, false);
    std::atomic<bool> sawTerminate{false};
    std::atomic<bool> bodyEnded{false};
    // Held by a unique_ptr so that the Destruction case can destroy the thread in the middle of
    // the test.
    auto thread = std::make_unique<TTestThread>([&](TTestThread& self) {
        running.Set();
        // Waits for the flag; the test's bound only ends a hung test.
        const auto giveUp = std::chrono::steady_clock::now() + kHung;
        while (!self.Terminated() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        sawTerminate = self.Terminated();
        // 995 reports that the flag was seen, -1 that the loop ran out of time.
        self.SetExitCode(self.Terminated() ? 995 : -1);
        bodyEnded = true;
    });
    EXPECT_FALSE(thread->Terminated());
    thread->Resume();
    // Ending the thread before its body runs would test a different case, so the test waits for
    // the body's own signal first.
    ASSERT_TRUE(running.WaitFor(kHung));
    switch (GetParam()) {
    case TEnding::Terminate:
        thread->Terminate();
        break;
    case TEnding::TerminateFromAnotherThread: {
        std::thread other([&] { thread->Terminate(); });
        other.join();
        break;
    }
    case TEnding::Destruction:
        // Returns only after the body has ended, so both flags are final; the pointer is null from
        // here on.
        thread.reset(); // terminates and waits
        break;
    }
    // After Destruction there is no object left to ask for an exit code, so that case rests on the
    // two flags alone.
    if (thread) {
        thread->WaitFor();
        EXPECT_EQ(thread->ExitCode(), 995);
    }
    EXPECT_TRUE(bodyEnded);
    EXPECT_TRUE(sawTerminate);
}

INSTANTIATE_TEST_SUITE_P(Endings, RunningThreadEnds,
                         ::testing::Values(TEnding::Terminate, TEnding::TerminateFromAnotherThread,
                                           TEnding::Destruction),
                         [](const auto& info) {
                             // Gives each case a readable name in place of its index. GoogleTest
                             // needs these names to be unique and made of letters, digits or
                             // underscores.
                             switch (info.param) {
                             case TEnding::Terminate:
                                 return std::string("Terminate");
                             case TEnding::TerminateFromAnotherThread:
                                 return std::string("TerminateFromAnotherThread");
                             case TEnding::Destruction:
                                 return std::string("Destruction");
                             }
                             // Reached only by a value outside the enumerators; it gives every
                             // path a return value.
                             return std::string();
                         });

TEST(TThread, DestructionOfAFinishedThreadDoesNotSetTheFlag) {
    std::atomic<bool> terminated{true};
    TTestThread* thread = new TTestThread([](TTestThread&) {});
    thread->Resume();
    thread->WaitFor();
    EXPECT_FALSE(thread->Terminated());
    terminated = thread->Terminated();
    delete thread;
    EXPECT_FALSE(terminated);
}

// Time-critical is the acquisition thread's priority, which the package's limits file grants,
// not the most there is: FIFO 80.
TEST(ThreadPriority, TimeCriticalIsFifo80ThenNormalAgain) {
    // Without the right to FIFO 80 the request could not be met, so the test is skipped, not
    // failed.
    if (!testsupport::MachineGrantsRealTime(80))
        GTEST_SKIP() << "this machine lets no thread of this process run under SCHED_FIFO 80";
    std::thread worker([] {
        EXPECT_EQ(platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical),
                  platform::TThreadPriority::TimeCritical);
        int policy = -1;
        sched_param parameters{};
        // A failed ASSERT leaves only this lambda, so the worker still ends and the join below
        // still runs.
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &parameters), 0);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(parameters.sched_priority, 80);
        EXPECT_TRUE(platform::CurrentThreadIsRealtime());

        // The writer's, below it.
        EXPECT_EQ(platform::SetCurrentThreadPriority(platform::TThreadPriority::Writer),
                  platform::TThreadPriority::Writer);
        // Reads the kernel's view again: the switch from 80 to 40 stays within SCHED_FIFO.
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &parameters), 0);
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(parameters.sched_priority, 40);

        EXPECT_EQ(platform::SetCurrentThreadPriority(platform::TThreadPriority::Normal),
                  platform::TThreadPriority::Normal);
        // Going back to Normal must leave the real-time policy altogether, not just lower the
        // number.
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &parameters), 0);
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_FALSE(platform::CurrentThreadIsRealtime());
    });
    worker.join();
}

TEST(ThreadPriority, WithoutTheRightTimeCriticalFallsBackToNormalQuietly) {
    // Lives until after the join, so it is in force for the worker's whole run.
    const testsupport::TNoRaisedPriority noRight;
    std::thread worker([] {
        // The call returns the priority reached, not the one asked for, which is how a caller
        // learns of the fallback.
        EXPECT_EQ(platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical),
                  platform::TThreadPriority::Normal);
        EXPECT_FALSE(platform::CurrentThreadIsRealtime());
    });
    worker.join();
}

// The calling thread's policy and priority.
std::pair<int, int> Scheduling() {
    // Stays -1 if the query fails, which matches neither policy the test below expects.
    int policy = -1;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    return {policy, parameters.sched_priority};
}

// A limit below the priority asked for (another group's limits file) still gives real time, at
// the limit, as long as the process may not set more.
TEST(ThreadPriority, LowerLimitGivesTheLimit) {
    const testsupport::TNoRaisedPriority noRight;
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    // A process without privileges can raise its soft limit only as far as the hard one, so 20
    // must fit under it.
    if (limit.rlim_max < 20)
        GTEST_SKIP() << "the hard real-time limit (" << limit.rlim_max << ") is below 20";
    // Only the soft limit changes; the hard limit is written back as read, since an unprivileged
    // process could not raise it again once lowered.
    limit.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &limit), 0);
    // Filled by the worker and compared after the join.
    std::pair<int, int> reached;
    std::pair<int, int> writer;
    std::thread worker([&] {
        platform::SetCurrentThreadPriority(platform::TThreadPriority::TimeCritical);
        reached = Scheduling();
        // The writer stays below the acquisition thread under the same limit.
        platform::SetCurrentThreadPriority(platform::TThreadPriority::Writer);
        writer = Scheduling();
    });
    worker.join();
    // TimeCritical asks for 80 and is cut to the limit of 20. Writer asks for 40, also above the
    // limit, but gets 19, so the order between the two is kept even when both are cut.
    EXPECT_EQ(reached, std::make_pair(SCHED_FIFO, 20));
    EXPECT_EQ(writer, std::make_pair(SCHED_FIFO, 19));
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
    const auto start = std::chrono::steady_clock::now();
    platform::Sleep(5);
    // A lower bound only, since the scheduler may add any delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    // A zero sleep only has to return.
    platform::Sleep(0);
}

} // namespace
