// The live stream: the endpoints it takes, each message's header as a receiver reads it, what a
// receiver that does not read costs (messages dropped and counted, never a wait), what it
// refuses to bind over, and the writer's offer of each block once it is written.

#include "logging/live_stream.h"

#include "log_test_helpers.h"

#include "logging/log_format_codes.h"
#include "tests/support/log_words.h"
#include "tests/support/stream_subscriber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::TStreamMessage;
using testsupport::TStreamSubscriber;

constexpr auto Generous = std::chrono::seconds(10);

TEST(LiveStreamEndpoint, TakesIpcALoopbackPortOrANamedAddressAndSaysWhyNotElse) {
    struct TCase {
        const char* Text;
        const char* RuntimeFolder;
        std::string Endpoint;
        std::string Problem;
    };
    const std::string longPath(108, 'p');
    const TCase cases[] = {
        {"ipc", "/run/user/1000", "ipc:///run/user/1000/adlog.stream", ""},
        {"ipc", nullptr, "", "'ipc' names a socket in XDG_RUNTIME_DIR, which is not set"},
        {"ipc", "", "", "'ipc' names a socket in XDG_RUNTIME_DIR, which is not set"},
        {"ipc", "run/user/1000", "",
         "'ipc' names a socket in XDG_RUNTIME_DIR, which is not an absolute path"},
        {"ipc:///tmp/rig/adlog.stream", nullptr, "ipc:///tmp/rig/adlog.stream", ""},
        {"ipc://", nullptr, "", "ipc:// needs a path"},
        {"ipc://*", nullptr, "", "ipc:// needs a path"},
        {"ipc://rig/adlog.stream", nullptr, "", "ipc:// needs an absolute path"},
        {"ipc://@adlog", nullptr, "",
         "an abstract socket (ipc://@NAME) is open to every local user"},
        {"5555", nullptr, "tcp://127.0.0.1:5555", ""},
        {"65535", nullptr, "tcp://127.0.0.1:65535", ""},
        {"0", nullptr, "", "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT"},
        {"65536", nullptr, "", "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT"},
        {"tcp://127.0.0.1:5555", nullptr, "tcp://127.0.0.1:5555", ""},
        {"tcp://[::1]:*", nullptr, "tcp://[::1]:*", ""},
        {"tcp://*:5555", nullptr, "tcp://*:5555", ""},
        {"tcp://127.0.0.1", nullptr, "", "tcp:// needs HOST:PORT"},
        {"tcp://:5555", nullptr, "", "tcp:// needs HOST:PORT"},
        {"tcp://localhost:http", nullptr, "", "the port is not a number from 1 to 65535"},
        {"tcp://localhost:70000", nullptr, "", "the port is not a number from 1 to 65535"},
        {"udp://127.0.0.1:5555", nullptr, "",
         "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT"},
        {"inproc://adlog", nullptr, "", "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT"},
        {"", nullptr, "", "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Text);
        const logging::TLiveStreamEndpoint endpoint =
            logging::ParseLiveStreamEndpoint(test.Text, test.RuntimeFolder);
        EXPECT_EQ(endpoint.Endpoint, test.Endpoint);
        EXPECT_EQ(endpoint.Problem, test.Problem);
    }
    // The longest path a socket's name takes, and one byte more.
    EXPECT_EQ(logging::ParseLiveStreamEndpoint("ipc:///" + longPath.substr(2), nullptr).Problem,
              "");
    EXPECT_EQ(logging::ParseLiveStreamEndpoint("ipc:///" + longPath.substr(1), nullptr).Problem,
              "the socket's path is longer than 107 bytes");
}

class LiveStreamTest : public logtest::LogThreadTest {
protected:
    std::string Endpoint() const { return "ipc://" + (TempPath() / "stream").string(); }

    std::unique_ptr<logging::TLiveStream> Open(const std::string& endpoint) {
        std::string problem;
        auto stream = logging::TLiveStream::Open(endpoint, problem);
        EXPECT_TRUE(stream) << problem;
        return stream;
    }

    // A subscription reaches the publisher some time after the connection: probe messages go
    // until one arrives, then that run is ended and taken to its end.
    static void AwaitSubscription(logging::TLiveStream& stream, TStreamSubscriber& subscriber) {
        stream.BeginRun({2, false, 1, 1});
        const uint32_t probe[2] = {};
        const auto deadline = std::chrono::steady_clock::now() + Generous;
        do {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no subscription arrived";
            stream.Offer(probe, sizeof probe);
        } while (!subscriber.Receive(std::chrono::milliseconds(10)));
        stream.EndRun();
        std::optional<TStreamMessage> message;
        while ((message = subscriber.Receive(Generous)) && !message->EndOfRun()) {
        }
        ASSERT_TRUE(message) << "the probe run did not end";
    }

    static std::string Bytes(const std::vector<uint32_t>& words) {
        return testsupport::Bytes(words);
    }
};

// Markers of the board: a pair that counts 6 lost words, a pair without a count.
constexpr uint32_t Counted6 = 0x80000006;
constexpr uint32_t Bare = 0x80000000;

TEST_F(LiveStreamTest, AMessageCarriesItsRunsWordIndexAndGapFiguresBeforeTheBoardsWords) {
    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Endpoint(), Endpoint());
    TStreamSubscriber subscriber(Endpoint());
    ASSERT_NO_FATAL_FAILURE(AwaitSubscription(*stream, subscriber));

    stream->BeginRun({4, true, 62500, 5.0});
    const std::vector<std::vector<uint32_t>> blocks = {
        testsupport::Sweeps(2),
        // A gap still open at the block's end counts as far as it goes.
        testsupport::Join({testsupport::Sweeps(1), {Counted6, Counted6}}),
        testsupport::Sweeps(1),
        testsupport::Join({{Bare, Bare}, testsupport::Sweeps(1)}),
    };
    for (const auto& block : blocks)
        stream->Offer(block.data(), 4 * block.size() + 3); // a part word is left out
    stream->EndRun();
    EXPECT_EQ(stream->Messages(), 5u);
    EXPECT_EQ(stream->Dropped(), 0u);

    struct TExpected {
        uint64_t FirstWord;
        uint32_t Words;
        uint16_t Flags;
        uint64_t InvalidWords, Gaps, LostWords;
    };
    const TExpected expected[] = {
        {0, 8, 4, 0, 0, 0},  {8, 6, 4, 2, 1, 6},  {14, 4, 4, 2, 1, 6},
        {18, 6, 6, 4, 2, 8}, {24, 0, 7, 4, 2, 8},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const std::optional<TStreamMessage> message = subscriber.Receive(Generous);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->Bytes.size(), 80u + 4 * expected[i].Words);
        EXPECT_EQ(message->Mark(), "ADLS");
        EXPECT_EQ(message->Version(), 1);
        EXPECT_EQ(message->HeaderBytes(), 80);
        EXPECT_EQ(message->FirstWord(), expected[i].FirstWord);
        EXPECT_EQ(message->Words(), expected[i].Words);
        EXPECT_EQ(message->Channels(), 4);
        EXPECT_EQ(message->Flags(), expected[i].Flags);
        EXPECT_EQ(message->InvalidWords(), expected[i].InvalidWords);
        EXPECT_EQ(message->Gaps(), expected[i].Gaps);
        EXPECT_EQ(message->LostWords(), expected[i].LostWords);
        EXPECT_EQ(message->Dropped(), 0u);
        EXPECT_EQ(message->Run(), 2u); // the probe's run was the first
        EXPECT_EQ(message->U32(60), 0u);
        EXPECT_EQ(message->RateHz(), 62500.0);
        EXPECT_EQ(message->FullScaleVolts(), 5.0);
        if (i < blocks.size()) {
            EXPECT_EQ(message->Payload(), Bytes(blocks[i]));
        }
    }
}

