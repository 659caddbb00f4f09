#pragma once
// The command port's protocol, one for every program that hosts a port (the window, the
// recorder): each command is one JSON object on a line, {"cmd": "status" | "start" | "stop" |
// "mark" | "split", ...}, and each answer one JSON object on a line with "ok" and, when the
// command failed, "error" (and the command's "id", when it gave one). A command acts through
// the program's own Go, Stop and markers, so it is refused with their reasons and texts; it
// reads the run only through the figures the run's threads publish, and never reaches the
// acquisition thread.
//
// Main thread only, not reentrant: the host hands in one line at a time and never from inside
// a command (a Go or a Stop that handles window messages must not hand in another line).

#include "acquisition/run_control.h"
#include "acquisition/run_figures.h"
#include "acquisition/run_window.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace headless {

// The settings a start gives, each only when given, spelled as the run options spell them
// (headless::ParseRunOption) and checked there; the texts go to Go unchecked, UTF-8.
struct TPortSettings {
    std::optional<int32_t> Board;
    std::optional<int32_t> Range;
    std::optional<bool> Differential;
    std::optional<std::string> ChannelText;
    std::optional<std::string> RateText;
    std::optional<uint8_t> LogFormat;
};

// What a port asks of the program that hosts it. Main thread.
class IPortHost {
public:
    virtual ~IPortHost() = default;

    virtual acquisition::TRunControl& RunControl() = 0;
    // The window run control talks to: what Go would read now, and whether Stop is enabled.
    virtual acquisition::IRunWindow& RunWindow() = 0;
    // Whether Go can be pressed now (its button is enabled).
    virtual bool GoEnabled() = 0;
    // Puts the given settings where Go reads them (the window's controls), the rest left as
    // they are.
    virtual void ApplySettings(const TPortSettings& settings) = 0;
    // The program's Go and Stop, as its own button (or signal) presses them; they may take as
    // long as the program's Go and Stop take.
    virtual void Go() = 0;
    virtual void Stop() = 0;
    // Absolute paths: where the next run logs, and where the run under way (else the last run)
    // logged.
    virtual std::string LogFolder() = 0;
    virtual std::string RunFolder() = 0;
    // How many programs are connected now (the window shows it).
    virtual void ClientsChanged(std::size_t clients) = 0;
};

class TPortCommands {
public:
    // Each connected program is known by a number the port gives it.
    using TClient = uint64_t;

    explicit TPortCommands(IPortHost& host);
    TPortCommands(const TPortCommands&) = delete;
    TPortCommands& operator=(const TPortCommands&) = delete;

    IPortHost& Host() { return FHost; }

    // One line from `client` (without its line end): the answer, or none while it waits for the
    // disk (a marker: TakeReady gives the answer once the run says the marker is durable). A
    // client's later lines are to wait until its answer is out, so that answers come in the
    // order asked. Blocks as long as the program's Go or Stop does, nothing else.
    std::optional<std::string> Handle(TClient client, std::string_view line);

    // Whether an answer waits for the disk: the host then calls TakeReady on a short clock
    // (a marker reaches the disk within milliseconds). Never blocks.
    bool Waiting() const { return !FWaiting.empty(); }
    // The waiting answers that can be given now, in the order asked.
    std::vector<std::pair<TClient, std::string>> TakeReady();
    // The client has gone: its waiting answer is dropped (its marker stays in the run).
    void Forget(TClient client);

    // The host passes on every memo line and every rejected setting as it shows them, so that
    // a start or stop can answer with what Go or Stop said. True when the rejected setting is
    // this port's to report (a start from a client is under way): the program then shows no
    // message box, which nobody at the rig may be there to close.
    void MemoLine(const std::string& line);
    bool TakesError(const std::string& message);

private:
    struct TWaitingMark {
        TClient Client = 0;
        std::optional<std::string> Id;              // the command's "id", as given (JSON text)
        const logging::TRunCounters* Run = nullptr; // which run (each Go makes new counters)
        std::size_t Number = 0;                     // 1 for the run's first marker
        logging::TRunMarker Marker;
    };

    IPortHost& FHost;
    std::vector<TWaitingMark> FWaiting;
    // What Go or Stop said while a client's start or stop was under way.
    bool FCapturing = false;
    std::vector<std::string> FMemo;
    std::vector<std::string> FErrors;
    // For the status's rate: the figures as they were at earlier status commands.
    acquisition::TRecentRates FRates;
};

} // namespace headless
