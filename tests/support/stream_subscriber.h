#pragma once
// A receiver of the live stream for the C++ tests, independent of the stream's own code: a
// ZeroMQ SUB socket, and the header fields read at their documented offsets.
// Header only: the test programs that use it link libzmq.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <zmq.h>

namespace testsupport {

// One message as it arrived: the header's fields and the words after it.
struct TStreamMessage {
    std::string Bytes; // the whole message

    // The little-endian number of `size` bytes at `at`.
    uint64_t Number(std::size_t at, int size) const {
        uint64_t value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | static_cast<uint8_t>(Bytes.at(at + i));
        return value;
    }
    uint64_t U64(std::size_t at) const { return Number(at, 8); }
    uint32_t U32(std::size_t at) const { return static_cast<uint32_t>(Number(at, 4)); }
    uint16_t U16(std::size_t at) const { return static_cast<uint16_t>(Number(at, 2)); }
    double Double(std::size_t at) const {
        const uint64_t bits = U64(at);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::string Mark() const { return Bytes.substr(0, 4); }
    uint16_t Version() const { return U16(4); }
    uint16_t HeaderBytes() const { return U16(6); }
    uint64_t FirstWord() const { return U64(8); }
    uint32_t Words() const { return U32(16); }
    uint16_t Channels() const { return U16(20); }
    uint16_t Flags() const { return U16(22); }
    uint64_t InvalidWords() const { return U64(24); }
    uint64_t Gaps() const { return U64(32); }
    uint64_t LostWords() const { return U64(40); }
    uint64_t Dropped() const { return U64(48); }
    uint32_t Run() const { return U32(56); }
    double RateHz() const { return Double(64); }
    double FullScaleVolts() const { return Double(72); }
    bool EndOfRun() const { return (Flags() & 1) != 0; }
    std::string Payload() const { return Bytes.substr(80); }
};

class TStreamSubscriber {
public:
    // Connected to `endpoint` (it may be bound later), holding at most `queue` messages.
    explicit TStreamSubscriber(const std::string& endpoint, int queue = 1000)
        : FContext(zmq_ctx_new()), FSocket(zmq_socket(FContext, ZMQ_SUB)) {
        const int linger = 0;
        const int reconnect = 10;
        zmq_setsockopt(FSocket, ZMQ_RCVHWM, &queue, sizeof queue);
        zmq_setsockopt(FSocket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(FSocket, ZMQ_RECONNECT_IVL, &reconnect, sizeof reconnect);
        zmq_setsockopt(FSocket, ZMQ_SUBSCRIBE, "ADLS", 4);
        EXPECT_EQ(zmq_connect(FSocket, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
    }
    ~TStreamSubscriber() {
        zmq_close(FSocket);
        zmq_ctx_term(FContext);
    }
    TStreamSubscriber(const TStreamSubscriber&) = delete;
    TStreamSubscriber& operator=(const TStreamSubscriber&) = delete;

    // The next message; none once `bound` has passed without one.
    std::optional<TStreamMessage> Receive(std::chrono::milliseconds bound) {
        zmq_pollitem_t item{FSocket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, static_cast<long>(bound.count())) != 1)
            return std::nullopt;
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, FSocket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&message);
            return std::nullopt;
        }
        TStreamMessage received{
            std::string(static_cast<const char*>(zmq_msg_data(&message)), zmq_msg_size(&message))};
        zmq_msg_close(&message);
        return received;
    }

private:
    void* FContext;
    void* FSocket;
};

} // namespace testsupport
