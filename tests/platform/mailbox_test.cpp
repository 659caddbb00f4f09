// The window's mailbox: order per poster, nothing lost, no wake-up while the drainer's clock
// runs and one per batch while it rests, and drains nested in a handler.

#include "platform/mailbox.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::TMailbox;

bool Readable(int descriptor) {
    pollfd wake{descriptor, POLLIN, 0};
    return poll(&wake, 1, 0) == 1;
}

// Keeps what it is handed; depth d is poster d / Stride, number d % Stride.
struct TRecorder : platform::TMailboxReceiver {
    void StatusText(std::unique_ptr<std::string> text) override {
        Texts.push_back(text ? *text : "<null>");
        Order.push_back(-1);
    }
    void QueueDepth(int32_t depth) override {
        Depths.push_back(depth);
        Order.push_back(depth);
    }
    std::vector<std::string> Texts;
    std::vector<int32_t> Depths;
    std::vector<int32_t> Order; // depths, with -1 for each text
};

TEST(Mailbox, OnePosterKeepsItsOrderAndWakesOncePerBatch) {
    TMailbox mailbox;
    TRecorder recorder;
    EXPECT_FALSE(Readable(mailbox.WakeHandle()));
    mailbox.PostQueueDepth(1);
    EXPECT_TRUE(Readable(mailbox.WakeHandle()));
    mailbox.PostStatusText(std::make_unique<std::string>("line"));
    mailbox.PostQueueDepth(2);
    mailbox.PostStatusText(nullptr);

    EXPECT_EQ(mailbox.Drain(recorder), 4u);
    EXPECT_EQ(recorder.Order, (std::vector<int32_t>{1, -1, 2, -1}));
    EXPECT_EQ(recorder.Texts, (std::vector<std::string>{"line", "<null>"}));
    EXPECT_FALSE(Readable(mailbox.WakeHandle()));
}

// A busy mailbox wakes nobody: after a drain that handed something over, the drainer drains
// on its clock and posts make no wake-up; once a drain finds it quiet for the rest time, the
// clock rests and the next post wakes the drainer again.
TEST(Mailbox, PostsWakeTheDrainerOnlyWhileItsClockRests) {
    TMailbox mailbox(TMailbox::DefaultSlots, std::chrono::milliseconds(0));
    TRecorder recorder;
    EXPECT_FALSE(mailbox.ClockRunning());
    mailbox.PostQueueDepth(1);
    EXPECT_TRUE(Readable(mailbox.WakeHandle()));
    EXPECT_EQ(mailbox.Drain(recorder), 1u);
    EXPECT_TRUE(mailbox.ClockRunning());

    mailbox.PostQueueDepth(2);
    mailbox.PostStatusText(std::make_unique<std::string>("line"));
    mailbox.PostQueueDepth(3);
    EXPECT_FALSE(Readable(mailbox.WakeHandle()));
    EXPECT_EQ(mailbox.Drain(recorder), 3u);
    EXPECT_EQ(recorder.Order, (std::vector<int32_t>{1, 2, -1, 3}));

    EXPECT_EQ(mailbox.Drain(recorder), 0u);
    EXPECT_FALSE(mailbox.ClockRunning());
    mailbox.PostQueueDepth(4);
    EXPECT_TRUE(Readable(mailbox.WakeHandle()));

    // With a rest time far longer than the test, an empty drain right after a busy one keeps
    // the clock going.
    TMailbox busy(TMailbox::DefaultSlots, std::chrono::hours(1));
    busy.PostQueueDepth(1);
    EXPECT_EQ(busy.Drain(recorder), 1u);
    EXPECT_EQ(busy.Drain(recorder), 0u);
    EXPECT_TRUE(busy.ClockRunning());
    busy.PostQueueDepth(2);
    EXPECT_FALSE(Readable(busy.WakeHandle()));
}

// A window holds the clock while a run goes: however long the run is quiet (a slow run's
// transfer), its next post wakes nobody; let go, the clock rests as it would.
TEST(Mailbox, AHeldClockNeverRestsSoNoPostWakesTheDrainer) {
    TMailbox mailbox(TMailbox::DefaultSlots, std::chrono::milliseconds(0));
    TRecorder recorder;
    mailbox.HoldClock(true);
    EXPECT_TRUE(mailbox.ClockRunning());
    for (int32_t depth = 1; depth <= 2; ++depth) {
        EXPECT_EQ(mailbox.Drain(recorder), 0u); // quiet for longer than the rest time
        EXPECT_TRUE(mailbox.ClockRunning());
        mailbox.PostQueueDepth(depth);
        EXPECT_FALSE(Readable(mailbox.WakeHandle()));
        EXPECT_EQ(mailbox.Drain(recorder), 1u);
    }
    mailbox.HoldClock(false);
    EXPECT_EQ(mailbox.Drain(recorder), 0u);
    EXPECT_FALSE(mailbox.ClockRunning());
    mailbox.PostQueueDepth(3);
    EXPECT_TRUE(Readable(mailbox.WakeHandle()));
    EXPECT_EQ(recorder.Order, (std::vector<int32_t>{1, 2}));
}

