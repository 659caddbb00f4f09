/*
 * Exchanges text lines with a Unix stream socket: commands go out whole, and received bytes gather
 * in FInput until a line end completes an answer. ReadWaiting takes only what has already come;
 * waiting happens in poll, within a deadline. FEnded marks the end of the stream, yet lines
 * buffered before it can still be taken.
 */
#include "tests/support/port_client.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

TPortClient::TPortClient(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing zero; a longer one leaves FSocket at -1, so Connected()
    // is false.
    if (path.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket >= 0 &&
        connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(FSocket);
        FSocket = -1;
    }
}

TPortClient::~TPortClient() {
    if (FSocket >= 0)
        close(FSocket);
}

bool TPortClient::Send(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t sent = 0;
    while (FSocket >= 0 && sent < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error here instead of a SIGPIPE that would end the test program.
        const ssize_t done = send(FSocket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        sent += static_cast<std::size_t>(done);
    }
    return FSocket >= 0;
}

void TPortClient::ReadWaiting() {
    char bytes[65536];
    while (FSocket >= 0 && !FEnded) {
        const ssize_t got = recv(FSocket, bytes, sizeof bytes, MSG_DONTWAIT);
        // Zero bytes mean the peer closed; that and errors other than EINTR and EAGAIN set FEnded.
        if (got > 0)
            FInput.append(bytes, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else if (got < 0 && errno == EAGAIN)
            return;
        else
            FEnded = true;
    }
}

std::optional<std::string> TPortClient::TryAnswer() {
    ReadWaiting();
    const std::size_t end = FInput.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    // Takes one line and keeps the rest: "a\nb\n" gives "a" now and "b" on the next call.
    std::string line = FInput.substr(0, end);
    FInput.erase(0, end + 1);
    return line;
}

std::optional<std::string> TPortClient::Answer(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Tried before FEnded is looked at, so answers sent just before a close are still
        // delivered.
        if (std::optional<std::string> line = TryAnswer())
            return line;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (FEnded || FSocket < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd ready{FSocket, POLLIN, 0};
        // The result is not needed: after data, a timeout or a signal, the next round checks the
        // buffer and the time left.
        poll(&ready, 1, static_cast<int>(left.count()));
    }
}

bool TPortClient::Closed() {
    ReadWaiting();
    // An unfinished last line does not count as a waiting answer.
    return FEnded && FInput.find('\n') == std::string::npos;
}

bool TPortClient::AwaitClosed(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        ReadWaiting();
        FInput.clear();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A client that never connected gets false, as FEnded was never set.
        if (FEnded || FSocket < 0 || left.count() <= 0)
            return FEnded;
        pollfd ready{FSocket, POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
}

nlohmann::json ParseAnswer(const std::string& line) {
    return nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
}

} // namespace testsupport
