// The window's mailbox: order per poster, nothing lost, one wake-up per batch, and drains
// nested in a handler.

#include "platform/mailbox.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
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
    // The batch is over: nothing waits, and the next post wakes again.
    EXPECT_FALSE(Readable(mailbox.WakeHandle()));
    EXPECT_EQ(mailbox.Drain(recorder), 0u);
    mailbox.PostQueueDepth(3);
    EXPECT_TRUE(Readable(mailbox.WakeHandle()));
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

// Several posters at once against a drainer that sleeps on the wake-up descriptor, with a
// mailbox large enough and one so small that most posts find it full and allocate.
class MailboxPosters : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MailboxPosters, EachPostersOrderHoldsAndNothingIsLost) {
    constexpr int Posters = 4;
    constexpr int32_t PerPoster = 20000;
    constexpr int32_t Stride = 1 << 20;
    TMailbox mailbox(GetParam());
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
    while (checker.Received < int64_t{Posters} * PerPoster) {
        pollfd wake{mailbox.WakeHandle(), POLLIN, 0};
        ASSERT_EQ(poll(&wake, 1, 30000), 1) << "no wake-up after " << checker.Received;
        mailbox.Drain(checker);
    }
    for (auto& poster : posters)
        poster.join();

    EXPECT_TRUE(checker.InOrder);
    EXPECT_EQ(checker.Received, int64_t{Posters} * PerPoster);
    EXPECT_EQ(mailbox.Drain(checker), 0u);
    if (GetParam() < 64)
        EXPECT_GT(mailbox.Overflows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Slots, MailboxPosters, ::testing::Values(std::size_t{4096}, 8));

} // namespace