TEST_F(LiveStreamTest, ABlockLargerThanAMessageGoesAsSeveralInOrder) {
    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    TStreamSubscriber subscriber(Endpoint());
    ASSERT_NO_FATAL_FAILURE(AwaitSubscription(*stream, subscriber));
    std::vector<uint32_t> block(40000);
    for (uint32_t i = 0; i < block.size(); ++i)
        block[i] = i;
    stream->BeginRun({16, false, 250000, 5.0});
    stream->Offer(block.data(), 4 * block.size());

    struct TPart {
        uint64_t FirstWord;
        uint32_t Words;
    };
    std::string received;
    for (const TPart part : {TPart{0, 16384}, TPart{16384, 16384}, TPart{32768, 7232}}) {
        const std::optional<TStreamMessage> message = subscriber.Receive(Generous);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->FirstWord(), part.FirstWord);
        EXPECT_EQ(message->Words(), part.Words);
        received += message->Payload();
    }
    EXPECT_EQ(received, Bytes(block));
}

// A receiver that holds one message and reads no more: the stream goes on at once, each message
// the receivers have no room for is dropped, and a receiver learns of each from the next
// message it gets, as a jump of the word index that the drop count accounts for.
TEST_F(LiveStreamTest, AReceiverThatDoesNotReadCostsMessagesCountedNeverAWait) {
    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    TStreamSubscriber subscriber(Endpoint(), /*queue=*/1);
    ASSERT_NO_FATAL_FAILURE(AwaitSubscription(*stream, subscriber));
    constexpr uint64_t Offers = 2000;
    constexpr uint64_t WordsEach = 1024;
    const std::vector<uint32_t> block(WordsEach, 0x00010203);
    stream->BeginRun({16, false, 250000, 5.0});
    auto offering = std::async(std::launch::async, [&] {
        for (uint64_t i = 0; i < Offers; ++i)
            stream->Offer(block.data(), 4 * block.size());
    });
    const bool finished = offering.wait_for(Generous) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the stream waited for a receiver that does not read";
    while (!finished && offering.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        subscriber.Receive(std::chrono::milliseconds(10)); // lets a waiting stream go on
    offering.get();
    EXPECT_GT(stream->Dropped(), 0u);
    EXPECT_EQ(stream->Messages() + stream->Dropped(), Offers);

    uint64_t received = 0;
    for (; received < stream->Messages(); ++received) {
        const std::optional<TStreamMessage> message = subscriber.Receive(Generous);
        ASSERT_TRUE(message) << received;
        ASSERT_EQ(message->FirstWord() % WordsEach, 0u);
        const uint64_t before = message->FirstWord() / WordsEach;
        // Every message before this one either came or was dropped.
        ASSERT_EQ(message->Dropped(), before - received) << received;
    }
    stream->EndRun();
    const std::optional<TStreamMessage> end = subscriber.Receive(Generous);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->EndOfRun());
    EXPECT_EQ(end->FirstWord(), Offers * WordsEach);
    EXPECT_EQ(end->Dropped(), Offers - received);
}

