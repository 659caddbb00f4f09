#include "headless/command_port.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace headless {

namespace {

std::string Off(const std::string& why) {
    return "The command port is off: " + why + ".";
}

std::string Reason(int error) {
    return std::strerror(error);
}

std::string FailureLine(const std::string& error) {
    return nlohmann::ordered_json{{"ok", false}, {"error", error}}.dump() + "\n";
}

void SetWatch(int epoll, int operation, int socket, uint64_t id, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    epoll_ctl(epoll, operation, socket, &event);
}

// Whether a program listens at `address`: a socket left by one that has ended refuses the
// connection. Does not wait: a listener too busy to take it counts as one that answers.
bool Answers(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool answers =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    return answers;
}

// The session's runtime folder; none when unset or not absolute (the programs change their
// current folder to the log folder, which a relative one would follow).
const char* RuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && runtime[0] == '/' ? runtime : nullptr;
}

} // namespace

TPortPlace PortPlace(const std::string& name) {
    TPortPlace place;
    const char* runtime = RuntimeFolder();
    place.Folder = runtime ? std::string(runtime) : "/tmp/adlog-" + std::to_string(geteuid());
    place.Path = place.Folder + (place.Folder.back() == '/' ? "" : "/") + name + ".sock";
    return place;
}

bool ValidPortName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '.')
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

std::unique_ptr<TCommandPort> TCommandPort::Open(const std::string& name, IPortHost& host,
                                                 std::string& line) {
    const TPortPlace place = PortPlace(name);
    // The folder of our own making in the shared /tmp is made, and looked at, without following
    // a link another user may have put there; the runtime folder is the session's.
    const bool ownFolder = RuntimeFolder() == nullptr;
    if (ownFolder && mkdir(place.Folder.c_str(), 0700) != 0 && errno != EEXIST) {
        line = Off("its folder " + place.Folder + " cannot be made (" + Reason(errno) + ")");
        return nullptr;
    }
    struct stat folder {};
    if ((ownFolder ? lstat(place.Folder.c_str(), &folder) : stat(place.Folder.c_str(), &folder)) !=
        0) {
        line = Off("its folder " + place.Folder + " cannot be used (" + Reason(errno) + ")");
        return nullptr;
    }
    if (!S_ISDIR(folder.st_mode)) {
        line = Off(place.Folder + " is not a folder");
        return nullptr;
    }
    // Whoever owns the folder, or may write in it, could put a socket of theirs in our place.
    if (folder.st_uid != geteuid()) {
        line = Off("its folder " + place.Folder + " is not yours");
        return nullptr;
    }
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        line = Off("its folder " + place.Folder + " can be written by others");
        return nullptr;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (place.Path.size() >= sizeof address.sun_path) {
        line = Off(place.Path + " is too long a name for a socket");
        return nullptr;
    }
    std::memcpy(address.sun_path, place.Path.c_str(), place.Path.size() + 1);

    struct stat existing {};
    if (lstat(place.Path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            line = Off(place.Path + " is in the way: it is not a socket");
            return nullptr;
        }
        if (Answers(address)) {
            line = Off("another program answers at " + place.Path);
            return nullptr;
        }
        // Left by a program that has ended.
        unlink(place.Path.c_str());
    }

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        line = Off(place.Path + ": " + Reason(errno));
        return nullptr;
    }
    // Nobody can connect before listen, so the socket's mode is set in between.
    struct stat made {};
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(place.Path.c_str(), 0600) != 0 || stat(place.Path.c_str(), &made) != 0 ||
        listen(listener, static_cast<int>(MaxClients)) != 0) {
        line = Off(place.Path + ": " + Reason(errno));
        close(listener);
        return nullptr;
    }
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        line = Off(place.Path + ": " + Reason(errno));
        unlink(place.Path.c_str());
        close(listener);
        return nullptr;
    }
    SetWatch(epoll, EPOLL_CTL_ADD, listener, 0, EPOLLIN);
    line = "Command port at " + place.Path + ".";
    return std::unique_ptr<TCommandPort>(new TCommandPort(host, listener, epoll, place.Path,
                                                          static_cast<uint64_t>(made.st_dev),
                                                          static_cast<uint64_t>(made.st_ino)));
}

TCommandPort::TCommandPort(IPortHost& host, int listener, int epoll, std::string path,
                           uint64_t device, uint64_t inode)
    : FCommands(host), FListener(listener), FEpoll(epoll), FPath(std::move(path)), FDevice(device),
      FInode(inode) {}

TCommandPort::~TCommandPort() {
    for (auto& [id, client] : FClients)
        close(client.Socket);
    close(FEpoll);
    close(FListener);
    // A later port (of another program) may have taken the name meanwhile.
    struct stat now {};
    if (stat(FPath.c_str(), &now) == 0 && static_cast<uint64_t>(now.st_dev) == FDevice &&
        static_cast<uint64_t>(now.st_ino) == FInode)
        unlink(FPath.c_str());
}

