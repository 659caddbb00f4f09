/*
 * Publishes a run's 4-byte words to other programs over a ZeroMQ PUB socket, each message a fixed
 * header followed by words. ParseLiveStreamEndpoint turns the user's text into an endpoint or a
 * problem, and Open binds it. A run is then BeginRun, Offer for each block and EndRun; the last
 * two go through Send, which builds the header from the word position, the gap tally and the drop
 * count kept since BeginRun. Nothing here locks that state, so calls on one stream must not
 * overlap.
 */
#include "logging/live_stream.h"

#include "logging/log_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#if defined(__SANITIZE_THREAD__)
// libzmq is not built for the thread sanitizer: its threads hand each message over through
// atomics the sanitizer cannot see, so the C library calls it makes (its sends, receives and
// frees of message memory) are kept out of the sanitizer's view, not the program's own.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n";
}
#endif

namespace logging {

namespace {

constexpr std::string_view IpcScheme = "ipc://";
constexpr std::string_view TcpScheme = "tcp://";

bool IsPort(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The unsigned type refuses a minus sign, comparing `end` refuses trailing text, and the
    // bounds refuse "0" and "70000".
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// The Put functions write the lowest byte first whatever the machine's own order: 0x1234 becomes
// 34 12.
void Put16(uint8_t* at, uint16_t value) {
    for (int i = 0; i < 2; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutDouble(uint8_t* at, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Put64(at, bits);
}

// Binding an ipc endpoint removes whatever is at its path first; refuse where that would take
// a file away or another program's stream.
std::string IpcPathProblem(const std::string& path) {
    struct stat status {};
    // No entry at the path is the good case, given back as an empty text. lstat does not follow a
    // symbolic link, so one at the path is refused below as not being a socket.
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? std::string() : path + ": " + ErrorText(errno);
    if (!S_ISSOCK(status.st_mode))
        return path + " is not a socket, and the stream would replace it";
    // Only a connection attempt tells a live socket from a leftover one, as the file looks the
    // same for both.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return path + ": " + ErrorText(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating null as well, so the path must be shorter than sun_path;
    // ParseLiveStreamEndpoint holds endpoints to that.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept before close, which may change errno.
    const int error = errno;
    close(probe);
    if (connected == 0)
        return path + " is in use by another program";
    // Nobody listens: a socket left by a program that ended without removing it.
    return error == ECONNREFUSED ? std::string() : path + ": " + ErrorText(error);
}

} // namespace

TLiveStreamEndpoint ParseLiveStreamEndpoint(std::string_view text, const char* runtimeFolder) {
    TLiveStreamEndpoint result;
    if (text == "ipc") {
        if (runtimeFolder == nullptr || *runtimeFolder == '\0') {
            result.Problem = "'ipc' names a socket in XDG_RUNTIME_DIR, which is not set";
            return result;
        }
        // The programs work in their log folder: a relative one would name a socket there.
        if (*runtimeFolder != '/') {
            result.Problem =
                "'ipc' names a socket in XDG_RUNTIME_DIR, which is not an absolute path";
            return result;
        }
        result.Endpoint =
            std::string(IpcScheme) + runtimeFolder + "/" + std::string(LiveStreamDefaultName);
    } else if (text.starts_with(IpcScheme)) {
        const std::string_view path = text.substr(IpcScheme.size());
        if (path.empty() || path == "*")
            result.Problem = "ipc:// needs a path";
        else if (path.front() == '@')
            result.Problem = "an abstract socket (ipc://@NAME) is open to every local user";
        else if (path.front() != '/')
            result.Problem = "ipc:// needs an absolute path";
        result.Endpoint = text;
    } else if (IsPort(text)) {
        result.Endpoint = std::string(TcpScheme) + "127.0.0.1:" + std::string(text);
    } else if (text.starts_with(TcpScheme)) {
        const std::string_view address = text.substr(TcpScheme.size());
        // The last colon splits off the port, so the colons of an IPv6 host stay with the host, as
        // in [::1]:5555. The port "*" leaves the choice to libzmq, and Open reads back what was
        // bound.
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            result.Problem = "tcp:// needs HOST:PORT";
        else if (const std::string_view port = address.substr(colon + 1);
                 port != "*" && !IsPort(port))
            result.Problem = "the port is not a number from 1 to 65535";
        result.Endpoint = text;
    } else {
        result.Problem = "it is not ipc, ipc://PATH, a port or tcp://HOST:PORT";
    }
    // The limit leaves room for the terminating null: where sun_path has 108 bytes, a path of 107
    // passes and one of 108 does not.
    if (result.Problem.empty() && result.Endpoint.starts_with(IpcScheme) &&
        result.Endpoint.size() - IpcScheme.size() >= sizeof(sockaddr_un::sun_path))
        result.Problem = "the socket's path is longer than " +
                         std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
    // Some branches above set both fields; clearing here means a caller gets an endpoint or a
    // problem, not both.
    if (!result.Problem.empty())
        result.Endpoint.clear();
    return result;
}

std::unique_ptr<TLiveStream> TLiveStream::Open(const std::string& endpoint, std::string& problem) {
    if (endpoint.starts_with(IpcScheme)) {
        problem = IpcPathProblem(endpoint.substr(IpcScheme.size()));
        if (!problem.empty())
            return nullptr;
    }
    void* context = zmq_ctx_new();
    if (!context) {
        problem = zmq_strerror(errno);
        return nullptr;
    }
    void* socket = zmq_socket(context, ZMQ_PUB);
    const int queued = LiveStreamQueuedMessages;
    const int linger = LiveStreamLingerMilliseconds;
    // Without it a publisher drops a message for a full receiver silently; with it the send
    // fails, and the drop is counted.
    const int countDrops = 1;
    // The options come before the bind because libzmq applies the queue limit only to connections
    // made afterwards. The chain stops at the first failure, so errno below belongs to that call.
    if (!socket || zmq_setsockopt(socket, ZMQ_SNDHWM, &queued, sizeof queued) != 0 ||
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) != 0 ||
        zmq_setsockopt(socket, ZMQ_XPUB_NODROP, &countDrops, sizeof countDrops) != 0 ||
        zmq_bind(socket, endpoint.c_str()) != 0) {
        // Read before the clean-up calls, which can set errno themselves.
        problem = zmq_strerror(errno);
        if (socket)
            zmq_close(socket);
        zmq_ctx_term(context);
        return nullptr;
    }
    char bound[512] = {};
    std::size_t size = sizeof bound;
    // The buffer starts zeroed and the copy stops one byte short, so the text stays terminated.
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &size) != 0)
        std::strncpy(bound, endpoint.c_str(), sizeof bound - 1);
    auto stream = std::unique_ptr<TLiveStream>(new TLiveStream(context, socket, bound));
    struct stat status {};
    if (endpoint.starts_with(IpcScheme) &&
        lstat(endpoint.c_str() + IpcScheme.size(), &status) == 0) {
        stream->FSocketPath = endpoint.substr(IpcScheme.size());
        // Device and inode are noted right after the bind, so the destructor can tell this socket
        // from one another program has since bound at the same path.
        stream->FSocketFile = {status.st_dev, status.st_ino};
    }
    return stream;
}

TLiveStream::TLiveStream(void* context, void* socket, std::string endpoint)
    : FContext(context), FSocket(socket), FEndpoint(std::move(endpoint)) {}

TLiveStream::~TLiveStream() {
    // The socket must be closed first: zmq_ctx_term waits until the context's sockets are closed
    // and their unsent messages are sent or the linger time is over.
    zmq_close(FSocket);
    zmq_ctx_term(FContext);
    // libzmq leaves the socket's file behind; it is removed while it is still this stream's.
    struct stat status {};
    if (!FSocketPath.empty() && lstat(FSocketPath.c_str(), &status) == 0 &&
        std::pair(status.st_dev, status.st_ino) == FSocketFile)
        unlink(FSocketPath.c_str());
}

void TLiveStream::BeginRun(const TLiveStreamRun& run) {
    // The run number counts on while the rest restarts, so a receiver can tell a new run from the
    // old one although word positions begin at 0 again.
    ++FRunNumber;
    FRun = run;
    FNextWord = 0;
    FTally = board::TGapTally();
    FMessages = 0;
    FDropped = 0;
}

void TLiveStream::Offer(const void* words, std::size_t bytes) {
    const auto* data = static_cast<const uint8_t*>(words);
    // Whole words only; 1 to 3 bytes left over at the end are not sent.
    std::size_t count = bytes / 4;
    while (count > 0) {
        const std::size_t part = std::min(count, LiveStreamMaxWords);
        // Counted before the send, so the header's gap figures include the words of its own
        // message. A block of two and a half times LiveStreamMaxWords leaves as two full messages
        // and a half one.
        FTally.Count(data, part);
        Send(data, part, 0);
        data += 4 * part;
        count -= part;
    }
}

void TLiveStream::EndRun() {
    // The tally is closed first so that the last header carries the final figures. That message
    // has no words, and its position equals the number of words offered in the run.
    FTally.Finish();
    Send(nullptr, 0, LiveStreamEndOfRun);
}

void TLiveStream::Send(const uint8_t* words, std::size_t count, uint16_t flags) {
    const uint64_t first = FNextWord;
    // Advanced before anything can fail, so a lost message shows as a jump: if 1000 words at
    // position 0 are dropped, the next message starts at 1000.
    FNextWord += count;
    zmq_msg_t message;
    if (zmq_msg_init_size(&message, LiveStreamHeaderBytes + 4 * count) != 0) {
        ++FDropped;
        return;
    }
    auto* bytes = static_cast<uint8_t*>(zmq_msg_data(&message));
    if (FTally.LostWordsLowerBound)
        flags |= LiveStreamLowerBound;
    if (FRun.Differential)
        flags |= LiveStreamDifferential;
    std::memcpy(bytes, LiveStreamMark, sizeof LiveStreamMark);
    Put16(bytes + 4, LiveStreamVersion);
    Put16(bytes + 6, LiveStreamHeaderBytes);
    Put64(bytes + 8, first);
    Put32(bytes + 16, static_cast<uint32_t>(count));
    Put16(bytes + 20, static_cast<uint16_t>(FRun.Channels));
    Put16(bytes + 22, flags);
    Put64(bytes + 24, FTally.InvalidWords);
    Put64(bytes + 32, FTally.Gaps);
    Put64(bytes + 40, FTally.LostWordsSoFar());
    // Counts the drops before this message; if this one is dropped too, the next header shows it.
    Put64(bytes + 48, FDropped);
    Put32(bytes + 56, FRunNumber);
    // The message memory comes uninitialised, so the unused bytes are written as well.
    Put32(bytes + 60, 0);
    PutDouble(bytes + 64, FRun.RateHz);
    PutDouble(bytes + 72, FRun.FullScaleVolts);
    // The end message passes a null pointer, which memcpy must not be given even for 0 bytes.
    if (count != 0)
        std::memcpy(bytes + LiveStreamHeaderBytes, words, 4 * count);
    // ZMQ_DONTWAIT keeps a slow receiver from holding up the caller: a full queue gives EAGAIN
    // instead of a wait.
    int sent = zmq_msg_send(&message, FSocket, ZMQ_DONTWAIT);
    if (sent < 0 && errno == EAGAIN) {
        // The socket learns that a receiver has taken messages from commands of libzmq's
        // thread, which a send reads only every millisecond or so: read them, and try once more
        // before the message counts as dropped.
        int events = 0;
        std::size_t size = sizeof events;
        zmq_getsockopt(FSocket, ZMQ_EVENTS, &events, &size);
        sent = zmq_msg_send(&message, FSocket, ZMQ_DONTWAIT);
    }
    if (sent < 0) {
        // A successful send hands the message to libzmq; after a failed one it is still owned here
        // and must be closed.
        zmq_msg_close(&message);
        ++FDropped;
    } else {
        ++FMessages;
    }
}

} // namespace logging
