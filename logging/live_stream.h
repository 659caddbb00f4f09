#pragma once
// The live stream: the board's words of every block the writer has written, published on a
// ZeroMQ PUB socket for other programs of the rig (a stimulus program, a second acquisition, a
// display), each message with the run's word index of its first word and the gap figures so
// far, so that a receiver can tell what it missed from what the board lost, and both from
// silence. Off unless an endpoint is given. A receiver too slow to take the messages loses
// whole messages, counted in the next message's header and in the run's record: the writer
// never waits for a receiver.
//
// A message, all numbers little-endian (docs/live-stream.md says the same for receivers):
//   offset  size  what
//        0     4  "ADLS": the format's mark, and the prefix to subscribe to
//        4     2  format version (LiveStreamVersion)
//        6     2  header bytes (LiveStreamHeaderBytes): the words start there
//        8     8  the run's word index of the message's first word
//       16     4  words in the message
//       20     2  channels of the run
//       22     2  flags: LiveStreamEndOfRun, LiveStreamLowerBound, LiveStreamDifferential
//       24     8  invalid words so far (the board's gap markers), this message's included
//       32     8  gaps so far
//       40     8  words lost in those gaps so far (a lower bound when that flag is set)
//       48     8  messages of this run dropped before this one
//       56     4  the run's number on this socket, from 1
//       60     4  0
//       64     8  rate per channel in Hz (double)
//       72     8  the input range's full scale in volts (double; 0 when not known)
//       80        the words as the board gave them, 4 bytes each
// A message holds at most LiveStreamMaxWords words, so a large transfer goes as several. When a
// run ends, one message without words and with LiveStreamEndOfRun set carries its final
// figures; its word index is the run's word count.

#include "board/gap_tally.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace logging {

inline constexpr char LiveStreamMark[4] = {'A', 'D', 'L', 'S'};
inline constexpr uint16_t LiveStreamVersion = 1;
inline constexpr std::size_t LiveStreamHeaderBytes = 80;
inline constexpr uint16_t LiveStreamEndOfRun = 1;
inline constexpr uint16_t LiveStreamLowerBound = 2; // a marker carried no count
inline constexpr uint16_t LiveStreamDifferential = 4;
// 64 KiB of words: with LiveStreamQueuedMessages this bounds what one receiver holds here.
inline constexpr std::size_t LiveStreamMaxWords = 16384;
// Messages queued for one receiver before the next one is dropped (ZMQ_SNDHWM): about half a
// second of 16 channels at 250 kHz in the board's usual transfers, at most 16 MiB.
inline constexpr int LiveStreamQueuedMessages = 256;
// How long closing the stream waits for libzmq's thread to send what is queued (a run's last
// messages, as the program ends) before it drops the rest.
inline constexpr int LiveStreamLingerMilliseconds = 1000;
// The name in the user's runtime folder that "ipc" stands for.
inline constexpr char LiveStreamDefaultName[] = "adlog.stream";

// What the user wrote for the stream's address, made the endpoint to bind: "ipc" (the file
// LiveStreamDefaultName in `runtimeFolder`, an absolute path), "ipc:///PATH" (absolute: the
// programs enter their log folder before Go), a port (tcp://127.0.0.1:PORT, the
// loopback address only) or "tcp://HOST:PORT" (the address the user names; PORT "*" lets the
// system choose one). Anything else leaves Endpoint empty and says why in Problem. Any
// thread; allocates.
struct TLiveStreamEndpoint {
    std::string Endpoint;
    std::string Problem;
};
TLiveStreamEndpoint ParseLiveStreamEndpoint(std::string_view text, const char* runtimeFolder);

// What a run tells its receivers about itself, at its start.
struct TLiveStreamRun {
    uint32_t Channels = 0;
    bool Differential = false;
    double RateHz = 0;         // per channel
    double FullScaleVolts = 0; // 0: not known
};

// One publisher socket, made by a program's main thread and kept across its runs, so that a
// receiver stays connected from one run to the next. During a run only the run's writer
// touches it (Offer); before and after, only the main thread. The run's thread start and end
// order the two (ZeroMQ lets a socket change threads across such a barrier). libzmq runs two
// threads of its own for it (ZMQbg/IO/0 and ZMQbg/Reaper), which do the sending.
class TLiveStream {
public:
    // Main thread. A stream bound at `endpoint` (as ParseLiveStreamEndpoint makes it), or
    // nullptr with `problem` set to the reason. Refuses an ipc path that holds anything but a
    // socket (binding would remove it) or a socket another program listens on. Blocks for
    // the bind only (the system's calls; no receiver is waited for). Allocates the socket and
    // libzmq's threads.
    static std::unique_ptr<TLiveStream> Open(const std::string& endpoint, std::string& problem);
    // Main thread, no run going. Blocks up to LiveStreamLingerMilliseconds while libzmq's
    // thread sends what is queued, then drops the rest. An ipc socket's file is removed while
    // it is still this stream's.
    ~TLiveStream();
    TLiveStream(const TLiveStream&) = delete;
    TLiveStream& operator=(const TLiveStream&) = delete;

    // Any thread; never blocks. What was bound, a system-chosen port filled in.
    const std::string& Endpoint() const { return FEndpoint; }

    // Main thread, before the run's threads start: word index, figures and counts from 0.
    void BeginRun(const TLiveStreamRun& run);

    // The run's writer, with each block once it is in the log (the words as the board gave
    // them; a last part word is left out). Never blocks: a message that the receivers' queues
    // have no room for is dropped and counted. Allocates each message (libzmq frees it once
    // sent); no lock, one or two system calls per message at most (libzmq's wake-up of its
    // thread, its look at its own commands).
    void Offer(const void* words, std::size_t bytes);

    // Main thread, after the run's writer has ended: the end-of-run message. Never blocks.
    void EndRun();

    // Main thread between runs (the writer's after-run figures): messages this run sent, the
    // end-of-run message included, and messages it dropped.
    uint64_t Messages() const { return FMessages; }
    uint64_t Dropped() const { return FDropped; }

private:
    TLiveStream(void* context, void* socket, std::string endpoint);
    void Send(const uint8_t* words, std::size_t count, uint16_t flags);

    void* FContext;
    void* FSocket;
    std::string FEndpoint;
    // An ipc endpoint's file as bound: removed with the stream unless another has taken its name.
    std::string FSocketPath;
    std::pair<uint64_t, uint64_t> FSocketFile{};
    uint32_t FRunNumber = 0;
    TLiveStreamRun FRun;
    // The writer's during a run, the main thread's between runs.
    uint64_t FNextWord = 0;
    board::TGapTally FTally;
    uint64_t FMessages = 0;
    uint64_t FDropped = 0;
};

} // namespace logging