void TCommandPort::HandleEvents() {
    if (FHandling)
        return;
    FHandling = true;
    epoll_event events[16];
    const int count = epoll_wait(FEpoll, events, static_cast<int>(std::size(events)), 0);
    for (int i = 0; i < count; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
            Accept();
            continue;
        }
        if (!FClients.contains(id))
            continue;
        if ((events[i].events & EPOLLOUT) != 0)
            Write(id);
        if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) {
            Read(id);
            HandleLines(id);
        }
    }
    FHandling = false;
    Tick();
}

void TCommandPort::Tick() {
    if (FHandling)
        return;
    FHandling = true;
    for (auto& [id, answer] : FCommands.TakeReady()) {
        const auto client = FClients.find(id);
        if (client == FClients.end())
            continue;
        client->second.Waiting = false;
        Answer(id, answer);
        HandleLines(id);
    }
    Sweep();
    FHandling = false;
}

void TCommandPort::Accept() {
    for (;;) {
        const int socket = accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket < 0)
            return;
        // The socket's mode lets only the user in; root may still connect, and is let go.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != geteuid()) {
            close(socket);
            continue;
        }
        if (FClients.size() >= MaxClients) {
            const std::string refusal =
                FailureLine("too many programs connected (" + std::to_string(MaxClients) + ")");
            send(socket, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(socket);
            continue;
        }
        const uint64_t id = FNextClient++;
        FClients[id].Socket = socket;
        SetWatch(FEpoll, EPOLL_CTL_ADD, socket, id, EPOLLIN | EPOLLRDHUP);
        FCommands.Host().ClientsChanged(FClients.size());
    }
}

void TCommandPort::Read(uint64_t id) {
    TClient& client = FClients.at(id);
    if (client.InputEnded)
        return;
    char bytes[16384];
    for (;;) {
        const ssize_t got = recv(client.Socket, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) {
            client.Input.append(bytes, static_cast<std::size_t>(got));
            // Commands sent faster than they are answered are not kept without bound.
            if (client.Input.size() > MaxUnreadBytes) {
                client.Leaving = true;
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        // The end of its commands; its answers still go out, unless it has gone altogether.
        client.InputEnded = true;
        epoll_ctl(FEpoll, EPOLL_CTL_DEL, client.Socket, nullptr);
        return;
    }
}

void TCommandPort::HandleLines(uint64_t id) {
    TClient& client = FClients.at(id);
    while (!client.Waiting && !client.Leaving) {
        const std::size_t end = client.Input.find('\n');
        std::string line;
        if (end != std::string::npos && end <= MaxLineBytes) {
            line = client.Input.substr(0, end);
            client.Input.erase(0, end + 1);
        } else if (end != std::string::npos || client.Input.size() > MaxLineBytes) {
            Answer(id, FailureLine("a command line is at most " + std::to_string(MaxLineBytes) +
                                   " bytes"));
            client.Leaving = true;
            return;
        } else if (client.InputEnded && !client.Input.empty()) {
            // The last command may come without a line end.
            line = std::move(client.Input);
            client.Input.clear();
        } else {
            return;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (const std::optional<std::string> answer = FCommands.Handle(id, line))
            Answer(id, *answer + "\n");
        else
            client.Waiting = true;
    }
}

void TCommandPort::Answer(uint64_t id, const std::string& answer) {
    TClient& client = FClients.at(id);
    client.Output += answer;
    if (!answer.empty() && answer.back() != '\n')
        client.Output += '\n';
    Write(id);
}

void TCommandPort::Write(uint64_t id) {
    TClient& client = FClients.at(id);
    while (!client.Output.empty()) {
        const ssize_t sent = send(client.Socket, client.Output.data(), client.Output.size(),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.Output.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN && !client.InputEnded &&
            client.Output.size() <= MaxUnreadBytes) {
            if (!client.WatchingOutput) {
                client.WatchingOutput = true;
                SetWatch(FEpoll, EPOLL_CTL_MOD, client.Socket, id, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
            }
            return;
        }
        // Gone, or not reading what it asked for: never waited for.
        client.Leaving = true;
        return;
    }
    if (client.WatchingOutput && !client.InputEnded) {
        client.WatchingOutput = false;
        SetWatch(FEpoll, EPOLL_CTL_MOD, client.Socket, id, EPOLLIN | EPOLLRDHUP);
    }
}

void TCommandPort::Sweep() {
    std::vector<uint64_t> done;
    for (const auto& [id, client] : FClients)
        if (client.Leaving ||
            (client.InputEnded && !client.Waiting && client.Output.empty() && client.Input.empty()))
            done.push_back(id);
    for (const uint64_t id : done)
        Drop(id);
}

void TCommandPort::Drop(uint64_t id) {
    const auto client = FClients.find(id);
    if (!client->second.InputEnded)
        epoll_ctl(FEpoll, EPOLL_CTL_DEL, client->second.Socket, nullptr);
    close(client->second.Socket);
    FClients.erase(client);
    FCommands.Forget(id);
    FCommands.Host().ClientsChanged(FClients.size());
}

} // namespace headless
