#pragma once
// A program's command port: a Unix-domain socket that only its user can reach, in the user's
// runtime folder, through which other programs of that user (a stimulus program, an experiment
// script) ask what the logger does and start, mark and stop its runs (the protocol:
// headless/port_commands.h). The port serves every connected program on the host's own event
// loop: its one handle becomes readable when something waits, and handling it never waits for a
// client. It has no thread of its own and never reaches a run's threads.
//
// Main thread only.

#include "headless/port_commands.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace headless {

// Where a port named `name` has its socket: `name`.sock in $XDG_RUNTIME_DIR (when it is an
// absolute path), else in /tmp/adlog-<uid>, a folder of the user's own (made with mode 0700
// when missing).
struct TPortPlace {
    std::string Folder;
    std::string Path;
};
TPortPlace PortPlace(const std::string& name);

// A port's name as a program's option takes it: letters, digits, '-', '_' and '.', not
// starting with '.', at most 64 bytes.
bool ValidPortName(const std::string& name);

class TCommandPort {
public:
    // The most programs connected at once; one more is told so and let go.
    static constexpr std::size_t MaxClients = 8;
    // The longest command line; a longer one is answered with an error and its client let go.
    static constexpr std::size_t MaxLineBytes = 64 * 1024;
    // Answers a client has not read, or commands not yet handled, beyond which it is let go
    // rather than waited for.
    static constexpr std::size_t MaxUnreadBytes = 1024 * 1024;

    // Opens the port named `name` for `host`: checks the folder (the user's own, writable by
    // nobody else), replaces a socket left by a program that has ended (one that answers is
    // left alone), and listens with mode 0600. `line` is the memo line that says where the
    // port is, or why it is off (then the result is nullptr). Never blocks.
    static std::unique_ptr<TCommandPort> Open(const std::string& name, IPortHost& host,
                                              std::string& line);
    // Lets every client go and removes the socket (if it is still this port's).
    ~TCommandPort();
    TCommandPort(const TCommandPort&) = delete;
    TCommandPort& operator=(const TCommandPort&) = delete;

    const std::string& Path() const { return FPath; }
    // Readable while a connection, a command or a client's readiness for more waits: watch it
    // with poll or the window's event loop, then call HandleEvents.
    int Handle() const { return FEpoll; }
    // Accepts, reads, answers: everything waiting now. A command runs the host's Go or Stop,
    // which may take as long as they take in the program; nothing else waits. Does nothing
    // when called from inside a command (a Stop that handles window messages).
    void HandleEvents();
    // Whether an answer waits for the disk (a marker): call Tick on a short clock meanwhile.
    bool Waiting() const { return FCommands.Waiting(); }
    // Gives the answers that have become ready, and the commands that waited behind them.
    void Tick();
    std::size_t Clients() const { return FClients.size(); }
    // Inside HandleEvents or Tick (a command's Go or Stop may handle the window's events): the
    // port must not be closed now.
    bool Handling() const { return FHandling; }

    // The host passes on what the program shows (see TPortCommands).
    void MemoLine(const std::string& line) { FCommands.MemoLine(line); }
    bool TakesError(const std::string& message) { return FCommands.TakesError(message); }

private:
    struct TClient {
        int Socket = -1;
        std::string Input;       // received, not yet handled
        std::string Output;      // answers not yet taken by the client
        bool Waiting = false;    // its last command's answer waits for the disk
        bool InputEnded = false; // it will send no more
        bool Leaving = false;    // let go once its answers are out
        bool WatchingOutput = false;
    };

    TCommandPort(IPortHost& host, int listener, int epoll, std::string path, uint64_t device,
                 uint64_t inode);
    void Accept();
    void Read(uint64_t id);
    void Answer(uint64_t id, const std::string& answer);
    void Write(uint64_t id);
    // Handles the client's complete lines while no answer of its own waits.
    void HandleLines(uint64_t id);
    // Lets go of clients that have finished or misbehaved.
    void Sweep();
    void Drop(uint64_t id);

    TPortCommands FCommands;
    int FListener;
    int FEpoll;
    std::string FPath;
    uint64_t FDevice;
    uint64_t FInode;
    std::map<uint64_t, TClient> FClients;
    uint64_t FNextClient = 1; // 0 stands for the listener in the wait set
    bool FHandling = false;
};

} // namespace headless