// A handler that drains again from inside (as a Stop that waits for the window's messages
// does) finds the rest of the batch announced, and each message is handed over once.
TEST(Mailbox, DrainNestedInAHandlerTakesTheRestOfTheBatchInOrder) {
    TMailbox mailbox;
    struct TNested : TRecorder {
        TMailbox* Box = nullptr;
        bool WasAnnounced = false;
        void QueueDepth(int32_t depth) override {
            TRecorder::QueueDepth(depth);
            if (depth == 2) {
                WasAnnounced = Readable(Box->WakeHandle());
                Box->Drain(*this);
            }
        }
    } recorder;
    recorder.Box = &mailbox;
    for (int32_t depth = 1; depth <= 5; ++depth)
        mailbox.PostQueueDepth(depth);

    EXPECT_EQ(mailbox.Drain(recorder), 2u); // 1 and 2; the nested drain took 3 to 5
    EXPECT_TRUE(recorder.WasAnnounced);
    EXPECT_EQ(recorder.Depths, (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(Mailbox, ClosedMailboxDropsWhatWaitsAndLaterPosts) {
    TMailbox mailbox;
    TRecorder recorder;
    mailbox.PostStatusText(std::make_unique<std::string>("before"));
    mailbox.Close();
    mailbox.PostQueueDepth(7);
    mailbox.PostStatusText(std::make_unique<std::string>("after"));
    EXPECT_EQ(mailbox.Drain(recorder), 0u);
    EXPECT_TRUE(recorder.Order.empty());
}

// Several posters at once against a drainer that sleeps on the wake-up descriptor, or on its
// clock while that runs, with a mailbox large enough and one so small that most posts find it
// full and allocate; and with a clock that rests at every empty drain, so that posts race the
// drainer's rest.
struct TPostersCase {
    std::size_t Slots;
    std::chrono::milliseconds QuietBeforeRest;
};

class MailboxPosters : public ::testing::TestWithParam<TPostersCase> {};

TEST_P(MailboxPosters, EachPostersOrderHoldsAndNothingIsLost) {
    constexpr int Posters = 4;
    constexpr int32_t PerPoster = 20000;
    constexpr int32_t Stride = 1 << 20;
    TMailbox mailbox(GetParam().Slots, GetParam().QuietBeforeRest);
    std::vector<std::thread> posters;
    for (int poster = 0; poster < Posters; ++poster)
        posters.emplace_back([&mailbox, poster] {
            for (int32_t i = 0; i < PerPoster; ++i) {
                if (i % 1000 == 999)
                    mailbox.PostStatusText(
                        std::make_unique<std::string>(std::to_string(poster * Stride + i)));
                else
                    mailbox.PostQueueDepth(poster * Stride + i);
            }
        });

    struct TChecker : platform::TMailboxReceiver {
        std::vector<int32_t> Next = std::vector<int32_t>(Posters, 0);
        int64_t Received = 0;
        bool InOrder = true;
        void Take(int32_t value) {
            int32_t& expected = Next[value / Stride];
            InOrder = InOrder && value % Stride == expected;
            expected = value % Stride + 1;
            ++Received;
        }
        void StatusText(std::unique_ptr<std::string> text) override { Take(std::stoi(*text)); }
        void QueueDepth(int32_t depth) override { Take(depth); }
    } checker;
    // Bounded only so that a lost wake-up fails instead of hanging: 30 s with nothing new.
    auto progress = std::chrono::steady_clock::now();
    while (checker.Received < int64_t{Posters} * PerPoster) {
        pollfd wake{mailbox.WakeHandle(), POLLIN, 0};
        const bool clocked = mailbox.ClockRunning();
        poll(&wake, 1, clocked ? static_cast<int>(TMailbox::DrainPeriod.count()) : 30000);
        const auto now = std::chrono::steady_clock::now();
        if (mailbox.Drain(checker) != 0)
            progress = now;
        ASSERT_LT(now - progress, std::chrono::seconds(30))
            << "no wake-up after " << checker.Received;
    }
    for (auto& poster : posters)
        poster.join();

    EXPECT_TRUE(checker.InOrder);
    EXPECT_EQ(checker.Received, int64_t{Posters} * PerPoster);
    EXPECT_EQ(mailbox.Drain(checker), 0u);
    if (GetParam().Slots < 64) {
        EXPECT_GT(mailbox.Overflows(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, MailboxPosters,
                         ::testing::Values(TPostersCase{4096, TMailbox::QuietBeforeRest},
                                           TPostersCase{8, TMailbox::QuietBeforeRest},
                                           TPostersCase{4096, std::chrono::milliseconds(0)}));

} // namespace