// Binding an ipc endpoint would remove what is at its path: a file, a folder, another
// program's socket are refused, and left as they were. A socket nobody listens on (left by a
// program that died) is taken over.
TEST_F(LiveStreamTest, OpenRefusesToRemoveAFileOrTakeAnotherProgramsSocket) {
    const std::string path = (TempPath() / "stream").string();
    const auto listening = [&] {
        const int handle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(handle, 1), 0);
        return handle;
    };
    struct TCase {
        const char* What;
        std::function<int()> Plant; // a descriptor to close afterwards, or -1
        std::string Problem;
    };
    std::unique_ptr<logging::TLiveStream> first;
    const TCase cases[] = {
        {"a file",
         [&] {
             testsupport::WriteFileBytes(path, "keep me\n");
             return -1;
         },
         path + " is not a socket, and the stream would replace it"},
        {"a folder",
         [&] {
             std::filesystem::create_directory(path);
             return -1;
         },
         path + " is not a socket, and the stream would replace it"},
        {"another program's socket", listening, path + " is in use by another program"},
        {"another stream",
         [&] {
             first = Open(Endpoint());
             return -1;
         },
         path + " is in use by another program"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.What);
        const int planted = test.Plant();
        const auto before = std::filesystem::symlink_status(path).type();
        std::string problem;
        EXPECT_FALSE(logging::TLiveStream::Open(Endpoint(), problem));
        EXPECT_EQ(problem, test.Problem);
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        if (test.What == std::string("a file")) {
            EXPECT_EQ(testsupport::ReadFileBytes(path), "keep me\n");
        }
        if (planted >= 0)
            close(planted);
        first.reset();
        std::filesystem::remove(path);
    }

    // Left behind: the socket of a listener that is gone.
    close(listening());
    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    TStreamSubscriber subscriber(Endpoint());
    ASSERT_NO_FATAL_FAILURE(AwaitSubscription(*stream, subscriber));
}

TEST_F(LiveStreamTest, OpenSaysWhyTheSystemRefusedTheBind) {
    std::string problem;
    EXPECT_FALSE(logging::TLiveStream::Open(
        "ipc://" + (TempPath() / "no such folder" / "stream").string(), problem));
    EXPECT_EQ(problem, "No such file or directory");

    auto first = Open("tcp://127.0.0.1:*");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Endpoint().starts_with("tcp://127.0.0.1:")) << first->Endpoint();
    EXPECT_NE(first->Endpoint(), "tcp://127.0.0.1:*");
    EXPECT_FALSE(logging::TLiveStream::Open(first->Endpoint(), problem));
    EXPECT_EQ(problem, "Address already in use");
}

// The socket's file goes with the stream, unless another file has taken its name meanwhile.
TEST_F(LiveStreamTest, ClosingRemovesItsSocketFileButNoOtherAtItsName) {
    const std::filesystem::path path = TempPath() / "stream";
    Open(Endpoint()).reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    testsupport::WriteFileBytes("other", "someone else's\n");
    std::filesystem::rename("other", path);
    stream.reset();
    EXPECT_EQ(testsupport::ReadFileBytes(path), "someone else's\n");
}

// The writer offers each block once it is in the log, raw or converted to text, or without a
// log at all, the words as the board gave them and in push order.
TEST_F(LiveStreamTest, TheWriterOffersEachBlockOnceWrittenInEveryFormat) {
    auto stream = Open(Endpoint());
    ASSERT_TRUE(stream);
    TStreamSubscriber subscriber(Endpoint());
    ASSERT_NO_FATAL_FAILURE(AwaitSubscription(*stream, subscriber));
    for (const uint8_t format : {logging::lfNone, logging::lfRaw, logging::lfAllCsv}) {
        SCOPED_TRACE(static_cast<int>(format));
        stream->BeginRun({16, false, 62500, 5.0});
        auto logThread = MakeLogThread(format, "62500 Hz @ " + std::to_string(format));
        logThread->FLiveStream = stream.get();
        std::string pushed;
        for (uint32_t seed = 0; seed < 3; ++seed) {
            platform::TDMABuffer buffer = logtest::PatternBuffer(2048, seed);
            pushed += logtest::BytesOf(buffer);
            logThread->PushBuffer(std::move(buffer));
        }
        logThread->Resume();
        logThread.reset();
        stream->EndRun();

        std::string received;
        std::optional<TStreamMessage> message;
        uint64_t next = 0;
        while ((message = subscriber.Receive(Generous)) && !message->EndOfRun()) {
            EXPECT_EQ(message->FirstWord(), next);
            next += message->Words();
            received += message->Payload();
        }
        ASSERT_TRUE(message);
        EXPECT_EQ(message->FirstWord(), 1536u);
        EXPECT_EQ(received, pushed);
    }
}

} // namespace
